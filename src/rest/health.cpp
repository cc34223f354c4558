/*
 * Gives two fixed answers, the liveness body and the API document, and works out the base URL that
 * links to this server start with. Each answer is built at first use, kept in a function-local
 * static and copied out per request. For links, a configured base URL wins outright; otherwise
 * request_origin chooses scheme and host independently, each from the first source that yields a
 * value, so the two may come from different headers. The parsing helpers keep no state and return
 * nullopt for anything unusable, which is what moves the choice on to the next source.
 */
#include "rest/health.hpp"

#include <utility>

#include "core/text.hpp"
#include "openapi/document.hpp"

namespace quorvel::rest {
namespace {

using text::trim_ows;

// The first item of a comma-separated header value, the one the client nearest to its origin
// wrote.
std::optional<std::string> first_item(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  // Without a comma find() gives npos and substr() keeps the whole value. "https, http" gives
  // "https", while ", http" has an empty first item and counts as no value.
  auto item = trim_ows(value->substr(0, value->find(',')));
  if (item.empty()) return std::nullopt;
  return std::string(item);
}

// The first value of a parameter (`proto`, `host`) in the Forwarded header(s):
//   Forwarded: for=192.0.2.60;proto=https;host=example.com, for=198.51.100.17
std::optional<std::string> forwarded_parameter(const http::Request& request,
                                               std::string_view name) {
  for (auto value : request.headers.get_all("Forwarded")) {
    // Commas and semicolons both end a pair, so the search does not track which proxy's element a
    // pair belongs to: the first non-empty match in any element wins.
    while (!value.empty()) {
      const auto end = value.find_first_of(",;");
      const auto pair = trim_ows(value.substr(0, end));
      // The rest is cut off before the checks below, because their continue would otherwise meet
      // the same pair again and never end.
      value = end == std::string_view::npos ? std::string_view() : value.substr(end + 1);
      const auto equals = pair.find('=');
      if (equals == std::string_view::npos) continue;
      if (!text::iequals_ascii(trim_ows(pair.substr(0, equals)), name)) continue;
      auto parameter = trim_ows(pair.substr(equals + 1));
      // The size check keeps a lone quote from passing as both the opening and the closing one. A
      // value of "" becomes empty here, and the search goes on.
      if (parameter.size() >= 2 && parameter.front() == '"' && parameter.back() == '"') {
        parameter = parameter.substr(1, parameter.size() - 2);
      }
      if (!parameter.empty()) return std::string(parameter);
    }
  }
  return std::nullopt;
}

struct AbsoluteTarget {
  std::string scheme;
  std::string authority;
};

// A request target in absolute form ("http://example.com/path"), as proxies may send it.
std::optional<AbsoluteTarget> absolute_target(std::string_view target) {
  const auto separator = target.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  // "/search?next=http://x" is an origin-form target that merely contains "://".
  if (target.find_first_of("/?") < separator) return std::nullopt;
  const auto scheme = target.substr(0, separator);
  auto rest = target.substr(separator + 3);
  return AbsoluteTarget{std::string(scheme),
                        std::string(rest.substr(0, rest.find_first_of("/?#")))};
}

}  // namespace

nlohmann::ordered_json health_body() {
  return nlohmann::ordered_json{{"status", "ok"}, {"version", kServerVersion}};
}

http::Response health() {
  // The answer never changes; it is built once rather than per request.
  static const http::Response kAnswer = http::Response::json(200, health_body());
  return kAnswer;
}

http::Response openapi_json() {
  // The document depends on the build alone: its bytes are written once, at the first request.
  static const http::Response kAnswer =
      http::Response::text(200, openapi::openapi_document_json(), "application/json");
  return kAnswer;
}

http::Route health_route() {
  return http::Route{
      .method = "GET",
      .pattern = "/api/v1/health",
      .operation = "health",
      .handler = [](http::RequestContext&) -> http::HandlerResult { return health(); },
      .runs_inline = true,
  };
}

http::Route openapi_json_route() {
  return http::Route{
      .method = "GET",
      .pattern = "/api/v1/openapi.json",
      .operation = "openapi_json",
      .handler = [](http::RequestContext&) -> http::HandlerResult { return openapi_json(); },
  };
}

RequestOrigin request_origin(const http::Request& request) {
  const auto target = absolute_target(request.target);

  RequestOrigin origin;
  if (auto proto = forwarded_parameter(request, "proto")) {
    origin.scheme = std::move(*proto);
  } else if (auto forwarded_proto = first_item(request.headers.get("X-Forwarded-Proto"))) {
    origin.scheme = std::move(*forwarded_proto);
  } else if (target) {
    // absolute_target refuses an empty scheme, so this one needs no check, unlike the authority
    // further down.
    origin.scheme = target->scheme;
  } else {
    origin.scheme = "http";
  }

  if (auto host = forwarded_parameter(request, "host")) {
    origin.host = std::move(*host);
  } else if (auto forwarded_host = first_item(request.headers.get("X-Forwarded-Host"))) {
    origin.host = std::move(*forwarded_host);
  } else if (auto host_header = request.headers.get("Host"); host_header && !host_header->empty()) {
    origin.host = std::string(trim_ows(*host_header));
  } else if (target && !target->authority.empty()) {
    origin.host = target->authority;
  } else {
    origin.host = std::string(kFallbackHost);
  }
  return origin;
}

std::string public_base_url(const http::Request& request,
                            const std::optional<std::string>& configured) {
  if (configured) return std::string(text::trim_trailing_slashes(*configured));
  const auto origin = request_origin(request);
  return origin.scheme + "://" + origin.host;
}

std::string scim_base_url(const http::Request& request,
                          const std::optional<std::string>& configured_public_base_url) {
  return public_base_url(request, configured_public_base_url) + "/api/v1/scim/v2";
}

}  // namespace quorvel::rest
