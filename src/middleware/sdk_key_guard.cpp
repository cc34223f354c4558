/*
 * Admits remote-evaluation requests by API key. admit_sdk_key reads the key from the headers,
 * turns down malformed ones before any lookup, finds the client through the cache, checks the
 * origin for Web clients and attaches the caller before it runs the next step. Refusals and
 * failures return early with a body of one errorDetails field, so next runs only for an admitted
 * request.
 */
#include "middleware/sdk_key_guard.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "core/text.hpp"
#include "database/pool.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/delivery/sdk_caller.hpp"

namespace quorvel::middleware {
namespace {

// Every guarded request attaches its caller: that must not cost a heap allocation.
static_assert(http::RequestContext::keeps_extension_inline<logic::SdkCaller>());

// Keys are 48 characters; anything far longer is refused before it is digested.
constexpr std::size_t kLongestPresentedKey = 256;

http::Response details_only(unsigned status, std::string_view details) {
  nlohmann::ordered_json body;
  body["errorDetails"] = details;
  return http::Response::json(status, body);
}

}  // namespace

bool is_remote_evaluation_path(std::string_view path) {
  return path.starts_with(kRemoteEvaluationPrefix);
}

http::PresentedCredential presented_sdk_key(const http::Request& request) {
  const auto api_key = http::presented_credential(
      request.headers, "x-api-key",
      [](std::string_view value) -> std::optional<std::string_view> {
        // A blank value yields an empty key, not none, so the bearer token is not used in its
        // place.
        return text::trim_ows(value);
      });
  const auto bearer = http::presented_credential(
      request.headers, "authorization",
      [](std::string_view value) -> std::optional<std::string_view> {
        constexpr std::string_view kScheme = "Bearer ";
        // The scheme matches in any letter case, and text must follow it: "bearer  abc " gives
        // "abc", while "Bearer " alone is no bearer value.
        if (value.size() > kScheme.size() &&
            text::iequals_ascii(value.substr(0, kScheme.size()), kScheme)) {
          return text::trim_ows(value.substr(kScheme.size()));
        }
        return std::nullopt;
      });
  if (api_key.conflicting || bearer.conflicting ||
      (api_key.value && bearer.value && *api_key.value != *bearer.value)) {
    return {.value = std::nullopt, .conflicting = true};
  }
  return api_key.value ? api_key : bearer;
}

http::Response sdk_key_refused() { return details_only(401, "A valid API key is required"); }

http::Response sdk_origin_refused() {
  return details_only(403, "This client does not accept requests from this origin");
}

http::Response remote_evaluation_failed(const app::AppState& app) {
  // Without a pool there is no database state to ask about, so the answer is the plain 500.
  if (app.pool && !app.pool->reachable()) {
    auto response = details_only(
        503, "Flags cannot be evaluated while the server cannot reach its database; try again "
             "later");
    response.headers.set("Retry-After", std::to_string(kRemoteEvaluationRetryAfterSecs));
    return response;
  }
  return details_only(500, "An internal server error occurred while processing the request");
}

// The target of every server-side failure the frame answers with a 500.
constexpr std::string_view kServerErrorLogTarget = "cindral_backend::rest::error";

http::HandlerResult admit_sdk_key(http::RequestContext& ctx, const http::Next& next,
                                  const logic::SdkClientCache& clients) {
  const http::Request& request = ctx.request();
  const auto presented = presented_sdk_key(request);
  const auto& key = presented.value;
  // The tests run left to right, so the key is read only once it is known to exist, and one of 257
  // characters is refused without a lookup.
  if (presented.conflicting || !key || key->empty() || key->size() > kLongestPresentedKey ||
      !text::is_visible_ascii(*key)) {
    return sdk_key_refused();
  }
  // Two outcomes are kept apart: a lookup that failed answers 503 or 500, while one that ran and
  // found no client answers the same 401 as a disabled client.
  const auto found = clients.find_entry_by_key(*key);
  if (!found) {
    // Logged where and as every server-side failure is; the answer keeps the protocol's shape.
    log::log_limited(*log::get(kServerErrorLogTarget), spdlog::level::err,
                     "sdk key lookup", "Failed to look up an SDK client key: {}",
                     found.error().debug());
    return remote_evaluation_failed(ctx.app());
  }
  if (!*found || !(*found)->enabled) return sdk_key_refused();
  const db::SdkClient& client = **found;

  std::optional<std::string> browser_origin;
  if (client.client_type == db::ClientType::Web) {
    const auto origin = request.headers.get("origin");
    const auto& listed = client.web_origins;
    // Origins are compared as whole strings, so a listed one does not cover another port or a
    // subdomain. A Web client without a list is refused as well.
    if (!origin || !listed || std::ranges::find(*listed, *origin) == listed->end()) {
      return sdk_origin_refused();
    }
    browser_origin.emplace(*origin);
  }
  // Attached before next runs, so that the handlers find the caller. The origin is a copy of the
  // header text and stays unset for other client types.
  ctx.set_extension(logic::SdkCaller{.client_id = client.id,
                                     .team_id = client.team_id,
                                     .environment_id = client.environment_id,
                                     .environment_text = client.environment_id.to_string(),
                                     .browser_origin = std::move(browser_origin)});
  return next(ctx);
}

}  // namespace quorvel::middleware
