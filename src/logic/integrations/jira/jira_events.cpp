/*
 * Normalizes an issue key and then checks it against one pattern, so " proj-12 " becomes
 * "PROJ-12", while "P-1" and "PROJ-012" are refused.
 */
#include "logic/integrations/jira/jira_events.hpp"

#include <re2/re2.h>

#include "core/text.hpp"
#include "core/unicode_case.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kJiraIssueKeyRefused =
    "externalKey must be a Jira issue key such as PROJ-123";

const re2::RE2& jira_issue_key_pattern() {
  // Compiled once, on the first call, and reused by later ones.
  static const re2::RE2 pattern("^[A-Z][A-Z0-9_]+-[1-9][0-9]*$");
  return pattern;
}

}  // namespace

Result<std::string> validate_jira_issue_key(std::string_view text) {
  std::string key = text::unicode_upper(text::trim(text));
  if (!re2::RE2::FullMatch(key, jira_issue_key_pattern())) {
    return fail(ServiceError::invalid_input(std::string(kJiraIssueKeyRefused)));
  }
  return key;
}

}  // namespace quorvel::logic
