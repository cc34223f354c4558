#include "middleware/cors.hpp"

#include <fmt/format.h>

#include <array>
#include <memory>

#include "core/log.hpp"
#include "core/text.hpp"
#include "app/app_state.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/delivery/sdk_caller.hpp"
#include "middleware/sdk_key_guard.hpp"

namespace quorvel::middleware {
namespace {

constexpr std::array<std::string_view, 6> kMethods = {"GET",   "POST",   "PUT",
                                                      "PATCH", "DELETE", "OPTIONS"};
constexpr std::array<std::string_view, 2> kRequestHeaders = {"content-type", "authorization"};

bool is_uri_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~:/?#[]@!$&'()*+,;=%").find(c) != std::string_view::npos;
}

bool is_hex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The reason `origin` does not parse as a URI, or nothing when it does.
std::optional<std::string> uri_problem(std::string_view origin) {
  if (origin.empty()) return "empty string";
  for (std::size_t i = 0; i < origin.size(); ++i) {
    const char c = origin[i];
    if (!is_uri_char(c)) return "invalid uri character";
    if (c == '%' && (i + 2 >= origin.size() || !is_hex(origin[i + 1]) || !is_hex(origin[i + 2]))) {
      return "invalid percent-encoding";
    }
  }
  if (const auto scheme_end = origin.find("://"); scheme_end != std::string_view::npos) {
    const auto scheme = origin.substr(0, scheme_end);
    if (scheme.empty()) return "invalid format";
    for (std::size_t i = 0; i < scheme.size(); ++i) {
      const char c = scheme[i];
      const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
      if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
        return "invalid scheme";
      }
    }
    const auto rest = origin.substr(scheme_end + 3);
    if (rest.empty() || rest.find_first_of("/?#") == 0) return "invalid format";
  }
  return std::nullopt;
}

http::Response preflight_refusal(std::string_view message) {
  auto response = http::Response::text(400, std::string(message));
  response.headers.set("Vary", kCorsVary);
  return response;
}

bool method_allowed(std::string_view method) {
  for (const auto allowed : kMethods) {
    if (method == allowed) return true;
  }
  return false;
}

using text::trim_ows;

template <std::size_t N>
bool headers_allowed(const http::Headers& headers,
                     const std::array<std::string_view, N>& allowed_headers) {
  for (const auto value : headers.get_all("Access-Control-Request-Headers")) {
    std::size_t start = 0;
    while (start <= value.size()) {
      const auto comma = value.find(',', start);
      const auto item = trim_ows(
          value.substr(start, comma == std::string_view::npos ? value.npos : comma - start));
      if (!item.empty()) {
        bool known = false;
        for (const auto allowed : allowed_headers) {
          if (text::iequals_ascii(item, allowed)) known = true;
        }
        if (!known) return false;
      }
      if (comma == std::string_view::npos) break;
      start = comma + 1;
    }
  }
  return true;
}

// The remote-evaluation endpoints are called from the pages of Web clients, whose origins are
// listed on the clients themselves rather than configured. A preflight carries no key, so it is
// granted to an origin that some enabled Web client lists; the request that follows is taken
// only from an origin its own client lists (the guard), and only then do its answers name the
// origin, with the headers a provider reads.
constexpr std::array<std::string_view, 4> kRemoteEvaluationRequestHeaders = {
    "content-type", "authorization", "x-api-key", "if-none-match"};

http::HandlerResult remote_evaluation(http::RequestContext& ctx, const http::Next& next) {
  const auto& request = ctx.request();
  if (is_cors_preflight(request)) {
    const auto origin = request.headers.get("Origin");
    const auto method = request.headers.get("Access-Control-Request-Method");
    const auto* clients = ctx.app().sdk_clients.get();
    if (!origin || !method || *method != "POST" || clients == nullptr ||
        !headers_allowed(request.headers, kRemoteEvaluationRequestHeaders)) {
      return sdk_origin_refused();
    }
    const auto listed = clients->web_origin_listed(*origin);
    if (!listed) {
      (void)http::internal_failure("Failed to look up the origins of Web clients: ",
                                   listed.error());
      return remote_evaluation_failed(ctx.app());
    }
    if (!*listed) return sdk_origin_refused();
    auto response = http::Response::empty(204);
    response.headers.set("Access-Control-Allow-Origin", *origin);
    response.headers.set("Access-Control-Allow-Methods", kRemoteEvaluationMethods);
    response.headers.set("Access-Control-Allow-Headers", kRemoteEvaluationAllowHeaders);
    response.headers.set("Access-Control-Max-Age", kCorsMaxAge);
    response.headers.set("Vary", kCorsVary);
    return response;
  }
  auto result = next(ctx);
  // Made an answer here, so that a browser may read the refusals of its own client too.
  http::Response response = result ? std::move(*result) : result.error().to_response();
  const auto* caller = ctx.find_extension<logic::SdkCaller>();
  if (caller != nullptr && caller->browser_origin) {
    response.headers.set("Access-Control-Allow-Origin", *caller->browser_origin);
    response.headers.set("Access-Control-Expose-Headers", kRemoteEvaluationExposeHeaders);
  }
  if (auto vary = response.headers.get("Vary"); vary && !vary->empty()) {
    response.headers.set("Vary", fmt::format("{}, Origin", *vary));
  } else {
    response.headers.set("Vary", "Origin");
  }
  return response;
}

