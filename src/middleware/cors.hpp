// CORS, the outermost layer of the chain: answers preflight requests itself and adds its
// headers to every answer of the inner layers. One origin is allowed, compared byte for byte.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/app.hpp"
#include "http/route.hpp"

namespace quorvel::middleware {

inline constexpr std::string_view kCorsLogTarget = "cindral_backend::middleware::cors";

inline constexpr std::string_view kCorsAllowMethods = "GET, POST, PUT, PATCH, DELETE, OPTIONS";
inline constexpr std::string_view kCorsAllowHeaders = "content-type, authorization";
inline constexpr std::string_view kCorsExposeHeaders = "retry-after";
inline constexpr std::string_view kCorsMaxAge = "3600";
// The remote-evaluation endpoints' own (see cors.cpp).
inline constexpr std::string_view kRemoteEvaluationMethods = "POST, OPTIONS";
inline constexpr std::string_view kRemoteEvaluationAllowHeaders =
    "Content-Type, Authorization, X-API-Key, If-None-Match";
inline constexpr std::string_view kRemoteEvaluationExposeHeaders = "ETag";
inline constexpr std::string_view kCorsVary =
    "Origin, Access-Control-Request-Method, Access-Control-Request-Headers";

// Checks `allowed_origin` and builds the layer. "*" is refused (and logged at error level with
// "Wildcard in `allowed_origin` is not allowed. Use `send_wildcard`."), as is a text that is
// empty or does not parse as a URI; the error, also logged, is returned and the server must not
// start.
std::expected<http::Middleware, std::string> make_cors(std::string allowed_origin);

// An OPTIONS request carrying Access-Control-Request-Method: answered by the layer itself.
bool is_cors_preflight(const http::Request& request);

// Where the frame runs a preflight, which no route sees: on the I/O thread, or tried there first
// for a remote-evaluation path (its answer asks whether some Web client lists the origin, which
// is normally known in memory). Nothing for any other request.
std::optional<http::Placement> preflight_placement(const http::Request& request);

}  // namespace quorvel::middleware
