#include "rest/integrations/jira_events.hpp"

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/uuid.hpp"
#include "logic/integrations/jira/jira_inbound.hpp"
#include "logic/integrations/jira/jira_integration_logic.hpp"
#include "logic/integrations/jira/jira_signature.hpp"
#include "middleware/client_ip.hpp"
#include "rest/inbound_limit.hpp"
#include "rest/integrations/jira_event_view.hpp"
#include "rest/integrations/jira_integration_body.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

constexpr std::int64_t kDefaultEventPage = 50;
constexpr std::int64_t kMaxEventPage = 200;

// The answer to a request that names no usable integration: 429 once the shared bucket of such
// requests is spent, otherwise the one refusal.
ApiError refuse_unknown_integration(KeyedLimiter* limiter) {
  if (limiter != nullptr) {
    if (const auto decision = inbound_limit_unknown_key(*limiter); decision.limited) {
      return ApiError::too_many_requests(decision.retry_after_secs);
    }
  }
  return ApiError::from(logic::refuse_inbound_delivery());
}

logic::JiraInboundHead inbound_head(const http::Request& request) {
  return logic::JiraInboundHead{
      .authorization = request.headers.get(logic::kAuthorizationHeader),
      .jira_secret = request.headers.get(logic::kJiraSecretHeader),
      .hub_signature = request.headers.get(logic::kHubSignatureHeader),
  };
}

// The answer to a delivery that failed its proof: 429 once its sender has failed too often,
// otherwise the one refusal. The integration's own quota is left to the deliveries that prove
// themselves, so that nobody can hold an integration up by sending it wrong secrets.
ApiError refuse_unproven_delivery(const http::RequestContext& context) {
  const auto& app = context.app();
  if (app.jira_sender_limiter) {
    const auto sender =
        middleware::ClientIpResolver::resolve(app.client_ip.get(), context.request());
    if (auto allowed = check_keyed_limit(*app.jira_sender_limiter, sender); !allowed) {
      return std::move(allowed.error());
    }
  }
  return ApiError::from(logic::refuse_inbound_delivery());
}

http::HandlerResult receive_jira_event(http::RequestContext& context) {
  const auto& app = context.app();
  KeyedLimiter* const limiter = app.jira_inbound_limiter.get();
  const auto id_text = context.param("integration_id");
  const auto id = Uuid::parse(id_text.value_or(""));
  if (!id) return std::unexpected(refuse_unknown_integration(limiter));

  auto integration = app.jira_integrations->get_integration(*id);
  if (!integration) return std::unexpected(ApiError::from(std::move(integration).error()));
  // A switched-off integration spends the shared bucket, never its own.
  if (!*integration || !(*integration)->enabled) {
    return std::unexpected(refuse_unknown_integration(limiter));
  }

  const http::Request& request = context.request();
  if (!logic::authenticate_inbound_delivery(inbound_head(request), **integration, request.body,
                                            app.encryption_key.get())) {
    return std::unexpected(refuse_unproven_delivery(context));
  }
  if (limiter != nullptr) {
    if (const auto decision = check_inbound_limit(*limiter, *id); decision.limited) {
      return std::unexpected(ApiError::too_many_requests(decision.retry_after_secs));
    }
  }

  auto received = app.jira_inbound->receive(**integration, request.body);
  if (!received) return std::unexpected(ApiError::from(std::move(received).error()));
  if (received->processing_failed) {
    return std::unexpected(ApiError::internal("event processing failed"));
  }
  return http::Response::json(200, jira_event_response(received->row, received->duplicate));
}

http::HandlerResult list_jira_events(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto bounds = page_bounds(*query, kDefaultEventPage, kMaxEventPage);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  auto id = path_uuid(context, "id", "invalid integration id");
  if (!id) return std::unexpected(std::move(id.error()));

  // A switched-off integration keeps its log.
  auto integration = app.jira_integrations->get_integration(*id);
  if (!integration) return std::unexpected(ApiError::from(std::move(integration).error()));
  if (!*integration) return std::unexpected(jira_integration_not_found(*id));

  auto page = app.jira_inbound->list_events(*id, bounds->offset, bounds->limit);
  if (!page) return std::unexpected(ApiError::from(std::move(page).error()));
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& row : page->items) items.push_back(jira_event_log_item(row));
  return http::Response::json(200, page_answer(std::move(items), *bounds, page->total));
}

}  // namespace

std::vector<http::Route> jira_event_routes() {
  return {
      // Its body limit is the hand-built resource's of the route table.
      {.method = "POST",
       .pattern = "/api/v1/integrations/jira/{integration_id}/events",
       .operation = "receive_jira_event",
       .handler = receive_jira_event},
      {.method = "GET",
       .pattern = "/api/v1/jira-integrations/{id}/events",
       .operation = "list_jira_events",
       .handler = list_jira_events},
  };
}

}  // namespace quorvel::rest
