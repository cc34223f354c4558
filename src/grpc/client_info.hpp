// GetClientInfo: the caller's own SDK client record (wire/client_info.hpp builds the answer).
#pragma once

#include "grpc/client_credentials.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::rpc {

struct FeatureEvaluationService;

// GetClientInfo: the credential check, then the caller's record.
RpcResult<cindral::ClientInfoReply> get_client_info(const FeatureEvaluationService& service,
                                                    const cindral::GetClientInfoRequest& request);

}  // namespace quorvel::rpc
