// The feature service: the one interface through which the REST handlers, the background loops
// and other services read and change flags. It is a thin layer over the feature store: it
// parses identifier texts, turns filter words into the store's words and converts every stored
// flag into the answer model. Its reads write no activity, no version and no broadcast.
//
// One instance is built at start-up; the services and loops that need their own hold copies
// made with rebind(). Nothing in an instance changes after construction, so one instance
// serves every thread at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/dependency_impact.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/identity/user.hpp"
#include "database/pool.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/flags/feature_list.hpp"
#include "logic/flags/feature_request.hpp"
#include "logic/flags/feature_response.hpp"
#include "logic/flags/flag_staleness.hpp"
#include "logic/flags/stage_approvals.hpp"
#include "logic/flags/stage_change.hpp"
#include "logic/identity/user.hpp"
#include "logic/judgment/judgment_service.hpp"
#include "logic/targeting/context_response.hpp"
#include "logic/targeting/environment.hpp"
#include "logic/targeting/stage_criteria.hpp"

namespace quorvel::logic {

// The person on whose behalf a flag changes: activity records and version rows name them.
struct FeatureActor {
  std::string name;  // exactly as the caller gives it
  Uuid id;
};

// One page of flags and the number of all flags that match, whatever the paging.
struct FeaturePageResponse {
  std::vector<FeatureResponse> features;
  std::int64_t total = 0;
};

// The search screen's filters; each absent one adds no condition.
struct FeatureSearchFilters {
  std::optional<db::LifecycleStage> lifecycle_stage;
  std::optional<db::FeatureType> feature_type;
  std::optional<bool> stale;
  std::optional<bool> expired;
  std::optional<std::string> owner;
  std::optional<std::string> tag;
  std::optional<std::string> dependency_status;
  std::optional<std::string> approval_status;
  std::optional<db::FlagKindFilter> flag_kind;
};

// The filters of the team listings, one field per listing argument.
struct FeatureListFilters {
  std::optional<std::string> name;
  std::optional<db::FeatureType> feature_type;
  std::optional<db::LifecycleStage> lifecycle_stage;
  std::optional<bool> stale;
  bool include_archived = false;
  std::optional<std::string> owner;
  std::optional<bool> expired;
  std::optional<std::string> tag;
  std::optional<std::string> dependency_status;
  std::optional<std::string> approval_status;
};

// The extra filters of the paged listing.
struct FeaturePageFilters {
  std::optional<db::FlagKindFilter> flag_kind;
  std::optional<std::string> external_key;
  std::optional<bool> code_refs;
};

struct RolloutMetricsResponse {
  double average_time_in_pipeline = 0;
  double approval_rate = 0;
  std::int32_t features_deployed_this_week = 0;
  std::int32_t features_deployed_last_week = 0;
  double deployment_change = 0;
  std::string bottleneck_stage;
  double bottleneck_duration = 0;
  std::int32_t total_pending_approvals = 0;
  bool operator==(const RolloutMetricsResponse&) const = default;
};

nlohmann::ordered_json to_json(const RolloutMetricsResponse& metrics);

// The dashboard figures from the store's counts: the approval rate and the week-on-week change
// in percent, "None" and 0 when no deployment request waits.
RolloutMetricsResponse rollout_metrics_response(const db::RolloutMetrics& metrics);

// The stored flag as the service answers it: ids as text, the lifecycle word read leniently,
// the stale reasons of now; no pending request, relationships, stages or variants.
FeatureResponse feature_row_to_response(const db::Feature& feature);

class FeatureLogic {
 public:
  // `notify` may be empty: then nothing is announced. `judgments` is absent without an AI
  // client: then no reason is judged. `updates` carries the changed flags to the update streams
  // and the cluster peers.
  FeatureLogic(std::unique_ptr<db::FeatureRepository> features,
               std::unique_ptr<EnvironmentLogic> environments, db::ActivityLogRepository activities,
               db::UserRepository users, std::unique_ptr<StageApprovals> approvals,
               NotificationSender notify,
               std::shared_ptr<const judgment::JudgmentService> judgments,
               logic::FeatureUpdates::Sender updates, std::shared_ptr<db::Pool> pool);

