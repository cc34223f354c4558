// The answer of GetClientInfo: the caller's own SDK client record. The API key and its digest
// are never part of it.
#pragma once

#include "database/delivery/client.hpp"
#include "grpc/client_credentials.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::rpc {

// Ids as hyphenated lower-case text, no description and no origins as empty, the type as "Web"
// or "Backend", the origins in ascending order.
cindral::ClientInfoReply to_client_info(const db::SdkClient& client);

}  // namespace quorvel::rpc

namespace quorvel::rpc {

struct FeatureEvaluationService;

// GetClientInfo: the credential check, then the caller's record.
RpcResult<cindral::ClientInfoReply> get_client_info(const FeatureEvaluationService& service,
                                                    const cindral::GetClientInfoRequest& request);

}  // namespace quorvel::rpc
