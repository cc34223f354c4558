// Evaluate: the state of one flag of the caller's team for one evaluation context, answered as a
// single boolean (whether the evaluated value is JSON true). Nothing is cached between calls and
// nothing is written.
#pragma once

#include "grpc/client_credentials.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::evaluation {
struct EvaluationInput;
}

namespace quorvel::rpc {

struct FeatureEvaluationService;

// The checks in this order: `client_id`, `client_secret`, `feature_key` present; the client's
// credentials; a non-empty `environment_id` naming the client's own environment (compared as
// UUIDs, PermissionDenied otherwise); a context within the limits of evaluation/context_limits
// (InvalidArgument naming the limit otherwise). Then the flag with its dependencies is loaded and
// evaluated.
RpcResult<cindral::EvaluateReply> evaluate(const FeatureEvaluationService& service,
                                           const cindral::EvaluateRequest& request);

// The evaluation's subject and attributes from the request's context entries, in order: an
// entry keyed exactly "bucketingKey" sets the targeting key (the last one wins) and stays out of
// the attributes; every other value enters them as a JSON string (the last one of a key wins).
void read_evaluation_context(const cindral::EvaluateRequest& request,
                             evaluation::EvaluationInput& input);

}  // namespace quorvel::rpc
