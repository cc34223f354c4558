/*
 * Builds the JSON answers and errors of the SCIM endpoints and checks what a write request sends.
 * Documents go through scim_json_response, which puts the SCIM content type on them, error objects
 * included. Checks report a ScimError rather than a response, and scim_error_response turns such
 * an error into one.
 */
#include "rest/identity/scim/scim_response.hpp"

#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "logic/identity/scim/scim_caller.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kScimErrorSchema = "urn:ietf:params:scim:api:messages:2.0:Error";

bool is_accepted_scim_media_type(std::string_view value) {
  if (!is_scim_header_text(value)) return false;
  const auto semicolon = value.find(';');
  // Without a semicolon find gives npos and substr keeps the whole value. "Application/JSON;
  // charset=utf-8" becomes "application/json" and is accepted; an empty value is refused.
  const std::string type = text::to_lower_ascii(text::trim(value.substr(0, semicolon)));
  return type == "application/scim+json" || type == "application/json";
}

}  // namespace

bool is_scim_header_text(std::string_view value) {
  for (const char c : value) {
    // The cast makes bytes from 0x80 up compare as 128 to 255 whether or not char is signed. An
    // empty value passes.
    const auto byte = static_cast<unsigned char>(c);
    if (byte != '\t' && (byte < 0x20 || byte > 0x7E)) return false;
  }
  return true;
}

http::Response scim_error_response(const logic::ScimError& error) {
  json::Json body = {{"detail", error.detail},
                     {"schemas", json::Json::array({kScimErrorSchema})},
                     {"status", std::to_string(error.status)}};
  // Left out, not written as null, when the error has no type.
  if (error.scim_type) body["scimType"] = *error.scim_type;
  const unsigned status = error.status >= 100 && error.status <= 999 ? error.status : 500;
  auto response = scim_json_response(status, body);
  if (error.retry_after) response.headers.set("Retry-After", std::to_string(*error.retry_after));
  return response;
}

http::Response scim_json_response(unsigned status, const json::Json& document) {
  auto response = http::Response::json(status, document);
  response.headers.set("Content-Type", std::string(kScimContentType));
  return response;
}

json::Json scim_list_response(json::Json resources, std::int64_t total_results,
                              std::int64_t start_index) {
  // Taken before the move below: a braced list is evaluated left to right, so a size read inside
  // it would come from the moved-from array.
  const auto items = static_cast<std::int64_t>(resources.size());
  return json::Json{{"Resources", std::move(resources)},
                    {"itemsPerPage", items},
                    {"schemas", json::Json::array({kScimListSchema})},
                    {"startIndex", start_index},
                    {"totalResults", total_results}};
}

logic::ScimError log_scim_internal_error(std::string_view operation, const ServiceError& error) {
  log::get(logic::kScimRestLogTarget)->error("SCIM {}: {}", operation, error.message());
  return logic::ScimError::internal();
}

logic::ScimResult<json::Json> check_scim_content_type(const http::Request& request) {
  // The media type is judged before the body is parsed, so a wrong type gives 415 even when the
  // JSON is broken too. A missing header passes.
  if (const auto type = request.headers.get("Content-Type");
      type && !is_accepted_scim_media_type(*type)) {
    return std::unexpected(logic::ScimError{
        415, std::nullopt, "Content-Type must be application/scim+json or application/json",
        std::nullopt});
  }
  auto body = json::parse_json_strict(request.body);
  if (!body) {
    return std::unexpected(
        logic::ScimError::bad_request(logic::scim_type::kInvalidSyntax, "body is not valid JSON"));
  }
  return std::move(*body);
}

}  // namespace quorvel::rest
