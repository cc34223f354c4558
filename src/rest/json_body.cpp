#include "rest/json_body.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>

#include "core/inline_attempt.hpp"
#include "core/text.hpp"

namespace quorvel::rest {

bool is_json_content_type(std::string_view content_type) {
  // Compared in place, letter case aside: every JSON body of every request asks this.
  constexpr std::string_view kType = "application/";
  constexpr std::string_view kSuffix = "+json";
  // The form nearly every client sends, as it is.
  if (content_type == "application/json") return true;
  const auto essence =
      text::trim(content_type.substr(0, std::min(content_type.find(';'), content_type.size())));
  if (text::iequals_ascii(essence, "application/json")) return true;
  return essence.size() >= kType.size() &&
         text::iequals_ascii(essence.substr(0, kType.size()), kType) &&
         text::iequals_ascii(essence.substr(essence.size() - kSuffix.size()), kSuffix);
}

namespace {

// Reading JSON text into values costs some ten times a plain scan of its bytes: a large body is
// left to the blocking pool before it is read where nothing may wait (core/inline_attempt.hpp).
constexpr std::uint64_t kParseWorkPerByte = 16;

}  // namespace

void charge_json_body_reading(std::size_t bytes) {
  inline_attempt::charge(bytes * kParseWorkPerByte);
}

std::expected<json::Json, ApiError> parse_json_document(const http::Request& request,
                                                        json::StrictOptions options) {
  const auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(ApiError::invalid_input(std::string(kJsonContentTypeExpected)));
  }
  charge_json_body_reading(request.body.size());
  auto parsed = json::parse_json_strict(request.body, options);
  if (!parsed) {
    return std::unexpected(
        ApiError::invalid_input("Failed to parse the request body as JSON: " + parsed.error()));
  }
  // No stored text can hold a NUL character (PostgreSQL refuses it) and no field has a use for
  // one, so it is refused here, for every route, before any handler sees it. The parser refuses
  // a raw control character, so only the escape can put one in.
  if (auto position = json::nul_position(request.body, *parsed)) {
    return std::unexpected(json_body_rejected(*position + ": NUL characters are not allowed"));
  }
  return std::move(*parsed);
}

std::expected<json::Json, ApiError> parse_json_body(const http::Request& request,
                                                    json::StrictOptions options) {
  auto parsed = parse_json_document(request, options);
  if (!parsed) return parsed;
  if (!parsed->is_object()) {
    return std::unexpected(json_body_rejected(json::invalid_type(*parsed, "a JSON object")));
  }
  return std::move(*parsed);
}

ApiError json_body_rejected(std::string_view reason) {
  return ApiError::invalid_input("Failed to deserialize the JSON body into the target type: " +
                                 std::string(reason));
}

}  // namespace quorvel::rest
