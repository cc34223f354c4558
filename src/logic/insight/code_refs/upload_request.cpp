/*
 * Tidies an uploaded scan and decides whether it may be accepted. normalize_upload edits the
 * request in place and has to run first; validate_upload then reads it without changing it, going
 * from the repository and scan fields to the URL template and last to the references. Each check
 * returns an empty success or an invalid_input error, and the first error is passed up unchanged
 * and ends the run. The functions here keep no state between calls.
 */
#include "logic/insight/code_refs/upload_request.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "core/text.hpp"
#include "logic/link_url.hpp"

namespace quorvel::logic {
namespace {

bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

ServiceError nul_refused(std::string_view field) {
  return ServiceError::invalid_input(fmt::format("{} must not contain NUL characters", field));
}

// The URL parser's own trimming: C0 controls and spaces at both ends.
std::string_view trim_c0_and_space(std::string_view text) {
  // The cast matters where char is signed: a UTF-8 byte such as 0xC3 would be negative, compare
  // below 0x20 and be trimmed as if it were a control.
  const auto c0_or_space = [](char c) { return static_cast<unsigned char>(c) <= 0x20; };
  while (!text.empty() && c0_or_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && c0_or_space(text.back())) text.remove_suffix(1);
  return text;
}

// Relative to the repository root: not empty, not absolute, no NUL, no ".." segment between
// "/" or "\" separators.
bool is_relative_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || has_nul(path)) return false;
  // Walks the segments one by one: "a/../b" yields "a", then "..", and is refused, while "a..b"
  // and "..." pass because only a whole segment counts. The <= lets a path that ends in a
  // separator yield one last empty segment, for which substr at size() is still valid.
  std::size_t start = 0;
  while (start <= path.size()) {
    const auto end = path.find_first_of("/\\", start);
    const auto segment =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

Result<void> validate_reference(const UploadReferenceRequest& reference) {
  const auto key_chars = text::char_count(reference.key);
  if (key_chars < 1 || key_chars > kReferenceKeyMaxChars) {
    return fail(ServiceError::invalid_input("reference key must be 1 to 100 characters"));
  }
  if (has_nul(reference.key)) return fail(nul_refused("reference key"));
  if (reference.alias && has_nul(*reference.alias)) return fail(nul_refused("reference alias"));
  if (reference.project) {
    if (text::char_count(*reference.project) > kReferenceProjectMaxChars) {
      return fail(ServiceError::invalid_input(fmt::format(
          "reference project must be at most {} characters", kReferenceProjectMaxChars)));
    }
    if (has_nul(*reference.project)) return fail(nul_refused("reference project"));
  }
  if (reference.context) {
    for (const auto& line : *reference.context) {
      if (has_nul(line.text)) return fail(nul_refused("reference context text"));
    }
  }
  if (reference.line < 1) {
    return fail(ServiceError::invalid_input("reference line must be 1 or more"));
  }
  // A NUL in the path is refused here under this same message, since is_relative_path tests for
  // it.
  if (!is_relative_path(reference.path)) {
    return fail(
        ServiceError::invalid_input("reference path must be relative to the repository root"));
  }
  // An exact byte match, so "Literal" is refused.
  if (std::ranges::find(kCodeReferenceKinds, reference.kind) == std::end(kCodeReferenceKinds)) {
    return fail(
        ServiceError::invalid_input("reference kind must be one of sdk_call, literal, alias"));
  }
  return {};
}

}  // namespace

Result<void> validate_text_field(std::string_view field, std::string_view value,
                                 std::size_t limit) {
  if (text::trim(value).empty()) {
    return fail(ServiceError::invalid_input(fmt::format("{} is required", field)));
  }
  // The value is measured as sent: a commit SHA of 64 characters followed by one space counts 65
  // and is refused.
  if (text::char_count(value) > limit) {
    return fail(
        ServiceError::invalid_input(fmt::format("{} must be at most {} characters", field, limit)));
  }
  if (has_nul(value)) return fail(nul_refused(field));
  return {};
}

Result<void> validate_browse_url_template(std::string_view field, std::string_view template_text) {
  const auto not_http = [&] {
    return fail(ServiceError::invalid_input(fmt::format("{} must be an http or https URL", field)));
  };
  if (!validate_link_url(std::string(template_text))) return not_http();
  // The link check is used only for its pass or fail, so the URL is parsed again to reach its user
  // and password.
  const auto parsed = parse_absolute_url(trim_c0_and_space(template_text));
  // A blank template passes the link check as no URL at all, but is no URL either.
  if (!parsed) return not_http();
  // A user or password that is present but empty counts as none.
  if ((parsed->user && !parsed->user->empty()) ||
      (parsed->password && !parsed->password->empty())) {
    return fail(ServiceError::invalid_input(
        fmt::format("{} must not contain a user name or password", field)));
  }
  // Searched in the text as given, so the result does not depend on how the parser represents
  // braces.
  if (template_text.find("{path}") == std::string_view::npos) {
    // The doubled braces are fmt's escape; the message shows {path}.
    return fail(ServiceError::invalid_input(fmt::format("{} must contain {{path}}", field)));
  }
  return {};
}

void normalize_upload(UploadCodeRefsRequest& request) {
  auto& repository = request.repository;
  // A new string is built before the assignment, so the source is not overwritten while it is
  // being read.
  repository.name = std::string(text::trim(repository.name));
  if (repository.browse_url_template) {
    const auto trimmed = text::trim(*repository.browse_url_template);
    if (trimmed.empty()) {
      // With the template reset, validate_upload skips the URL rules instead of refusing a blank
      // one.
      repository.browse_url_template.reset();
    } else {
      repository.browse_url_template = std::string(trimmed);
    }
  }
  for (auto& reference : request.references) {
    // From here on the optional holds a value for every reference, though the list may be empty.
    if (!reference.context) reference.context.emplace();
  }
}

// Expects normalize_upload to have run: on a raw request, spaces around the name would count
// towards its limit and a blank template would be refused.
Result<void> validate_upload(const UploadCodeRefsRequest& request, std::uint64_t max_refs) {
  const auto& repository = request.repository;
  if (auto valid = validate_text_field("repository.name", repository.name, kRepositoryNameMaxChars);
      !valid) {
    return valid;
  }
  if (repository.name.find('@') != std::string::npos ||
      repository.name.find("://") != std::string::npos) {
    return fail(ServiceError::invalid_input(
        "repository.name must be a host and path such as github.com/acme/shop, without user "
        "info or scheme"));
  }
  if (auto valid = validate_text_field("branch", request.branch, kBranchNameMaxChars); !valid) {
    return valid;
  }
  // A default branch may be left out, but one that is sent must not be blank.
  if (repository.default_branch) {
    if (auto valid = validate_text_field("repository.defaultBranch", *repository.default_branch,
                                         kBranchNameMaxChars);
        !valid) {
      return valid;
    }
  }
  if (auto valid = validate_text_field("commitSha", request.commit_sha, kCommitShaMaxChars);
      !valid) {
    return valid;
  }
  if (auto valid =
          validate_text_field("scannerVersion", request.scanner_version, kScannerVersionMaxChars);
      !valid) {
    return valid;
  }
  for (const auto& [member, value] : {std::pair{"filesScanned", request.files_scanned},
                                      std::pair{"keysSearched", request.keys_searched},
                                      std::pair{"truncatedCount", request.truncated_count}}) {
    // Zero is valid, as for a scan that truncated nothing; the pair's text names the offending
    // member in the message.
    if (value < 0) {
      return fail(ServiceError::invalid_input(fmt::format("{} must be 0 or more", member)));
    }
  }
  if (repository.browse_url_template) {
    if (auto valid = validate_browse_url_template("repository.browseUrlTemplate",
                                                  *repository.browse_url_template);
        !valid) {
      return valid;
    }
  }
  // Tested before the loop, so an oversized list is refused without walking its entries. Exactly
  // max_refs references still pass.
  if (request.references.size() > max_refs) {
    return fail(ServiceError::invalid_input(
        fmt::format("an upload may have at most {} references", max_refs)));
  }
  for (const auto& reference : request.references) {
    if (auto valid = validate_reference(reference); !valid) return valid;
  }
  return {};
}

}  // namespace quorvel::logic