  // --- Reads ---------------------------------------------------------------------------------
  //
  // Team ids that are not UUIDs are refused with the UUID parser's own sentence, the optional
  // team ids of the dashboard reads with "Invalid UUID format" (absent: every team), the flag id
  // of get_feature with "Invalid ID"; nothing is read then.

  Result<FeatureResponse> get_feature(std::string_view id) const;
  // Archived flags included.
  Result<std::vector<FeatureResponse>> list_team_features(
      std::string_view team_id, std::optional<std::string> name,
      std::optional<db::FeatureType> feature_type) const;
  // The key compared ignoring case.
  Result<std::vector<FeatureResponse>> find_features_by_key(std::string_view team_id,
                                                            std::string_view key) const;
  Result<std::vector<FeatureResponse>> list_team_features_filtered(
      std::string_view team_id, FeatureListFilters filters) const;
  // Pages count from 1; archived flags included.
  Result<FeaturePageResponse> list_team_features_by_page(
      std::string_view team_id, std::optional<std::string> name,
      std::optional<db::FeatureType> feature_type, std::uint32_t page,
      std::uint32_t per_page) const;
  Result<FeaturePageResponse> list_team_features_with_offset(
      std::string_view team_id, std::optional<std::string> name,
      std::optional<db::FeatureType> feature_type, std::uint64_t offset, std::uint64_t limit) const;
  Result<FeaturePageResponse> list_team_features_filtered_page(std::string_view team_id,
                                                               FeatureListFilters filters,
                                                               FeaturePageFilters page_filters,
                                                               std::uint64_t offset,
                                                               std::uint64_t limit) const;
  // The most evaluated flags of the last 30 days first; archived ones only when the lifecycle
  // filter asks for them.
  Result<FeaturePageResponse> search_team_features_page(std::string_view team_id,
                                                        const FeatureSearchFilters& filters,
                                                        std::uint64_t limit) const;
  // The tags of the team's flags that are not archived, the most used first (ties by text),
  // leaving out `excluded` (exact comparison); at most `limit`.
  Result<std::vector<std::string>> list_popular_tags(const Uuid& team_id,
                                                     const std::vector<std::string>& excluded,
                                                     std::int64_t limit) const;
  // The owners of the same flags, trimmed, the most frequent first; at most `limit`.
  Result<std::vector<std::string>> list_popular_owners(const Uuid& team_id,
                                                       std::int64_t limit) const;
  Result<std::int64_t> count_features(std::optional<std::string_view> team_id) const;
  // Flags created per team and day, week or month ("day", "week", "month"; any other word is
  // refused before a statement is built), with each team's running total.
  Result<std::vector<db::FeatureGrowthRow>> feature_growth_series(
      Timestamp from, Timestamp to, std::string_view interval,
      const std::optional<Uuid>& team_id) const;
  Result<RolloutMetricsResponse> rollout_metrics(std::optional<std::string_view> team_id) const;
  // Without both page values every matching flag comes back.
  Result<FeaturePageResponse> list_pending_approval_features(
      std::optional<std::string_view> team_id, std::optional<std::uint32_t> page,
      std::optional<std::uint32_t> per_page) const;
  Result<FeaturePageResponse> list_pending_approval_features_paged(
      std::optional<std::string_view> team_id, std::uint64_t offset, std::uint64_t limit) const;
  Result<FeaturePageResponse> list_active_kill_switches(
      std::optional<std::string_view> team_id, std::optional<std::uint32_t> page,
      std::optional<std::uint32_t> per_page) const;
  Result<FeaturePageResponse> list_active_kill_switches_paged(
      std::optional<std::string_view> team_id, std::uint64_t offset, std::uint64_t limit) const;

