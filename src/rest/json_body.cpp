#include "rest/json_body.hpp"

#include "core/text.hpp"

namespace quorvel::rest {

bool is_json_content_type(std::string_view content_type) {
  const auto essence = text::to_lower_ascii(
      text::trim(content_type.substr(0, std::min(content_type.find(';'), content_type.size()))));
  if (essence == "application/json") return true;
  return essence.starts_with("application/") && essence.ends_with("+json");
}

std::expected<json::Json, ApiError> parse_json_document(const http::Request& request) {
  const auto content_type = request.headers.get("content-type");
  if (!content_type || !is_json_content_type(*content_type)) {
    return std::unexpected(ApiError::invalid_input(std::string(kJsonContentTypeExpected)));
  }
  auto parsed = json::parse_json_strict(request.body);
  if (!parsed) {
    return std::unexpected(
        ApiError::invalid_input("Failed to parse the request body as JSON: " + parsed.error()));
  }
  return std::move(*parsed);
}

std::expected<json::Json, ApiError> parse_json_body(const http::Request& request) {
  auto parsed = parse_json_document(request);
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
