#include "rest/insight/code_refs/upload_body.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <exception>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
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

constexpr std::string_view kContextLineKeys[] = {"line", "text"};

json::Decoded<logic::ContextLineDto> decode_context_line(const json::Json& value) {
  auto fields = json::record_fields(value, "ContextLineDto", kContextLineKeys);
  if (!fields) return std::unexpected(std::move(fields).error());
  json::RecordReader reader(*fields, kContextLineKeys);
  logic::ContextLineDto line;
  reader.required(0, line.line, json::read_integer<std::int32_t>);
  reader.required(1, line.text, json::read_string);
  return reader.finish(std::move(line));
}

constexpr std::string_view kReferenceKeys[] = {"key",   "path",    "line",   "kind",
                                               "alias", "project", "isTest", "context"};

json::Decoded<logic::UploadReferenceRequest> decode_reference(const json::Json& value) {
  auto fields = json::record_fields(value, "UploadReferenceRequest", kReferenceKeys);
  if (!fields) return std::unexpected(std::move(fields).error());
  json::RecordReader reader(*fields, kReferenceKeys);
  logic::UploadReferenceRequest reference;
  reader.required(0, reference.key, json::read_string);
  reader.required(1, reference.path, json::read_string);
  reader.required(2, reference.line, json::read_integer<std::int32_t>);
  reader.required(3, reference.kind, json::read_string);
  reader.optional(4, reference.alias, json::read_string);
  reader.optional(5, reference.project, json::read_string);
  defaulted(reader, *fields, 6, reference.is_test, json::read_bool);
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
  reader.required(0, repository.name, json::read_string);
  reader.optional(1, repository.default_branch, json::read_string);
  reader.optional(2, repository.browse_url_template, json::read_string);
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
  reader.required(1, upload.branch, json::read_string);
  reader.required(2, upload.commit_sha, json::read_string);
  reader.required(3, upload.scanner_version, json::read_string);
  defaulted(reader, *fields, 4, upload.files_scanned, json::read_integer<std::int32_t>);
  defaulted(reader, *fields, 5, upload.keys_searched, json::read_integer<std::int32_t>);
  defaulted(reader, *fields, 6, upload.truncated_count, json::read_integer<std::int32_t>);
  reader.required(7, upload.references,
                  json::array_reader<logic::UploadReferenceRequest>(decode_reference));
  return reader.finish(std::move(upload));
}

// Reads a well-formed upload straight into its records as the parser meets them, without the
// document tree of the strict reader, which costs several times the upload's size in memory and
// most of its reading time. It takes a document only where the strict reader would take it the
// same way: anything else (a fault of the text, a repeated or unknown member, a record sent as an
// array, a null or a type the strict reader refuses there, a number that is not a whole 32-bit
// one, a required member left out) stops it, and the strict reader reads the document again and
// answers for it.
class DirectUploadReader {
 public:
  explicit DirectUploadReader(logic::UploadCodeRefsRequest& upload) : upload_(upload) {}

  bool start_object(std::size_t) {
    switch (place_) {
      case Place::Document:
        return enter(Place::Upload);
      case Place::Upload:
        return member_ == kRepositoryMember && enter(Place::Repository);
      case Place::References:
        upload_.references.emplace_back();
        return enter(Place::Reference);
      case Place::Context:
        upload_.references.back().context->emplace_back();
        return enter(Place::ContextLine);
      default:
        return false;
    }
  }

  bool end_object() {
    const auto& [parent, required] = kRecords[static_cast<std::size_t>(place_)];
    if ((seen_[static_cast<std::size_t>(place_)] & required) != required) return false;
    place_ = parent;
    return true;
  }

  bool start_array(std::size_t) {
    if (place_ == Place::Upload && member_ == kReferencesMember) {
      place_ = Place::References;
      return true;
    }
    if (place_ == Place::Reference && member_ == kContextMember) {
      upload_.references.back().context.emplace();
      place_ = Place::Context;
      return true;
    }
    return false;
  }

  bool end_array() {
    place_ = place_ == Place::References ? Place::Upload : Place::Reference;
    return true;
  }

  bool key(std::string& name) {
    const auto keys = record_keys(place_);
    const auto found = std::ranges::find(keys, name);
    if (found == keys.end()) return false;
    member_ = static_cast<std::size_t>(found - keys.begin());
    auto& seen = seen_[static_cast<std::size_t>(place_)];
    const auto bit = 1U << member_;
    if ((seen & bit) != 0) return false;
    seen |= bit;
    return true;
  }

  bool string(std::string& value) {
    if (auto* slot = text_slot()) {
      *slot = std::move(value);
      return true;
    }
    return false;
  }

