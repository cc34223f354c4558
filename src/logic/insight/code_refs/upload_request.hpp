// The document a CI scanner uploads for one branch of one repository, and every rule it passes
// before anything is stored. The rules run in a fixed order and the first failure is the
// answer, so a document with several faults is always refused for the same one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"

namespace quorvel::logic {

struct ContextLineDto {
  std::int32_t line = 0;
  std::string text;

  bool operator==(const ContextLineDto&) const = default;
};

struct UploadReferenceRequest {
  std::string key;
  std::string path;
  std::int32_t line = 0;
  std::string kind;
  std::optional<std::string> alias;
  std::optional<std::string> project;
  bool is_test = false;
  // None when not sent; normalisation makes it an empty list.
  std::optional<std::vector<ContextLineDto>> context;

  bool operator==(const UploadReferenceRequest&) const = default;
};

struct UploadRepositoryRequest {
  std::string name;
  std::optional<std::string> default_branch;
  std::optional<std::string> browse_url_template;

  bool operator==(const UploadRepositoryRequest&) const = default;
};

struct UploadCodeRefsRequest {
  UploadRepositoryRequest repository;
  std::string branch;
  std::string commit_sha;
  std::string scanner_version;
  std::int32_t files_scanned = 0;
  std::int32_t keys_searched = 0;
  std::int32_t truncated_count = 0;
  std::vector<UploadReferenceRequest> references;

  bool operator==(const UploadCodeRefsRequest&) const = default;
};

inline constexpr std::string_view kCodeReferenceKinds[] = {"sdk_call", "literal", "alias"};

// The widths of the columns that store the texts.
inline constexpr std::size_t kRepositoryNameMaxChars = 255;
inline constexpr std::size_t kBranchNameMaxChars = 255;
inline constexpr std::size_t kCommitShaMaxChars = 64;
inline constexpr std::size_t kScannerVersionMaxChars = 50;
inline constexpr std::size_t kReferenceKeyMaxChars = 100;
inline constexpr std::size_t kReferenceProjectMaxChars = 100;
// Context texts are kept to this many characters.
inline constexpr std::size_t kContextTextMaxChars = 200;

// Not blank ("{field} is required"), at most `limit` characters counted untrimmed ("{field} must
// be at most {limit} characters"), no NUL ("{field} must not contain NUL characters").
Result<void> validate_text_field(std::string_view field, std::string_view value, std::size_t limit);

// An http(s) URL with a host ("{field} must be an http or https URL"), without user name or
// password ("{field} must not contain a user name or password"), holding "{path}" ("{field} must
// contain {path}"). A blank template is refused as no URL.
Result<void> validate_browse_url_template(std::string_view field, std::string_view template_text);

// Trims the repository name and template (a blank template counts as not sent) and gives a
// reference without context an empty one; everything else stays as sent.
void normalize_upload(UploadCodeRefsRequest& request);

// The rules of a normalised upload in their order; `max_refs` bounds the references.
Result<void> validate_upload(const UploadCodeRefsRequest& request, std::uint64_t max_refs);

}  // namespace quorvel::logic
