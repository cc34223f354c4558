// The route table of the REST API and the URL space of the HTTP application around it.
//
// Adding an endpoint: append its row to api_routes() at its place in the registration order
// (the order decides where two routes could match one path, e.g. /features/rollout-metrics
// before /features/{id}). A route that belongs to a hand-built resource (several methods on
// one path answering 405 for the others, or its own body limit) needs no more than its row: the
// resource is declared in configure_routes().
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "http/app.hpp"
#include "http/route.hpp"
#include "http/router.hpp"

namespace quorvel::app {
struct AppState;
}

namespace quorvel::rest {

inline constexpr std::string_view kApiScope = "/api/v1";
inline constexpr std::string_view kScimScope = "/api/v1/scim/v2";

// Body limits fixed by the table.
inline constexpr std::size_t kScimBodyLimit = 1024 * 1024;
inline constexpr std::size_t kJiraEventsBodyLimit = 1024 * 1024;

// Every route of the /api/v1 scope, in registration order.
std::vector<http::Route> api_routes();

// The routes the API document describes: those of the /api/v1 scope, then the OpenFeature
// remote-evaluation endpoints at the protocol's own paths.
std::vector<http::Route> documented_routes();

// The /api/v1 scope: its routes, the nested SCIM scope with its body limit, and the hand-built
// resources (the inbound Jira events, the code-reference upload, the SAML assertion consumer,
// and the four SCIM resources).
http::RouteTable configure_routes();

// The whole URL space of the application, in matching order: the /api/v1 scope, the API
// documentation page, and, when the web UI is served, GET /config.js and GET /. The root
// POST /metrics/track (the SDK handler of /api/v1/metrics/track) comes first.
http::RouteTable application_routes(const app::AppState& state);

// The web UI's file service when the UI is served: it takes every path nothing else took.
std::optional<http::Handler> application_fallback(const app::AppState& state);

// Everything build_app needs: the layers of the chain (CORS over the configured origin, the
// access log; the two guards join after it), the URL space and the fallback. Fails, with the
// error logged, when the configured origin is "*", empty or not a URI: the server must not start.
std::expected<http::AppSettings, std::string> app_settings(const app::AppState& state);

}  // namespace quorvel::rest
