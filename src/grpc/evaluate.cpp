#include "grpc/evaluate.hpp"

#include <optional>
#include <string>
#include <utility>

#include "evaluation/context_limits.hpp"
#include "evaluation/model.hpp"
#include "grpc/service.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"

namespace quorvel::rpc {
namespace {

RpcStatus evaluate_refusal(RpcCode code, std::string message) {
  return RpcStatus{.code = code, .message = std::move(message)};
}

// An SDK client serves one environment: a request naming another one is not its to evaluate.
// Relays, which serve several, use the update stream instead.
bool names_other_environment(const cindral::EvaluateRequest& request, const Uuid& environment) {
  if (request.environment_id().empty()) return false;
  const auto named = Uuid::parse(request.environment_id());
  return !named || *named != environment;
}

// The first limit of the evaluation context that the request passes: the number of entries, then
// each entry's in request order (the "bucketingKey" entry's value is the targeting key).
std::optional<std::string> evaluation_context_refusal(const cindral::EvaluateRequest& request) {
  const auto entries = static_cast<std::size_t>(request.context_size());
  if (auto refusal = evaluation::context_size_refusal(entries)) return refusal;
  for (const cindral::Context& entry : request.context()) {
    if (auto refusal = evaluation::attribute_refusal(entry.key(), entry.value().size())) {
      return refusal;
    }
  }
  return std::nullopt;
}

}  // namespace

void read_evaluation_context(const cindral::EvaluateRequest& request,
                             evaluation::EvaluationInput& input) {
  for (const cindral::Context& entry : request.context()) {
    if (entry.key() == "bucketingKey") {
      input.targeting_key = entry.value();
    } else {
      input.attributes.insert_or_assign(entry.key(), evaluation::Json(entry.value()));
    }
  }
}

RpcResult<cindral::EvaluateReply> evaluate(const FeatureEvaluationService& service,
                                           const cindral::EvaluateRequest& request) {
  if (request.client_id().empty()) {
    return std::unexpected(evaluate_refusal(RpcCode::InvalidArgument, "client_id is required"));
  }
  if (request.client_secret().empty()) {
    return std::unexpected(
        evaluate_refusal(RpcCode::InvalidArgument, "client_secret is required"));
  }
  if (request.feature_key().empty()) {
    return std::unexpected(evaluate_refusal(RpcCode::InvalidArgument, "feature_key is required"));
  }
  auto client = check_repeated_client_credentials(*service.clients, request.client_id(),
                                                  request.client_secret());
  if (!client) return std::unexpected(std::move(client.error()));
  if (names_other_environment(request, client->environment_id)) {
    return std::unexpected(evaluate_refusal(
        RpcCode::PermissionDenied, "environment_id does not match the client's environment"));
  }
  if (auto refusal = evaluation_context_refusal(request)) {
    return std::unexpected(evaluate_refusal(RpcCode::InvalidArgument, std::move(*refusal)));
  }

  auto found = service.evaluation_snapshots
                   ? service.evaluation_snapshots->find(client->team_id, request.feature_key())
                   : logic::load_evaluation_flag(*service.pool, client->team_id,
                                                 request.feature_key());
  if (!found) {
    return std::unexpected(
        evaluate_refusal(RpcCode::Internal, "db error: " + found.error().error.message()));
  }
  if (!*found) {
    return std::unexpected(evaluate_refusal(RpcCode::NotFound,
                                            "feature with given key not found for client's team"));
  }
  const evaluation::EvaluationFlag& model = ***found;
  evaluation::EvaluationInput input{
      .flag_key = model.key,
      .targeting_key = {},
      // As sent: the stages hold canonical text, so another spelling of the id finds no stage.
      .environment_id = request.environment_id(),
      .attributes = {},
  };
  read_evaluation_context(request, input);
  const evaluation::EvaluationResult result =
      evaluation::evaluate_feature_with_dependencies(input, model);

  cindral::EvaluateReply reply;
  reply.set_enabled(result.value.is_boolean() && result.value.get<bool>());
  return reply;
}

}  // namespace quorvel::rpc
