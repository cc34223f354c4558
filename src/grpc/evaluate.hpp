// Evaluate: the state of one flag of the caller's team for one evaluation context, answered as a
// single boolean (whether the evaluated value is JSON true). Nothing is cached between calls and
// nothing is written.
#pragma once

#include <boost/container/small_vector.hpp>

#include <string_view>
#include <utility>

#include "grpc/client_credentials.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::evaluation {
struct EvaluationInput;
}

namespace quorvel::rpc {

struct FeatureEvaluationService;

// What Evaluate reads of its request: views into bytes that outlive the call's handling (the
// message as it arrived, or a decoded cindral::EvaluateRequest).
struct EvaluateCall {
  std::string_view feature_key;
  std::string_view environment_id;
  std::string_view client_id;
  std::string_view client_secret;
  // The context entries in request order, key then value.
  boost::container::small_vector<std::pair<std::string_view, std::string_view>, 8> context;
};

EvaluateCall evaluate_call_of(const cindral::EvaluateRequest& request);

// Reads the bytes of one uncompressed EvaluateRequest in place, without decoding a message: true
// when they are a message that decoding reads to exactly these fields, that is every field one
// of the request's (or of its context entries') text fields, as text of ASCII bytes; `call` then
// holds them, the last of a repeated text field winning as in decoding. False for anything else
// (an unknown field, another wire type, a byte past ASCII, a length past the end, a field
// number spelt in more than one byte), which must then be decoded in full; `call` is then
// unspecified.
bool read_evaluate_call(std::string_view bytes, EvaluateCall& call);

// The checks in this order: `client_id`, `client_secret`, `feature_key` present; the client's
// credentials; a non-empty `environment_id` naming the client's own environment (compared as
// UUIDs, PermissionDenied otherwise); a context within the limits of evaluation/context_limits
// (InvalidArgument naming the limit otherwise). Then the flag with its dependencies is loaded and
// evaluated.
RpcResult<cindral::EvaluateReply> evaluate(const FeatureEvaluationService& service,
                                           const EvaluateCall& call);
RpcResult<cindral::EvaluateReply> evaluate(const FeatureEvaluationService& service,
                                           const cindral::EvaluateRequest& request);

// The evaluation's subject and attributes from the request's context entries, in order: an
// entry keyed exactly "bucketingKey" sets the targeting key (the last one wins) and stays out of
// the attributes; every other value enters them as a JSON string (the last one of a key wins).
// What `input` held of either before is replaced; attributes it holds under exactly the keys
// the entries bring are written over in place.
void read_evaluation_context(const EvaluateCall& call, evaluation::EvaluationInput& input);

}  // namespace quorvel::rpc