// Whether an answer already carries a field that the layer sets on every answer: then each is
// set in its place, replacing or (Vary) merging with the handler's own; else the layer appends
// them without looking for each one again.
bool names_a_cors_field(const http::Headers& headers) {
  return headers.contains("Vary") || headers.contains("Access-Control-Allow-Origin") ||
         headers.contains("Access-Control-Allow-Credentials") ||
         headers.contains("Access-Control-Expose-Headers");
}

class Cors {
 public:
  explicit Cors(std::string origin) : origin_(std::move(origin)) {
    // The fields of every answer and of a granted preflight depend on the configuration alone
    // (the origin echoed is the one allowed), so they are checked and laid out once, here.
    with_origin_.add("Access-Control-Allow-Origin", origin_);
    for (auto* fields : {&with_origin_, &without_origin_}) {
      fields->add("Access-Control-Allow-Credentials", "true");
      fields->add("Access-Control-Expose-Headers", kCorsExposeHeaders);
      fields->add("Vary", kCorsVary);
    }
    granted_.add("Access-Control-Allow-Origin", origin_);
    granted_.add("Access-Control-Allow-Methods", kCorsAllowMethods);
    granted_.add("Access-Control-Allow-Headers", kCorsAllowHeaders);
    granted_.add("Access-Control-Allow-Credentials", "true");
    granted_.add("Access-Control-Max-Age", kCorsMaxAge);
    granted_.add("Vary", kCorsVary);
  }

  http::HandlerResult handle(http::RequestContext& ctx, const http::Next& next) const {
    const auto& request = ctx.request();
    if (is_remote_evaluation_path(request.path)) return remote_evaluation(ctx, next);
    if (is_cors_preflight(request)) return preflight(request);
    return answer(ctx, next);
  }

 private:
  // The inner layers' answer with the layer's fields. One result from the call to the end, so
  // that the answer is built where the caller keeps it rather than moved out.
  http::HandlerResult answer(http::RequestContext& ctx, const http::Next& next) const {
    const auto origin = ctx.request().headers.get("Origin");
    const bool origin_allowed = origin && *origin == origin_;
    http::HandlerResult result = next(ctx);
    // An error value is turned into an answer by the frame, outside this layer.
    if (result) add_fields(result->headers, origin_allowed);
    return result;
  }

  void add_fields(http::Headers& headers, bool origin_allowed) const {
    if (!names_a_cors_field(headers)) {
      // What nearly every answer is: each field goes at the end, as setting it would put it.
      headers.append(origin_allowed ? with_origin_ : without_origin_);
      return;
    }
    if (origin_allowed) headers.set("Access-Control-Allow-Origin", origin_);
    headers.set("Access-Control-Allow-Credentials", "true");
    headers.set("Access-Control-Expose-Headers", kCorsExposeHeaders);
    if (auto vary = headers.get("Vary"); vary && !vary->empty()) {
      headers.set("Vary", fmt::format("{}, {}", *vary, kCorsVary));
    } else {
      headers.set("Vary", kCorsVary);
    }
  }

  http::Response preflight(const http::Request& request) const {
    const auto origin = request.headers.get("Origin");
    if (!origin)
      return preflight_refusal("Request header `Origin` is required but was not provided");
    if (*origin != origin_) return preflight_refusal("Origin is not allowed to make this request");
    const auto method = request.headers.get("Access-Control-Request-Method");
    if (!method || !method_allowed(*method)) {
      return preflight_refusal("Requested method is not allowed");
    }
    if (!headers_allowed(request.headers, kRequestHeaders)) {
      return preflight_refusal("One or more request headers are not allowed");
    }
    auto response = http::Response::empty(200);
    response.headers.append(granted_);
    return response;
  }

  std::string origin_;
  // Appended to an answer with and without the allowed origin.
  http::Headers with_origin_;
  http::Headers without_origin_;
  // A granted preflight's.
  http::Headers granted_;
};

}  // namespace

std::expected<http::Middleware, std::string> make_cors(std::string allowed_origin) {
  auto logger = log::get(kCorsLogTarget);
  if (allowed_origin == "*") {
    std::string message = "Wildcard in `allowed_origin` is not allowed. Use `send_wildcard`.";
    logger->error("{}", message);
    return std::unexpected(std::move(message));
  }
  if (auto problem = uri_problem(allowed_origin)) {
    auto message = fmt::format("Invalid allowed_origin {:?}: {}", allowed_origin, *problem);
    logger->error("{}", message);
    return std::unexpected(std::move(message));
  }
  auto cors = std::make_shared<const Cors>(std::move(allowed_origin));
  return http::Middleware([cors](http::RequestContext& ctx, const http::Next& next) {
    return cors->handle(ctx, next);
  });
}

bool is_cors_preflight(const http::Request& request) {
  return request.method == "OPTIONS" && request.headers.contains("Access-Control-Request-Method");
}

std::optional<http::Placement> preflight_placement(const http::Request& request) {
  if (!is_cors_preflight(request)) return std::nullopt;
  return is_remote_evaluation_path(request.path) ? http::Placement::TriedInline
                                                 : http::Placement::Inline;
}

}  // namespace quorvel::middleware