  bool number_integer(std::int64_t value) {
    return std::in_range<std::int32_t>(value) && whole(value);
  }
  bool number_unsigned(std::uint64_t value) {
    return value <= static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max()) &&
           whole(static_cast<std::int64_t>(value));
  }

  bool boolean(bool value) {
    if (place_ != Place::Reference || member_ != kIsTestMember) return false;
    upload_.references.back().is_test = value;
    return true;
  }

  // Null stands for "not sent" only where the strict reader takes it so.
  bool null() {
    switch (place_) {
      case Place::Repository:  // defaultBranch, browseUrlTemplate
        return member_ == 1 || member_ == 2;
      case Place::Reference:  // alias, project, context
        return member_ == 4 || member_ == 5 || member_ == kContextMember;
      default:
        return false;
    }
  }

  bool number_float(double, const std::string&) { return false; }
  bool binary(json::Json::binary_t&) { return false; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }

 private:
  // Where the parse stands: inside which record, or inside which of the two lists.
  enum class Place { Document, Upload, Repository, References, Reference, Context, ContextLine };

  // The members (by their place in the record's key list) used apart from the value readers.
  static constexpr std::size_t kRepositoryMember = 0;
  static constexpr std::size_t kReferencesMember = 7;
  static constexpr std::size_t kIsTestMember = 6;
  static constexpr std::size_t kContextMember = 7;

  struct RecordPlace {
    Place parent;
    // The members the strict reader requires, one bit per place in the key list.
    unsigned required;
  };
  // By place: the parent, and the members required (bits by place in the key list): the
  // upload's repository, branch, commitSha, scannerVersion and references; the repository's
  // name; a reference's key, path, line and kind; a context line's line and text. The two lists
  // and the document are never closed as records.
  static constexpr RecordPlace kRecords[] = {
      {Place::Document, 0},   {Place::Document, 0b1000'1111}, {Place::Upload, 0b001},
      {Place::Document, 0},   {Place::References, 0b1111},    {Place::Document, 0},
      {Place::Context, 0b11},
  };

  static std::span<const std::string_view> record_keys(Place place) {
    switch (place) {
      case Place::Upload:
        return kUploadKeys;
      case Place::Repository:
        return kRepositoryKeys;
      case Place::Reference:
        return kReferenceKeys;
      case Place::ContextLine:
        return kContextLineKeys;
      default:
        return {};
    }
  }

  bool enter(Place record) {
    place_ = record;
    seen_[static_cast<std::size_t>(record)] = 0;
    return true;
  }

  std::string* text_slot() {
    switch (place_) {
      case Place::Upload: {
        std::string* slots[] = {nullptr, &upload_.branch, &upload_.commit_sha,
                                &upload_.scanner_version};
        return member_ < std::size(slots) ? slots[member_] : nullptr;
      }
      case Place::Repository: {
        auto& repository = upload_.repository;
        if (member_ == 0) return &repository.name;
        if (member_ == 1) return &repository.default_branch.emplace();
        return &repository.browse_url_template.emplace();
      }
      case Place::Reference: {
        auto& reference = upload_.references.back();
        switch (member_) {
          case 0:
            return &reference.key;
          case 1:
            return &reference.path;
          case 3:
            return &reference.kind;
          case 4:
            return &reference.alias.emplace();
          case 5:
            return &reference.project.emplace();
          default:
            return nullptr;
        }
      }
      case Place::ContextLine:  // text
        return member_ == 1 ? &upload_.references.back().context->back().text : nullptr;
      default:
        return nullptr;
    }
  }

  bool whole(std::int64_t value) {
    const auto number = static_cast<std::int32_t>(value);
    switch (place_) {
      case Place::Upload: {  // filesScanned, keysSearched, truncatedCount
        std::int32_t* slots[] = {&upload_.files_scanned, &upload_.keys_searched,
                                 &upload_.truncated_count};
        if (member_ < 4 || member_ > 6) return false;
        *slots[member_ - 4] = number;
        return true;
      }
      case Place::Reference:  // line
        if (member_ != 2) return false;
        upload_.references.back().line = number;
        return true;
      case Place::ContextLine:  // line
        if (member_ != 0) return false;
        upload_.references.back().context->back().line = number;
        return true;
      default:
        return false;
    }
  }

  logic::UploadCodeRefsRequest& upload_;
  Place place_ = Place::Document;
  // The member whose value comes next, by its place in the record's key list.
  std::size_t member_ = 0;
  // The members met so far in the open record of each kind.
  unsigned seen_[7] = {};
};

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

std::optional<logic::UploadCodeRefsRequest> read_upload_directly(std::string_view body) {
  logic::UploadCodeRefsRequest upload;
  DirectUploadReader reader(upload);
  if (!json::Json::sax_parse(body.begin(), body.end(), &reader)) return std::nullopt;
  return upload;
}

json::Decoded<logic::UploadCodeRefsRequest> read_upload_strictly(std::string_view body) {
  auto document = json::parse_json_strict(body);
  if (!document) return std::unexpected(std::move(document).error());
  return decode_upload(*document);
}

json::Decoded<logic::UploadCodeRefsRequest> decode_upload_request(std::string_view body) {
  if (auto upload = read_upload_directly(body)) return std::move(*upload);
  return read_upload_strictly(body);
}

}  // namespace quorvel::rest
