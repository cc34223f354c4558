/*
 * Answers two read-only requests in the same way: check the caller's credentials, read from the
 * store through the service's members, and move the result into a protobuf reply. The team that
 * scopes each read comes from the credential check, not from the request. Failures travel back as
 * an RpcStatus in the unexpected side of the result, and store failures share one "db error: "
 * form.
 */
#include "grpc/lookups.hpp"

#include <string>
#include <utility>

#include "grpc/service.hpp"
#include "grpc/stream_registry.hpp"
#include "logic/delivery/feature_full_reads.hpp"
#include "logic/delivery/user_flag.hpp"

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
  // The first empty field decides the answer: a request with all three empty hears only about
  // client_id.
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
  // Two layers are unwrapped here: the Result has already been tested for a failed read, and this
  // tests the optional inside it for a missing flag. Returning now keeps unknown keys out of the
  // on-demand keys.
  if (!*feature) return reply;
  auto full = logic::build_feature_full(*service.features, std::move(**feature));
  if (!full) return std::unexpected(lookup_db_error(full.error()));
  // Reached only once the whole flag was built, so a failed build leaves the client's on-demand
  // keys as they were.
  service.on_demand_keys->add(client->id, request.feature_key());
  *reply.mutable_feature() = std::move(*full);
  return reply;
}

RpcResult<cindral::ListUserFlagAssignmentsReply> list_user_assignments(
    const FeatureEvaluationService& service,
    const cindral::ListUserFlagAssignmentsRequest& request) {
  // Credentials are settled before the ids are looked at, so a caller with bad credentials and a
  // malformed id gets the credential error.
  auto team = user_flag_auth_status(
      service.user_flags->authenticate_client(request.client_id(), request.client_secret()));
  if (!team) return std::unexpected(std::move(team.error()));

  auto listed = service.user_flags->list_assignments(*team, request.feature_id(),
                                                      request.environment_id());
  if (!listed) {
    const logic::UserFlagError& error = listed.error();
    switch (error.kind()) {
      case logic::UserFlagErrorKind::InvalidArgument:
        // The message goes out unchanged because it describes the caller's own input; only store
        // errors get the prefix.
        return std::unexpected(lookup_refusal(RpcCode::InvalidArgument, error.message()));
      case logic::UserFlagErrorKind::Service:
        return std::unexpected(lookup_db_error(error.service_error()));
      default:
        return std::unexpected(lookup_refusal(RpcCode::Internal, "unexpected error"));
    }
  }
  cindral::ListUserFlagAssignmentsReply reply;
  reply.mutable_assignments()->Reserve(static_cast<int>(listed->size()));
  // Taken by non-const reference so that the strings can be moved out; `listed` is not read after
  // the loop.
  for (db::UserFlagAssignmentRecord& record : *listed) {
    cindral::UserFlagAssignment& assignment = *reply.add_assignments();
    assignment.set_user_id(std::move(record.user_id));
    assignment.set_feature_id(record.feature_id.to_string());
    assignment.set_environment_id(record.environment_id.to_string());
    assignment.set_assigned(record.assigned);
    // A record without a variant leaves the field unset instead of writing an empty string.
    if (record.variant) assignment.set_variant(std::move(*record.variant));
  }
  return reply;
}

}  // namespace quorvel::rpc
