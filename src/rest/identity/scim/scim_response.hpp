// How the SCIM service answers: every document, error objects included, as
// "application/scim+json" with its members in ascending byte order, written compactly; and the
// check of a write request's content type and JSON syntax.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "http/message.hpp"
#include "logic/identity/scim/scim_error.hpp"

namespace quorvel::rest {

inline constexpr std::string_view kScimContentType = "application/scim+json";
inline constexpr std::string_view kScimListSchema =
    "urn:ietf:params:scim:api:messages:2.0:ListResponse";

// Whether every byte of a header value is a tab or visible ASCII (0x20..0x7E); the SCIM frame
// reads no other value.
bool is_scim_header_text(std::string_view value);

// The error object; a status outside 100..999 is answered 500. Retry-After only with a wait.
http::Response scim_error_response(const logic::ScimError& error);

http::Response scim_json_response(unsigned status, const json::Json& document);

// The list envelope; itemsPerPage counts `resources`.
json::Json scim_list_response(json::Json resources, std::int64_t total_results,
                              std::int64_t start_index);

// For a failure of the database client outside the stores: logs "SCIM <operation>: <cause>"
// ("connection", "transaction", "commit") and answers 500 "Internal server error".
logic::ScimError log_scim_internal_error(std::string_view operation, const ServiceError& error);

// The body of a POST, PUT or PATCH: no Content-Type, or application/scim+json or
// application/json (parameters ignored, any letter case), else 415; then one JSON value of any
// kind through the house reader, else 400 invalidSyntax "body is not valid JSON" (a key given
// twice included).
logic::ScimResult<json::Json> check_scim_content_type(const http::Request& request);

}  // namespace quorvel::rest
