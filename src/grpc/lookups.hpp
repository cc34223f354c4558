// The read-only lookups of the gRPC service besides GetClientInfo: one flag's whole
// configuration by key, which also makes the flag's changes reach the caller's update streams,
// and the user assignments recorded for the caller's team.
#pragma once

#include "grpc/client_credentials.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::rpc {

struct FeatureEvaluationService;

// GetFeatureByKey: `client_id`, `client_secret` and `feature_key` present (in this order), the
// client's credentials, then the team's flag with exactly that key. No such flag: an answer
// without `feature`, and nothing else happens. A found flag's key joins the client's on-demand
// keys before the answer.
RpcResult<cindral::FeatureReply> get_feature_by_key(const FeatureEvaluationService& service,
                                                    const cindral::GetFeatureByKeyRequest& request);

// ListUserAssignments: the client authenticated through the user-flag service, then its team's
// assignments in the store's order, filtered by `feature_id` and `environment_id` when they are
// not empty. An id that is not a UUID is InvalidArgument "<field> must be a UUID".
RpcResult<cindral::ListUserFlagAssignmentsReply> list_user_assignments(
    const FeatureEvaluationService& service,
    const cindral::ListUserFlagAssignmentsRequest& request);

}  // namespace quorvel::rpc
