// The body of a code-reference upload, which its route takes as sent: the declared length and
// the content coding checked, gzip decoded under the upload limit, and the JSON document read
// into the upload request.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "http/message.hpp"
#include "logic/insight/code_refs/upload_request.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// 413 "upload body is larger than {limit} bytes".
ApiError upload_too_large(std::uint64_t limit);

// The body bytes, in this order: a declared Content-Length above `limit` (413); a
// Content-Encoding other than gzip, x-gzip or identity (400 "Content-Encoding must be gzip or
// identity"); a body over `limit` (413); for gzip the decoded bytes, over `limit` refused alike
// and data that does not decode answered 400 "could not decode the gzip upload body". The body
// is moved out of the request.
std::expected<std::string, ApiError> read_upload_body(http::Request& request, std::uint64_t limit);

// The document as an upload request, or the reader's description of its fault. The JSON
// reader lets NUL characters through, so that the field rules can name the field holding one.
json::Decoded<logic::UploadCodeRefsRequest> decode_upload_request(std::string_view body);

// The two readers that decode_upload_request tries in turn, apart for the tests that hold them
// to one answer: the direct one takes a well-formed upload without building the document tree
// and gives none for every document it does not take as the strict one would; the strict one
// answers every document.
std::optional<logic::UploadCodeRefsRequest> read_upload_directly(std::string_view body);
json::Decoded<logic::UploadCodeRefsRequest> read_upload_strictly(std::string_view body);

}  // namespace quorvel::rest