  // --- Flag create, update and delete -------------------------------------------------------
  //
  // Ids that are not UUIDs (team, flag, stage, environment, dependency) are refused with
  // "Invalid UUID format", and stage relationships that do not form a tree with "Stage
  // relationships must form a tree", before anything is written. Optional texts are trimmed
  // (blank ones count as absent on create and as null on update), tags trimmed, lower-cased
  // with the full Unicode mapping, sorted and each kept once. These operations run neither the
  // dependency-graph checks nor key, description or variant checks: callers that need them run
  // them first. A failed activity write is logged and does not fail create or update.

  // Answers the new flag's id; its activity follows the store's commit, then the notification.
  Result<std::string> create_feature(std::string_view team_id, CreateFeatureRequest request,
                                     const std::optional<FeatureActor>& actor) const;
  // Answers the flag as stored after the change and announces it (after a removal of the old
  // key when the key changed).
  Result<FeatureResponse> update_feature(std::string_view id, UpdateFeatureInput input,
                                         const std::optional<FeatureActor>& actor) const;
  // The deletion and its activity land together, or neither; after the commit the removal of
  // the flag's key is announced.
  Result<void> delete_feature(std::string_view id, const std::optional<FeatureActor>& actor) const;

  // --- Delete blockers and dependency impact -------------------------------------------------
  //
  // What a delete or a change of a flag would meet, read without a transaction or a lock, so the
  // answer is a view of one moment. None for an id of no flag.

  // On one pooled connection: the flag's key and team, then every fact that blocks its deletion.
  Result<std::optional<db::DeleteBlockerFacts>> delete_blocker_facts(const Uuid& id) const;
  // The flag's key and team; the two reads below then take the team's whole graph.
  Result<std::optional<db::DependencyImpactSubject>> dependency_impact_subject(
      const Uuid& id) const;
  Result<std::vector<db::DependencyImpactFlag>> dependency_impact_flags(const Uuid& team_id) const;
  Result<std::vector<db::FeatureDependency>> dependency_impact_edges(const Uuid& team_id) const;

  // --- Stage change requests -----------------------------------------------------------------
  //
  // Moves one stage of a flag towards deployment or rollback. A deployment (requested or
  // direct) must find every flag the flag depends on served and deployed in the stage's
  // environment. The stage's row stays locked from the transition check to the commit, so that
  // of two requests on one stage the second is judged against the status the first wrote. A
  // request status goes to the approval engine on the same transaction; when no approval policy
  // applies it is approved at once. A rejection is refused (StageApprovalPending) while an
  // approval request waits on the stage. The status, its activity record and any approval
  // request land together; after the commit the flag is published and the change announced.
  // Answers the flag: as read before the change when an approval request was created, else as
  // read after the commit (a failure of that read is returned although the change is stored).
  // Refusals: "Invalid UUID format", NotFound (stage id), the rollout check's, "Unknown current
  // status: ..." and "Invalid transition: ... -> ..." (InvalidInput).
  Result<FeatureResponse> request_stage_change(std::string_view stage_id,
                                               StageChangeRequest request, const Uuid& requester_id,
                                               const StageChangeOptions& options) const;

  // --- Stage targeting ---------------------------------------------------------------------
  //
  // The contexts and criteria of one stage. Every id is parsed before anything is read or
  // written ("Invalid UUID format"); the store's failures pass through unchanged. A replacement
  // writes no activity and no version (its callers do), and announces the stage's flag on the
  // update channel once it is committed.

  // By key, each context's entries by value; empty for a stage without contexts or an id of no
  // stage.
  Result<std::vector<ContextResponse>> get_stage_contexts(std::string_view stage_id) const;
  // An empty list unlinks every context; the same id twice is RecordAlreadyExists.
  Result<std::vector<ContextResponse>> set_stage_contexts(
      std::string_view stage_id, const std::vector<std::string>& context_ids) const;
  // By priority, then id.
  Result<std::vector<StageCriterionResponse>> get_stage_criteria(std::string_view stage_id) const;
  // Stores the criteria only (new ids): the requests' rule groups and allocations are not
  // written, so the criteria come back without them.
  Result<std::vector<StageCriterionResponse>> set_stage_criteria(
      std::string_view stage_id, const std::vector<CreateStageCriterionRequest>& criteria) const;
  // None for an id of no stage.
  Result<std::optional<Uuid>> get_stage_feature_id(std::string_view stage_id) const;

