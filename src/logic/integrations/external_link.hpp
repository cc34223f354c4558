// The Jira issue links of a flag as people and system clients edit them: the checks of a new
// link, the reads of the link endpoints and the words of their refusals. The changes themselves
// run in the endpoints' transactions (external_link_tx.hpp).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/integrations/external_link.hpp"

namespace quorvel::logic {

// A new link as the request carries it, untrimmed.
struct CreateExternalLinkRequest {
  std::string system;
  std::string external_key;
  std::optional<std::string> url;
};

// A new link once checked: the system as stored ("jira"), the key upper-cased and the URL
// trimmed (none when blank).
struct ExternalLinkInput {
  std::string system;
  std::string external_key;
  std::optional<std::string> url;
  bool operator==(const ExternalLinkInput&) const = default;
};

// The request checked in this order, the first refusal being the answer: the system, trimmed
// and lower-cased, is "jira" ("system must be 'jira'"); the key passes
// validate_jira_issue_key; the URL passes validate_link_url.
Result<ExternalLinkInput> validate_external_link(const CreateExternalLinkRequest& request);

// "Feature <id> not found": the flag a link endpoint names does not exist.
std::string external_link_feature_not_found(const Uuid& feature_id);
// "External link <id> not found on this feature": no link with that id belongs to the flag.
std::string external_link_not_found(const Uuid& link_id);

// The team and key of the flag; none when no flag has the id.
Result<std::optional<db::FeatureTeamAndKey>> find_link_feature(
    const db::ExternalLinkRepository& links, const Uuid& feature_id);

// Every link of the flag, oldest first; none when no flag has the id. The two reads are not one
// snapshot: a flag deleted between them lists no links.
Result<std::optional<std::vector<db::ExternalLinkRow>>> list_external_links(
    const db::ExternalLinkRepository& links, const Uuid& feature_id);

}  // namespace quorvel::logic
