// The write-back settings of a Jira integration: whether flag and approval activity is written
// back to the linked Jira issues, as comments and as a remote link, and the credential it is
// written with. The credential is sealed for the integration's own id before it is stored and
// never leaves the row again; switching write-back off gives up the jobs still waiting. Each
// operation makes its change and writes its activity record on the caller's transaction; the
// caller commits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "crypto/secret_box.hpp"
#include "database/executor.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class ActivityLogRepository;
}

namespace quorvel::logic {

inline constexpr std::size_t kJiraAccountEmailMaxChars = 254;
inline constexpr std::size_t kJiraCredentialMaxChars = 1000;

// The last error of the pending jobs given up when write-back is switched off, or when the Jira
// site changes under a running write-back.
inline constexpr std::string_view kWritebackDisabledReason = "write-back disabled";

// How write-back signs in to Jira: an API token with the account e-mail (Jira Cloud), or a
// personal access token (Jira Data Center).
enum class JiraAuthKind { CloudBasic, DcPat };

// "cloud_basic" or "dc_pat", compared exactly; none for anything else.
std::optional<JiraAuthKind> parse_auth_kind(std::string_view text);

// The kind write-back signs in with, or "authKind is required for write-back".
Result<std::string> require_auth_kind(const std::optional<std::string>& auth_kind);

// At most 254 characters and an "@" somewhere: "accountEmail must contain '@' and be at most 254
// characters". No other rule: Jira is the judge of its own accounts.
Result<void> validate_account_email(std::string_view email);

// The Jira base URL that write-back sends to, the first fault winning: given ("jira base URL is
// required while write-back is enabled"), an absolute URL ("jira base URL must be a valid URL"),
// without credentials, query or fragment ("Jira base URL must not contain credentials, a query
// or a fragment"), and https, or http when `allow_insecure_http` ("jira base URL must be an
// https URL"): the credential travels with every request.
Result<void> validate_writeback_base_url(const std::optional<std::string>& base_url,
                                         bool allow_insecure_http);

// The whole write-back configuration as the request carries it: texts as sent, untrimmed; none
// keeps the stored value, a blank text clears it.
struct UpdateJiraWritebackRequest {
  bool enabled = false;
  bool comments = true;
  bool remote_link = true;
  std::optional<std::string> auth_kind;
  std::optional<std::string> account_email;
  std::optional<std::string> credential;
};

// What the server brings to a write-back update: the key credentials are sealed with (null when
// none is set), whether http Jira sites are allowed, and the base URL of the web UI that remote
// links point to (none when no usable one is configured).
struct WritebackServerSettings {
  const crypto::EncryptionKey* key = nullptr;
  bool allow_insecure_http = false;
  std::optional<std::string> ui_base_url;
};

// Writes the `jira_integration_updated` record of a write-back change: "<prefix> '<name>'", and
// as metadata the settings of `integration`, `changed_fields` and its write-back switches, auth
// kind and whether a credential is stored. Neither the credential nor the account e-mail.
Result<void> log_jira_writeback_activity(db::Executor& executor,
                                         const db::ActivityLogRepository& activities,
                                         const ActingUser& actor,
                                         const db::JiraIntegration& integration,
                                         std::string_view prefix,
                                         const std::vector<std::string>& changed_fields);

// Saves the configuration: the integration's row is locked and read, the auth kind, account
// e-mail and credential resolved against it (a new credential sealed for the integration's id,
// which also ends a pause), and, when write-back is to be on, everything it needs checked.
// Switching it off gives up the integration's pending jobs with "write-back disabled". Answers
// the saved row. NotFound with the id when no integration has it; every refusal is InvalidInput
// with its text, the first fault in the request's order winning.
Result<db::JiraIntegration> update_jira_writeback_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const WritebackServerSettings& server,
    const Uuid& id, const UpdateJiraWritebackRequest& request, const ActingUser& actor);

// Ends a pause that Jira's refusal of the credential caused: the paused reason is cleared
// whatever the state, and the change recorded. NotFound with the id when no integration has it.
Result<db::JiraIntegration> resume_jira_writeback_tx(db::Tx& tx,
                                                     const db::ActivityLogRepository& activities,
                                                     const Uuid& id, const ActingUser& actor);

}  // namespace quorvel::logic