  // --- Version history and lookup by key -------------------------------------------------------
  //
  // Plain reads on the pool; the handlers decide access first.

  // Newest first, with the number of all the flag's versions; an id of no flag has none.
  Result<db::FeatureVersionPage> list_feature_versions(const Uuid& feature_id, std::int64_t offset,
                                                       std::int64_t limit) const;
  // NotFound carrying the version id when the flag has no such version.
  Result<db::FeatureVersionRow> get_feature_version(const Uuid& feature_id,
                                                    const Uuid& version_id) const;
  // The page's version numbers and the number of all; then its rows, a few at a time
  // (FeatureVersionPageWriter).
  Result<db::FeatureVersionWindow> list_feature_version_window(const Uuid& feature_id,
                                                               std::int64_t offset,
                                                               std::int64_t limit) const;
  Result<std::vector<db::StoredFeatureVersion>> read_stored_feature_versions(
      const Uuid& feature_id, std::int32_t newest, std::int32_t oldest) const;
  // The key compared exactly, letter case included; none when the team has no such flag.
  Result<std::optional<FeatureResponse>> get_feature_by_key(const Uuid& team_id,
                                                            std::string_view key) const;
  // Announces a committed change of the flag's configuration on the update channel, as it now
  // stands. A flag that cannot be read any more is logged and not announced; nobody listening
  // is no failure either.
  void broadcast_changed_feature(const Uuid& feature_id) const;

  // --- Kill switches and emergency overrides -----------------------------------------------------
  //
  // Each change makes its row change, activity record and version row (source "kill_switch")
  // in one transaction; only after the commit does it publish the flag on the update channel
  // and hand its notification over. A failure leaves nothing and announces nothing. Flag ids
  // that are not UUIDs are refused with "Invalid UUID format" before anything is read.

  // Engages the kill switch now, or with `rollback_in_minutes` of at least 1 schedules it that
  // far ahead (an engaged flag stays engaged); overwrites the override record. Notifies
  // "kill_switch_activated".
  Result<FeatureResponse> activate_kill_switch(std::string_view feature_id,
                                               std::optional<std::int32_t> rollback_in_minutes,
                                               std::string_view reason,
                                               std::optional<Timestamp> expires_at,
                                               const std::optional<FeatureActor>& actor) const;
  // Serves the flag again and clears the schedule and the override. No notification.
  Result<FeatureResponse> deactivate_kill_switch(std::string_view feature_id,
                                                 std::string_view reason,
                                                 const std::optional<FeatureActor>& actor) const;
  // For the rollback loop: flags of every team whose scheduled kill switch is due, earliest
  // first, and those whose override has expired while they are still forced, earliest expiry
  // first. Firing due kill switches before ending expired overrides restores, within one pass,
  // a flag whose due time and expiry have both passed.
  Result<std::vector<FeatureResponse>> list_due_kill_switch_rollbacks() const;
  Result<std::vector<FeatureResponse>> list_expired_emergency_overrides() const;
  // Engages a due scheduled kill switch, keeping the override record. None when the flag is no
  // longer due (fired by another pass or process, released or rescheduled meanwhile): then
  // nothing is written, published or notified. The change is published here; the loop must not
  // publish it again.
  Result<std::optional<FeatureResponse>> execute_scheduled_kill_switch(
      std::string_view feature_id, const std::optional<FeatureActor>& actor) const;
  // Serves a flag whose override has expired again and empties the override record; the
  // records name the actor "System". None, with nothing written or sent, when the override is
  // no longer expired or no longer forces the flag. Published here, like the firing.
  Result<std::optional<FeatureResponse>> expire_emergency_override(
      std::string_view feature_id) const;

  // --- What the flag handlers answer and announce ------------------------------------------
  //
  // The pieces of a whole flag answer beyond the flag row, and the announcements a handler
  // that committed its own transaction makes. Announcing never fails its caller.

