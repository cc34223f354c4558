// The JSON body reader of the REST handlers: one JSON object, read strictly (no repeated key,
// bounded nesting), then decoded into the handler's request type. A body that cannot be read
// this way is answered 400 `invalid_input` before the handler does anything, so handlers only
// ever see well-formed requests. Size limits are the route's and are enforced earlier.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/json.hpp"
#include "http/message.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// Refusal texts, for tests and for handlers that read optional bodies.
inline constexpr std::string_view kJsonContentTypeExpected =
    "Expected request with `Content-Type: application/json`";

// True for application/json and any application/...+json type, parameters ignored.
bool is_json_content_type(std::string_view content_type);

// Charges the inline attempt (core/inline_attempt.hpp) with the work of reading a JSON body of
// `bytes`, as parse_json_document does; a reader of its own charges the same.
void charge_json_body_reading(std::size_t bytes);

// The body as a JSON object. Refused: a content type that is not JSON, text that is not JSON
// ("Failed to parse the request body as JSON: ..."), a string anywhere in it that holds a NUL
// character (naming the field), a value that is not an object. `options` may let one member keep
// the last of repeated keys.
std::expected<json::Json, ApiError> parse_json_body(const http::Request& request,
                                                    json::StrictOptions options = {});

// The same without the object requirement, for request types that may also be sent in their
// sequence form (the fields' values in order, as an array).
std::expected<json::Json, ApiError> parse_json_document(const http::Request& request,
                                                        json::StrictOptions options = {});

// The refusal of a body that parsed but does not decode into the request type.
ApiError json_body_rejected(std::string_view reason);

// parse_json_body (or, with `accept_sequence`, parse_json_document), then
// `decode(const json::Json&) -> json::Decoded<T>`.
template <class Decode>
auto read_json_body(const http::Request& request, Decode&& decode, bool accept_sequence = false)
    -> std::expected<typename std::invoke_result_t<Decode, const json::Json&>::value_type,
                     ApiError> {
  auto body = accept_sequence ? parse_json_document(request) : parse_json_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto decoded = std::forward<Decode>(decode)(*body);
  if (!decoded) return std::unexpected(json_body_rejected(decoded.error()));
  return std::move(*decoded);
}

}  // namespace quorvel::rest
