// A change of a Jira integration's settings: only what the request carries changes, by the same
// rules as at creation. Moving the integration to another Jira site ends write-back there (the
// credential belongs to the old site) and gives up the jobs still waiting for the old one;
// switching the integration off gives up its waiting jobs as well.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class ActivityLogRepository;
}

namespace quorvel::logic {

// The last errors of the pending jobs an update gives up.
inline constexpr std::string_view kJiraHostChangedReason = "Jira host changed";
inline constexpr std::string_view kIntegrationDisabledReason = "integration disabled";

// The keys a request carries, texts as sent; none keeps the stored value.
struct UpdateJiraIntegrationRequest {
  std::optional<std::string> name;
  std::optional<std::string> jira_base_url;  // blank: cleared
  std::optional<std::string> environment_field;
  // Sorted by key as sent; a key sent twice keeps its last value. Replaces the whole map.
  std::optional<std::map<std::string, std::string>> environment_aliases;
  std::optional<std::vector<std::string>> jira_approved_environment_ids;
  std::optional<std::string> feature_key_field;  // blank: cleared
  std::optional<bool> enabled;
};

// The columns a validated update carries, in a fixed order (name, jira_base_url,
// environment_field, environment_aliases, jira_approved_environment_ids, feature_key_field,
// enabled), whether or not their values differ from the stored ones.
std::vector<std::string> changed_integration_fields(const db::JiraIntegrationUpdate& update);

// Checks the carried keys in the request's order against the integration's team, applies them,
// and records the change (`jira_integration_updated`, also when nothing was carried). A new base
// URL is checked as write-back would check it while write-back is on (`allow_insecure_http`
// admitting http), and never carries credentials, a query or a fragment. When the new base URL
// is on another site than the stored one, a stored credential is dropped, write-back switched
// off and the pending jobs given up ("write-back disabled" when write-back was on, "Jira host
// changed" otherwise); switching an enabled integration off gives them up with "integration
// disabled". Answers the stored row. NotFound with the id when no integration has it.
Result<db::JiraIntegration> update_jira_integration_tx(db::Tx& tx,
                                                       const db::ActivityLogRepository& activities,
                                                       bool allow_insecure_http, const Uuid& id,
                                                       const UpdateJiraIntegrationRequest& request,
                                                       const ActingUser& actor);

}  // namespace quorvel::logic
