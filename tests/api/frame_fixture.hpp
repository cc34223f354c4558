// Small helpers for the tests of the HTTP frame: routes from lambdas and default settings.
#pragma once

#include <atomic>
#include <string>
#include <utility>

#include "http/app.hpp"
#include "http/route.hpp"
#include "middleware/cors.hpp"
#include "support/api_server.hpp"

namespace quorvel::testing {

inline constexpr std::string_view kOrigin = "https://flags.example.com";

inline http::Route route(std::string method, std::string pattern, http::Handler handler,
                         std::size_t body_limit = http::kDefaultBodyLimit,
                         bool runs_inline = false) {
  return http::Route{.method = std::move(method),
                     .pattern = std::move(pattern),
                     .operation = "test",
                     .handler = std::move(handler),
                     .body_limit = body_limit,
                     .runs_inline = runs_inline};
}

// A handler that answers 200 with `text` and counts its calls.
inline http::Handler answer(std::string text, std::atomic<int>* calls = nullptr) {
  return [text = std::move(text), calls](http::RequestContext&) -> http::HandlerResult {
    if (calls) ++*calls;
    return http::Response::text(200, text);
  };
}

// Answers the request body back, with the body's size in a header.
inline http::Handler echo_body() {
  return [](http::RequestContext& ctx) -> http::HandlerResult {
    auto response = http::Response::text(200, ctx.request().body, "application/octet-stream");
    response.headers.set("X-Body-Size", std::to_string(ctx.request().body.size()));
    return response;
  };
}

inline http::AppSettings settings_with(std::vector<http::Route> routes) {
  http::AppSettings settings;
  // CORS over the test origin, outermost, as the application sets it.
  settings.layers.push_back(middleware::make_cors(std::string(kOrigin)).value());
  settings.answered_before_routing = middleware::preflight_placement;
  settings.routes.scopes = {{.prefix = "/api/v1"}};
  settings.routes.routes = std::move(routes);
  return settings;
}

}  // namespace quorvel::testing
