// The liveness answer, the API document, and the externally visible base URLs built from the
// configured public base URL or from the request.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kServerVersion = "2.0.1";

// The host named in links when neither the request nor its proxies name one (a request
// without a Host header).
inline constexpr std::string_view kFallbackHost = "localhost";

// {"status":"ok","version":"2.0.1"}, keys in this order.
nlohmann::ordered_json health_body();

// GET /api/v1/health: always 200 with health_body(); reads nothing.
http::Response health();

// GET /api/v1/openapi.json: the API document as compact JSON, the same bytes on every request.
http::Response openapi_json();

// The two routes, for the route table.
http::Route health_route();
http::Route openapi_json_route();

// The scheme and host by which the client reached us, as the client and its proxies describe
// them: the scheme from Forwarded's proto, X-Forwarded-Proto, an absolute request target, else
// "http" (the listener speaks plain HTTP); the host from Forwarded's host, X-Forwarded-Host, the
// Host header, an absolute request target's authority, else kFallbackHost.
struct RequestOrigin {
  std::string scheme;
  std::string host;
};
RequestOrigin request_origin(const http::Request& request);

// The configured `public_base_url` without its trailing slashes, else "scheme://host" of the
// request.
std::string public_base_url(const http::Request& request,
                            const std::optional<std::string>& configured);

// The base of the links in SCIM answers: public_base_url() followed by "/api/v1/scim/v2".
std::string scim_base_url(const http::Request& request,
                          const std::optional<std::string>& configured_public_base_url);

}  // namespace quorvel::rest
