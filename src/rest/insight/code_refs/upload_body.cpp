#include "rest/insight/code_refs/upload_body.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

#include "core/json_record.hpp"
#include "core/text.hpp"
#include "http/content_coding.hpp"

namespace quorvel::rest {
namespace {

enum class UploadCoding { Identity, Gzip };

constexpr std::string_view kUploadCodingRefused = "Content-Encoding must be gzip or identity";
constexpr std::string_view kGzipUploadRefused = "could not decode the gzip upload body";
constexpr std::string_view kUploadDecodingFailed = "could not decode the upload body";

std::expected<UploadCoding, ApiError> upload_coding(const http::Headers& headers) {
  const auto value = headers.get("Content-Encoding");
  if (!value) return UploadCoding::Identity;
  const auto refused = [] {
    return std::unexpected(ApiError::invalid_input(std::string(kUploadCodingRefused)));
  };
  if (!text::is_visible_ascii(*value)) return refused();
  const auto coding = text::to_lower_ascii(text::trim_ows(*value));
  if (coding.empty() || coding == "identity") return UploadCoding::Identity;
  if (coding == "gzip" || coding == "x-gzip") return UploadCoding::Gzip;
  return refused();
}

// A member that may be left out but not sent as null: absent keeps `out` as it is.
template <class T, class Read>
void defaulted(json::RecordReader& reader, const std::vector<const json::Json*>& fields,
               std::size_t i, T& out, Read&& read) {
  if (fields[i] != nullptr) reader.required(i, out, std::forward<Read>(read));
}

template <class T>
auto value_reader() {
  return [](const json::Json& value) { return json::read<T>(value); };
}

constexpr std::string_view kContextLineKeys[] = {"line", "text"};

json::Decoded<logic::ContextLineDto> decode_context_line(const json::Json& value) {
  auto fields = json::record_fields(value, "ContextLineDto", kContextLineKeys);
  if (!fields) return std::unexpected(std::move(fields).error());
  json::RecordReader reader(*fields, kContextLineKeys);
  logic::ContextLineDto line;
  reader.required(0, line.line, value_reader<std::int32_t>());
  reader.required(1, line.text, value_reader<std::string>());
  return reader.finish(std::move(line));
}

constexpr std::string_view kReferenceKeys[] = {"key",   "path",    "line",   "kind",
                                               "alias", "project", "isTest", "context"};

json::Decoded<logic::UploadReferenceRequest> decode_reference(const json::Json& value) {
  auto fields = json::record_fields(value, "UploadReferenceRequest", kReferenceKeys);
  if (!fields) return std::unexpected(std::move(fields).error());
  json::RecordReader reader(*fields, kReferenceKeys);
  logic::UploadReferenceRequest reference;
  reader.required(0, reference.key, value_reader<std::string>());
  reader.required(1, reference.path, value_reader<std::string>());
  reader.required(2, reference.line, value_reader<std::int32_t>());
  reader.required(3, reference.kind, value_reader<std::string>());
  reader.optional(4, reference.alias, value_reader<std::string>());
  reader.optional(5, reference.project, value_reader<std::string>());
  defaulted(reader, *fields, 6, reference.is_test, value_reader<bool>());
  reader.optional(7, reference.context,
                  json::array_reader<logic::ContextLineDto>(decode_context_line));
  return reader.finish(std::move(reference));
}

constexpr std::string_view kRepositoryKeys[] = {"name", "defaultBranch", "browseUrlTemplate"};

json::Decoded<logic::UploadRepositoryRequest> decode_repository(const json::Json& value) {
  auto fields = json::record_fields(value, "UploadRepositoryRequest", kRepositoryKeys);
  if (!fields) return std::unexpected(std::move(fields).error());
  json::RecordReader reader(*fields, kRepositoryKeys);
  logic::UploadRepositoryRequest repository;
  reader.required(0, repository.name, value_reader<std::string>());
  reader.optional(1, repository.default_branch, value_reader<std::string>());
  reader.optional(2, repository.browse_url_template, value_reader<std::string>());
  return reader.finish(std::move(repository));
}

constexpr std::string_view kUploadKeys[] = {"repository",     "branch",       "commitSha",
                                            "scannerVersion", "filesScanned", "keysSearched",
                                            "truncatedCount", "references"};

json::Decoded<logic::UploadCodeRefsRequest> decode_upload(const json::Json& value) {
  auto fields = json::record_fields(value, "UploadCodeRefsRequest", kUploadKeys);
  if (!fields) return std::unexpected(std::move(fields).error());
  json::RecordReader reader(*fields, kUploadKeys);
  logic::UploadCodeRefsRequest upload;
  reader.required(0, upload.repository, decode_repository);
  reader.required(1, upload.branch, value_reader<std::string>());
  reader.required(2, upload.commit_sha, value_reader<std::string>());
  reader.required(3, upload.scanner_version, value_reader<std::string>());
  defaulted(reader, *fields, 4, upload.files_scanned, value_reader<std::int32_t>());
  defaulted(reader, *fields, 5, upload.keys_searched, value_reader<std::int32_t>());
  defaulted(reader, *fields, 6, upload.truncated_count, value_reader<std::int32_t>());
  reader.required(7, upload.references,
                  json::array_reader<logic::UploadReferenceRequest>(decode_reference));
  return reader.finish(std::move(upload));
}

}  // namespace

ApiError upload_too_large(std::uint64_t limit) {
  return ApiError::with_message(ApiErrorKind::PayloadTooLarge,
                                fmt::format("upload body is larger than {} bytes", limit));
}

std::expected<std::string, ApiError> read_upload_body(http::Request& request, std::uint64_t limit) {
  // An unreadable declared length is left to the bound on what arrives.
  if (const auto declared = request.headers.get("Content-Length");
      declared && text::is_visible_ascii(*declared)) {
    if (const auto length = text::parse_unsigned(*declared); length && *length > limit) {
      return std::unexpected(upload_too_large(limit));
    }
  }
  auto coding = upload_coding(request.headers);
  if (!coding) return std::unexpected(std::move(coding).error());
  if (request.body_over_limit || request.body.size() > limit) {
    return std::unexpected(upload_too_large(limit));
  }
  std::string raw = std::move(request.body);
  request.body.clear();
  if (*coding == UploadCoding::Identity) return raw;

  try {
    auto decoded = http::inflate_gzip(raw, limit);
    if (decoded) return std::move(*decoded);
    if (decoded.error() == http::BodyDecodeFailure::Kind::TooLarge) {
      return std::unexpected(upload_too_large(limit));
    }
    return std::unexpected(ApiError::invalid_input(std::string(kGzipUploadRefused)));
  } catch (const std::exception&) {
    return std::unexpected(ApiError::internal(std::string(kUploadDecodingFailed)));
  }
}

json::Decoded<logic::UploadCodeRefsRequest> decode_upload_request(std::string_view body) {
  auto document = json::parse_json_strict(body);
  if (!document) return std::unexpected(std::move(document).error());
  return decode_upload(*document);
}

}  // namespace quorvel::rest
