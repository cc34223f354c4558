#include "grpc/lookups.hpp"

#include <string>
#include <utility>

#include "grpc/feature_full.hpp"
#include "grpc/service.hpp"
#include "grpc/stream_registry.hpp"

namespace quorvel::rpc {
namespace {

RpcStatus lookup_refusal(RpcCode code, std::string message) {
  return RpcStatus{.code = code, .message = std::move(message)};
}

RpcStatus lookup_db_error(const ServiceError& error) {
  return lookup_refusal(RpcCode::Internal, "db error: " + error.message());
}

}  // namespace

RpcResult<cindral::FeatureReply> get_feature_by_key(const FeatureEvaluationService& service,
                                                    const cindral::GetFeatureByKeyRequest& request) {
  if (request.client_id().empty()) {
    return std::unexpected(lookup_refusal(RpcCode::InvalidArgument, "client_id is required"));
  }
  if (request.client_secret().empty()) {
    return std::unexpected(lookup_refusal(RpcCode::InvalidArgument, "client_secret is required"));
  }
  if (request.feature_key().empty()) {
    return std::unexpected(lookup_refusal(RpcCode::InvalidArgument, "feature_key is required"));
  }
  auto client = check_client_credentials_after_presence(*service.clients, request.client_id(),
                                                        request.client_secret());
  if (!client) return std::unexpected(std::move(client.error()));

  auto feature = service.features->get_feature_by_key(client->team_id, request.feature_key());
  if (!feature) return std::unexpected(lookup_db_error(feature.error()));
  cindral::FeatureReply reply;
  if (!*feature) return reply;
  auto full = build_feature_full(*service.features, std::move(**feature));
  if (!full) return std::unexpected(lookup_db_error(full.error()));
  service.on_demand_keys->add(client->id, request.feature_key());
  *reply.mutable_feature() = std::move(*full);
  return reply;
}

}  // namespace quorvel::rpc
