// Flag changes scheduled for a later time: the checks of a new change in the order the create
// endpoint runs them, and the transactions that store, move and cancel a change together with
// its activity record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "database/governance/scheduled_change.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic::judgment {
class JudgmentService;
enum class JudgmentSubjectType;
}  // namespace quorvel::logic::judgment

namespace quorvel::logic {

// A new change as the request carries it; texts untrimmed, as sent.
struct CreateScheduledChangeRequest {
  db::ScheduledChangeAction action = db::ScheduledChangeAction::EnableFeature;
  std::string reason;
  Timestamp scheduled_at;
  std::optional<std::string> stage_id;
  std::optional<std::string> requested_status;
  std::optional<nlohmann::json> payload;  // absent or null: an empty object is stored
  std::optional<std::string> timezone;    // absent or null: "UTC" is stored
};

inline constexpr std::string_view kScheduleReasonLabel = "schedule reason";
inline constexpr std::string_view kScheduledFeatureNotFound = "feature not found";
inline constexpr std::string_view kScheduledStageNotFound = "stage not found for feature";

// The due time after `now` ("scheduledAt must be in the future"; equal is not after), then the
// reason (validate_change_reason under "schedule reason"). Answers the trimmed reason.
Result<std::string> check_schedule_time_and_reason(Timestamp scheduled_at, std::string_view reason,
                                                   Timestamp now);

// The stage id as sent: none when absent, else a UUID ("invalid stage_id").
Result<std::optional<Uuid>> parse_optional_stage_id(const std::optional<std::string>& stage_id);
// "stageId is required for STAGE_CHANGE schedules" without one.
Result<Uuid> require_stage_id(const std::optional<Uuid>& stage_id);
// "requestedStatus is required for STAGE_CHANGE schedules" without one; an empty text passes.
Result<std::string> require_requested_status(const std::optional<std::string>& requested_status);

// What a change names beside its flag, checked in this order: the stage id's syntax (for every
// action), then for a "STAGE_CHANGE" the stage id, the requested status and that status being
// one of the six stage request words ("requestedStatus is not supported"). Other actions keep
// any requested status unchecked.
struct ScheduleTarget {
  std::optional<Uuid> stage_id;
  std::optional<db::RequestedStageStatus> stage_request;  // for a "STAGE_CHANGE" only
};
Result<ScheduleTarget> check_schedule_target(const CreateScheduledChangeRequest& request);

// The environment a change records, once its stage is known to be the flag's: the stage's for
// a "STAGE_CHANGE", none for the other actions. None at all (the outer optional) when the
// stage is not one of the flag's: a change naming another flag's stage would vanish with that
// stage, and one naming no stage would fail in the store.
Result<std::optional<std::optional<Uuid>>> scheduled_stage_environment(
    db::Executor& executor, db::ScheduledChangeAction action, const Uuid& stage_id,
    const Uuid& feature_id);

struct CreatedScheduledChange {
  db::ScheduledFeatureChange change;
  Uuid activity_id;  // of its `scheduled_change_created` record
};

// Stores the change and its `scheduled_change_created` record (on the flag) on `tx`.
Result<CreatedScheduledChange> create_scheduled_change_tx(db::Executor& tx,
                                                          const db::NewScheduledChange& change,
                                                          std::string_view feature_key,
                                                          const ActingUser& actor);

// A move of a waiting change as the request carries it.
struct RescheduleScheduledChangeRequest {
  Timestamp scheduled_at;
  std::optional<std::string> timezone;  // absent or null: the stored one stays
  std::optional<std::string> reason;    // absent or null: the stored one stays; untrimmed
};

// Why a waiting change was not moved or cancelled; nothing was written.
enum class ScheduledChangeRefusal {
  NotEditable,  // moving: no such change, not pending, or neither its creator nor an admin
  NotFound,     // cancelling: no such change
  NotPending,   // cancelling: the change has left "PENDING"
  NotPermitted  // cancelling: neither its creator nor an administrator or Team Admin
};
struct ScheduledChangeRefused {
  ScheduledChangeRefusal refusal = ScheduledChangeRefusal::NotEditable;
  std::optional<Uuid> team_id;  // the change's team, when it was read
};
using ScheduledChangeEdit = std::variant<db::ScheduledFeatureChange, ScheduledChangeRefused>;

inline constexpr std::string_view kScheduledChangeNotEditable =
    "pending scheduled change not found or not editable";
inline constexpr std::string_view kScheduledChangeNotFound = "scheduled change not found";
inline constexpr std::string_view kScheduledChangeNotPending =
    "Only pending scheduled changes can be cancelled";
inline constexpr std::string_view kScheduledChangeCancelRefused =
    "Only creator, system admin, or Team Admin can cancel";

// The new due time after `now`, then a given reason checked as at creation; answers the request
// with the reason trimmed. A reason sent is a new justification: a blank or overlong one would
// replace a checked reason with one that was never checked.
Result<RescheduleScheduledChangeRequest> check_reschedule(RescheduleScheduledChangeRequest request,
                                                          Timestamp now);

// Moves the change on `tx` and writes `scheduled_change_rescheduled` with both times; only its
// creator, an administrator or a Team Admin (is_team_admin) moves a pending change.
Result<ScheduledChangeEdit> reschedule_scheduled_change_tx(
    db::Executor& tx, const Uuid& id, const RescheduleScheduledChangeRequest& request,
    const AuthenticatedUser& caller);

// Cancels the pending change on `tx` ("Cancelled by user") and writes
// `scheduled_change_cancelled`. The status is judged before the caller's right to cancel.
Result<ScheduledChangeEdit> cancel_scheduled_change_tx(db::Executor& tx, const Uuid& id,
                                                       const AuthenticatedUser& caller);

// The flag a change is scheduled for, with its team and key; none when no flag has the id.
Result<std::optional<db::ScheduledChangeFeature>> find_scheduled_change_feature(
    db::Executor& executor, const Uuid& feature_id);

// The flag's scheduled changes as its listing shows them: every status, latest due first.
Result<std::vector<db::ScheduledFeatureChange>> list_scheduled_changes(db::Executor& executor,
                                                                      const Uuid& feature_id);

// Hands a reason to the justification check; nothing without a judgment service (a blank
// reason is passed over there).
void record_scheduled_change_justification(const judgment::JudgmentService* judgments,
                                           const Uuid& team_id,
                                           judgment::JudgmentSubjectType subject_type,
                                           const Uuid& subject_id,
                                           std::optional<std::string> flag_key,
                                           std::string_view reason);

}  // namespace quorvel::logic
