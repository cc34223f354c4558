// Changes that Jira asks for: one action of a status rule applied to one flag stage in one
// environment. The action becomes a short plan of stage-change requests and approvals, which run
// through the ordinary feature and approval services, so that every policy, dependency check,
// activity record and notification of a change made in the web UI applies to it as well. This
// service never writes a stage row itself.
//
// Each service it calls commits on its own: the steps of one plan are not atomic together, and a
// plan that stops half way says so in its refusal ("... (stage now ...)").
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/pool.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/flags/feature.hpp"
#include "logic/governance/approval.hpp"

namespace quorvel::logic {

// What a status rule does to the stages it reaches; stored as the lower-case word in the rule's
// `action` column.
enum class JiraRuleAction { Request = 0, Approve = 1, Deploy = 2, Rollback = 3 };

std::string_view jira_rule_action_text(JiraRuleAction action);  // "request", "approve", ...
// Only the four stored words, exactly; anything else is none.
std::optional<JiraRuleAction> parse_jira_rule_action(std::string_view text);

// Who acted on the other system's side.
struct ExternalActor {
  std::string system;  // "jira" for Jira deliveries
  std::optional<std::string> account_id;
  std::optional<std::string> display_name;
  bool operator==(const ExternalActor&) const = default;
};

// {"system", "account_id", "display_name"}, an absent value as null.
nlohmann::json to_json(const ExternalActor& actor);

// The name every record made on the actor's behalf carries: "Jira" for the system "jira" in any
// letter case (another system's name as it is), then " (<display name>)" when the display name
// is known.
std::string external_actor_name(const ExternalActor& actor);

// One rule, flag and environment of a delivery, as the inbound handler sees them.
struct JiraChangeContext {
  std::string issue_key;
  std::string jira_status;  // the status name the issue moved into
  std::string reason;       // the change reason the requests carry
  ExternalActor actor;
  // The integration's shadow user: every change is requested and recorded in its name.
  Uuid actor_user_id;
  // Whether the integration lists the environment among those that take Jira's word as approval.
  bool environment_trusted = false;
};

namespace external_change {

// At least one change was made. Both statuses upper-cased: `from` before the first step, `to`
// read back after the last; the request id is the last one a step reported.
struct Applied {
  std::string from;
  std::string to;
  std::optional<Uuid> approval_request_id;
  bool operator==(const Applied&) const = default;
};

// Nothing to do; the current status, upper-cased.
struct NoOp {
  std::string status;
  bool operator==(const NoOp&) const = default;
};

// Not carried out, or not completely (then the reason ends with the stage's status).
struct Refused {
  std::string reason;
  bool operator==(const Refused&) const = default;
};

}  // namespace external_change

using ExternalChangeOutcome =
    std::variant<external_change::Applied, external_change::NoOp, external_change::Refused>;

class ExternalChangeLogic {
 public:
  // `activities` records refusals by a freeze window; `updates` publishes the changed flag.
  ExternalChangeLogic(std::shared_ptr<db::Pool> pool, std::unique_ptr<FeatureLogic> features,
                      std::unique_ptr<ApprovalLogic> approvals,
                      std::unique_ptr<db::FeatureRepository> feature_repository,
                      db::ActivityLogRepository activities, FeatureUpdates::Sender updates);

  // Applies the action to the flag's stage in the environment. The plan follows from the action,
  // the stage's status and whether the environment trusts Jira; a plan with steps first meets
  // the freeze windows (a covering window is recorded as `freeze_blocked` and refuses the whole
  // plan). A step refused by the services it calls ends the plan with a refusal; a database
  // failure of a step, and a failure of the reads around the steps, is returned as the error.
  // Once a step has completed the flag is published, whatever follows.
  Result<ExternalChangeOutcome> apply_jira_status_change(const Uuid& feature_id,
                                                         const Uuid& environment_id,
                                                         JiraRuleAction action,
                                                         const JiraChangeContext& context) const;

  // A copy over copies of every collaborator, sharing the pool and the channel.
  std::unique_ptr<ExternalChangeLogic> clone_box() const;

 private:
  std::shared_ptr<db::Pool> pool_;
  std::unique_ptr<FeatureLogic> features_;
  std::unique_ptr<ApprovalLogic> approvals_;
  std::unique_ptr<db::FeatureRepository> feature_repository_;
  db::ActivityLogRepository activities_;
  FeatureUpdates::Sender updates_;
};

}  // namespace quorvel::logic
