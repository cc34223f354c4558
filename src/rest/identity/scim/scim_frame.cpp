#include "rest/identity/scim/scim_frame.hpp"

#include <algorithm>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/pool.hpp"
#include "middleware/client_ip.hpp"
#include "rest/health.hpp"
#include "rest/identity/scim/scim_response.hpp"
#include "rest/identity/scim/scim_work_gate.hpp"
#include "rest/inbound_limit.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kScimTokenScheme = "qvscim_";
constexpr std::string_view kBearer = "bearer";
// A turn comes free within milliseconds unless the SCIM share is held by slow work.
constexpr std::uint64_t kGateRetryAfterSecs = 1;

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blank(std::string_view value) {
  while (!value.empty() && is_space_or_tab(value.front())) value.remove_prefix(1);
  while (!value.empty() && is_space_or_tab(value.back())) value.remove_suffix(1);
  return value;
}

bool is_scim_token_form(std::string_view value) {
  return value.size() >= kScimTokenScheme.size() && value.starts_with(kScimTokenScheme);
}

// The token one Authorization value carries.
std::optional<std::string_view> scim_token_of(std::string_view header) {
  if (!is_scim_header_text(header)) return std::nullopt;
  const std::string_view value = trim_blank(header);
  if (is_scim_token_form(value) && std::none_of(value.begin(), value.end(), is_space_or_tab)) {
    return value;
  }
  const auto space = value.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  if (!text::iequals_ascii(value.substr(0, space), kBearer)) return std::nullopt;
  const std::string_view token = trim_blank(value.substr(space + 1));
  if (!is_scim_token_form(token)) return std::nullopt;
  return token;
}

logic::ScimError refused_for_address(const ApiError& refusal) {
  return logic::ScimError::too_many_requests(refusal.retry_after_secs());
}

}  // namespace

ScimFrame scim_frame_of(const http::RequestContext& context) {
  const auto& app = context.app();
  return ScimFrame{
      .request_context = {.pool = app.pool,
                          .base_url = scim_base_url(context.request(), app.config->public_base_url),
                          .session_revocations = &app.channels.session_revocations},
      .limiter = app.scim_limiter,
      .client_ip = app.client_ip.get(),
      .work_gate = app.scim_work_gate,
  };
}

std::optional<std::string> extract_scim_token(const http::Request& request) {
  const auto presented = http::presented_credential(request.headers, "Authorization",
                                                    scim_token_of);
  if (!presented.value) return std::nullopt;
  return std::string(*presented.value);
}

logic::ScimResult<logic::ScimCaller> authenticate_scim_request(const http::Request& request,
                                                               const ScimFrame& frame) {
  const auto address = middleware::ClientIpResolver::resolve(frame.client_ip, request);
  ScimLimiter* limiter = frame.limiter.get();
  const auto token = extract_scim_token(request);
  if (token) {
    // The address quota is not consulted before the lookup: guesses from an address the
    // provider shares (a NAT, an untrusted proxy) must not shut out its valid token, which
    // meets only its own quota. The lookup is by the token's hash, so its time tells nothing
    // about how much of a guess was right.
    const Timestamp at = now();
    auto connection = frame.request_context.pool->acquire();
    if (!connection) return std::unexpected(log_scim_internal_error("connection", connection.error()));
    auto found = logic::find_active_scim_token(*connection, *token, at);
    if (!found) return std::unexpected(std::move(found.error()));
    if (*found) {
      if (const auto spent = limiter ? check_inbound_limit(*limiter->tokens, (*found)->id)
                                     : InboundDecision{};
          spent.limited) {
        return std::unexpected(logic::ScimError::too_many_requests(spent.retry_after_secs));
      }
      return logic::admit_scim_caller(*connection, **found, at);
    }
  }
  if (limiter) {
    if (auto open = check_keyed_limit(limiter->addresses, address, LimitUse::Take); !open) {
      return std::unexpected(refused_for_address(open.error()));
    }
  }
  return std::unexpected(logic::ScimError::unauthorized());
}

logic::ScimResult<Uuid> scim_path_id(const http::RequestContext& context) {
  auto id = Uuid::parse(context.param("id").value_or(""));
  if (!id) return std::unexpected(logic::ScimError::not_found());
  return *id;
}

ScimPathCheck scim_path_id_check(const http::RequestContext& context) {
  return [&context]() -> logic::ScimResult<void> {
    if (auto id = scim_path_id(context); !id) return std::unexpected(std::move(id.error()));
    return {};
  };
}

http::Response run_scim_request(const ScimFrame& frame, const http::Request& request,
                                ScimBody body_use, const ScimHandlerBody& handler,
                                const ScimPathCheck& path_check) {
  auto caller = authenticate_scim_request(request, frame);
  if (!caller) return scim_error_response(caller.error());
  // Only authenticated work queues for a turn: were guesses to take turns (the lookup is one
  // statement), anyone could fill the queue and turn the provider's own requests away.
  const auto turn = frame.work_gate ? frame.work_gate->enter() : std::nullopt;
  if (frame.work_gate && !turn) {
    return scim_error_response(logic::ScimError::too_many_requests(kGateRetryAfterSecs));
  }
  // Read only now: a body nobody authenticated is never parsed.
  std::optional<json::Json> body;
  auto outcome = [&]() -> logic::ScimResult<http::Response> {
    if (path_check) {
      if (auto checked = path_check(); !checked) return std::unexpected(std::move(checked.error()));
    }
    if (body_use == ScimBody::Json) {
      auto parsed = check_scim_content_type(request);
      if (!parsed) return std::unexpected(std::move(parsed.error()));
      body = std::move(*parsed);
    }
    return handler(frame.request_context, *caller, body ? &*body : nullptr);
  }();
  if (outcome) return std::move(*outcome);
  logic::record_scim_provider_error(frame.request_context.pool, caller->provider_id,
                                    outcome.error());
  return scim_error_response(outcome.error());
}

}  // namespace quorvel::rest
