/*
 * Answers a caller with its own client record, taken from the full credential check, where the
 * repeated one would yield only three ids; a refusal passes through unchanged.
 */
#include "grpc/client_info.hpp"

#include <utility>

#include "grpc/service.hpp"
#include "wire/client_info.hpp"

namespace quorvel::rpc {

RpcResult<cindral::ClientInfoReply> get_client_info(const FeatureEvaluationService& service,
                                                    const cindral::GetClientInfoRequest& request) {
  auto client =
      check_client_credentials(*service.clients, request.client_id(), request.client_secret());
  if (!client) return std::unexpected(std::move(client.error()));
  return wire::to_client_info(*client);
}

}  // namespace quorvel::rpc
