// An authenticated Jira delivery from its body to its stored row: reading the issue, its status
// and the Jira user out of either body form Jira sends (a native webhook's envelope, or the issue
// itself as an Automation rule sends it), the hash that recognises a repeated delivery, the
// status rules' run, the comment that reports the outcome on the issue, and the event log the
// administrators page through.
//
// A delivery that is acted on is stored before the rules run, under a lock on its hash (see
// database/integrations/jira_event.hpp): of identical deliveries arriving together only one runs
// the rules, and a delivery whose outcome could not be written is still found as the earlier
// one when Jira retries it, so its changes are never made twice. Only a failed rule run marks
// the row as failed, which lets the retry run again.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/integrations/jira_event.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/integrations/jira_outbound_job.hpp"
#include "logic/integrations/jira/jira_events.hpp"
#include "logic/integrations/jira/jira_rules.hpp"

namespace quorvel::logic {

// Why a body that is JSON is no Jira delivery.
enum class JiraPayloadError { NotADelivery, BadIssueKey, NoStatus };

// "body is not a Jira webhook or issue", "issue key is missing or invalid", "issue has no
// fields.status.name".
std::string_view jira_payload_error_text(JiraPayloadError error);

// The ignored reason of a delivery that reports no status change.
inline constexpr std::string_view kJiraNoStatusChange = "no status change";

// Reads a delivery. A body with a `webhookEvent` member is a native webhook: its `issue` (which
// must be an object), `user` and `changelog` are read, and only a changelog item on the status
// makes it a status change (its `toString` naming the new status). Otherwise the body is an
// Automation one, either {"issue": {...}, "user": ...} or the issue itself (with `key` and
// `fields`), and must carry `fields.status.name`; it always counts as a status change.
std::expected<JiraInboundEvent, JiraPayloadError> parse_jira_event(const nlohmann::json& body);

// The Jira user of a `user` value: `accountId` is the first non-blank text of `accountId`,
// `key`, `name` (Cloud sends the first, Data Center the others); `displayName` its non-blank
// `displayName`; both trimmed. Anything but an object names nobody.
JiraActor parse_jira_actor(const nlohmann::json& user);

// {"accountId", "displayName"}, in that order, an absent part as null: the stored form.
nlohmann::ordered_json jira_actor_json(const JiraActor& actor);

// A stored actor read back: an object whose `accountId` and `displayName` are each missing,
// null or a string (other members ignored), or an array of exactly those two values in that
// order. None for anything else.
std::optional<JiraActor> read_jira_actor(const nlohmann::json& stored);

// A number as its JSON text, a non-blank string trimmed; none for anything else.
std::optional<std::string> scalar_text(const nlohmann::json& value);

// The lowercase hex SHA-256 of the compact JSON array [issue key, status, the environment values
// sorted by bytes (repeats kept), delivery reference or null]: the same for two deliveries of
// one change however Jira orders the values, different for another changelog id or update time.
std::string delivery_hash(std::string_view issue_key, std::string_view status,
                          std::vector<std::string> environment_values,
                          const std::optional<std::string>& delivery_ref);

// The comment that reports a run on its issue: "Quorvel: Jira status '<status>'", one line per
// result ("<feature> · <environment>: <action> <outcome>", then ": <reason>" when there is a
// reason), then the unknown environment values and the unknown features, each list on one line.
// None when there is nothing to report (no result and nothing unknown).
std::optional<std::vector<std::string>> inbound_comment_lines(
    std::string_view status, const std::vector<RuleResult>& results,
    const std::vector<std::string>& unknown_environments,
    const std::vector<std::string>& unknown_features);

// The comment job of an event: {"lines": [...]} for the issue, unique per event through its
// dedupe key "event:<event id>". None without lines.
std::optional<db::NewJiraOutboundJob> inbound_comment_job(
    const std::optional<std::vector<std::string>>& lines, const Uuid& integration_id,
    const std::string& issue_key, const Uuid& event_id);

// What became of an authenticated delivery.
struct ReceivedJiraEvent {
  // The delivery's own row as stored, or for a duplicate the earlier row it repeats.
  db::JiraEventRow row;
  bool duplicate = false;
  // The rule run failed; the row holds the failure in `error`.
  bool processing_failed = false;
};

class JiraInboundLogic {
 public:
  JiraInboundLogic(std::unique_ptr<db::JiraIntegrationRepository> integrations,
                   std::unique_ptr<db::JiraEventRepository> events,
                   std::unique_ptr<JiraRuleEngine> rules);

  // Handles the body of a delivery the caller has authenticated for `integration`, storing
  // exactly one row unless it repeats a delivery stored in the last 600 seconds whose processing
  // did not fail. A body that is not JSON ("body is not JSON: <reason>") or no Jira delivery is
  // stored with that text as its error, then refused with it (InvalidInput). A delivery without
  // a status change is stored as ignored and not acted on. Service errors of the store come back
  // as they are; nothing is stored when the rules could not be loaded.
  Result<ReceivedJiraEvent> receive(const db::JiraIntegration& integration,
                                    std::string_view body) const;

  // One page of the integration's events, newest first, with their number; offset and limit as
  // the caller bounded them.
  Result<db::JiraEventPage> list_events(const Uuid& integration_id, std::int64_t offset,
                                        std::int64_t limit) const;

 private:
  Result<ReceivedJiraEvent> store_refused(db::NewJiraEvent event, std::string error) const;
  Result<ReceivedJiraEvent> store_as_is(db::NewJiraEvent event) const;

  std::unique_ptr<db::JiraIntegrationRepository> integrations_;
  std::unique_ptr<db::JiraEventRepository> events_;
  std::unique_ptr<JiraRuleEngine> rules_;
};

}  // namespace quorvel::logic
