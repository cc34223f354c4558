/*
 * Checks a new issue link before it is stored, words the refusals and reads a flag's links. The
 * checks return a cleaned copy and touch no store; the reads go through the repository they are
 * given and pass its errors on.
 */
#include "logic/integrations/external_link.hpp"

#include <utility>

#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "logic/integrations/jira/jira_events.hpp"
#include "logic/link_url.hpp"

namespace quorvel::logic {

Result<ExternalLinkInput> validate_external_link(const CreateExternalLinkRequest& request) {
  // The cleaned text is also what gets stored, so " JIRA " is accepted and saved as "jira".
  std::string system = text::unicode_lower(text::trim(request.system));
  if (system != db::kJiraLinkSystem) {
    // Formatted rather than concatenated: GCC 12 sees the inlined concatenation of temporaries
    // copy past the first string's bounds, which it does not.
    return fail(ServiceError::invalid_input(fmt::format("system must be '{}'", db::kJiraLinkSystem)));
  }
  auto key = validate_jira_issue_key(request.external_key);
  if (!key) return fail(std::move(key).error());
  auto url = validate_link_url(request.url);
  if (!url) return fail(std::move(url).error());
  return ExternalLinkInput{
      .system = std::move(system), .external_key = std::move(*key), .url = std::move(*url)};
}

std::string external_link_feature_not_found(const Uuid& feature_id) {
  return "Feature " + feature_id.to_string() + " not found";
}

std::string external_link_not_found(const Uuid& link_id) {
  return "External link " + link_id.to_string() + " not found on this feature";
}

Result<std::optional<db::FeatureTeamAndKey>> find_link_feature(
    const db::ExternalLinkRepository& links, const Uuid& feature_id) {
  return links.get_feature_team_and_key(feature_id);
}

Result<std::optional<std::vector<db::ExternalLinkRow>>> list_external_links(
    const db::ExternalLinkRepository& links, const Uuid& feature_id) {
  // The flag is read first because an empty list alone could not tell a flag without links from a
  // flag that does not exist: the former gives an empty vector, the latter none.
  auto feature = links.get_feature_team_and_key(feature_id);
  if (!feature) return fail(std::move(feature).error());
  if (!*feature) return std::nullopt;
  auto rows = links.list_feature_links(feature_id);
  if (!rows) return fail(std::move(rows).error());
  return std::move(*rows);
}

}  // namespace quorvel::logic