  // In no defined order.
  Result<std::vector<db::FeatureStageRow>> list_feature_stages(const Uuid& feature_id) const;
  // By creation time.
  Result<std::vector<db::FeatureVariantRow>> list_feature_variants(const Uuid& feature_id) const;
  const EnvironmentLogic& environment_service() const { return *environments_; }
  // The flag as it now stands, read again; a flag gone meanwhile is not announced, silently.
  void publish_feature(const Uuid& feature_id) const;
  // `key` no longer names a flag of the team.
  void publish_feature_removal(const Uuid& team_id, std::string_view key) const;

  // The user's display name, for notifications about their changes.
  const db::UserRepository& user_repository() const { return users_; }
  const db::ActivityLogRepository& activity_log() const { return activities_; }
  const std::shared_ptr<db::Pool>& pool() const { return pool_; }

  // A copy with copies of the repositories and services that shares the judgment service, the
  // sender's channel and the pool.
  std::unique_ptr<FeatureLogic> rebind() const;

  // --- Flag list pages (the team's flag list, the cross-team overviews' stages) ---------------
  //
  // Offsets and limits arrive normalised (offset at least 0, limit 1 to 200).

  // One page of the team's flags in key order and the number of all that pass the filters,
  // with the page's code-reference counts. Tags and the approval status are compared without
  // regard to letter case; names and owners match their text literally. One statement for the
  // page (two when it is empty), one for its dependency edges, one for the counts.
  Result<FeatureListPage> list_features_page(const Uuid& team_id, FeatureListFilters filters,
                                             FeaturePageFilters page_filters, std::int64_t offset,
                                             std::int64_t limit) const;
  // Every stage of the flags with its environment, in one statement. A stage whose environment
  // is gone has no entry in `environments`.
  Result<StagesOfFeatures> load_stages_of_features(std::span<const Uuid> feature_ids) const;

  // --- Classification (the flag-kind judgment) -----------------------------------------------

  // The team's flags still without a kind that may be classified, by creation time then id,
  // after the cursor; without dependency edges.
  Result<std::vector<db::Feature>> list_unclassified_features(
      const Uuid& team_id, const std::optional<db::UnclassifiedCursor>& after,
      std::int64_t limit) const;

 private:
  std::unique_ptr<db::FeatureRepository> features_;
  std::unique_ptr<EnvironmentLogic> environments_;
  db::ActivityLogRepository activities_;
  db::UserRepository users_;
  std::unique_ptr<StageApprovals> approvals_;
  NotificationSender notify_;
  std::shared_ptr<const judgment::JudgmentService> judgments_;  // absent without an AI client
  logic::FeatureUpdates::Sender updates_;
  std::shared_ptr<db::Pool> pool_;
};

// The name under which a notification presents whoever made a change: the given name trimmed,
// else the user's first and last names, else their user name; absent when none is known (a
// failed user read counts as no user).
std::optional<std::string> resolve_actor_display_name(const std::optional<std::string>& name,
                                                      const std::optional<Uuid>& user_id,
                                                      const FeatureLogic& service);

// Which stage write a stage change makes: a request marks who asked and when and clears any
// earlier approval; an approval marks who decided (none for the nil id) and when.
enum class StageStatusWrite { Requested, Approved };

// The stage's status (and `enabled`, which follows DEPLOYED and ROLLBACKED) and the change's
// activity record, written on the caller's transaction; answers the stored activity's id. A
// stage that no row holds is NotFound carrying its id, and the caller's transaction must then
// be dropped.
Result<Uuid> record_stage_change_in(db::Tx& tx, const db::ActivityLogRepository& activities,
                                    StageStatusWrite write, std::string_view status,
                                    const Uuid& stage_id, const Uuid& requester_id,
                                    db::NewActivity activity);
// The same in a transaction of its own: both land, or neither.
Result<Uuid> record_stage_change(const FeatureLogic& service, StageStatusWrite write,
                                 std::string_view status, const Uuid& stage_id,
                                 const Uuid& requester_id, db::NewActivity activity);

}  // namespace quorvel::logic
