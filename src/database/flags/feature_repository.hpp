// The feature store: the only code that reads and writes the flag tables (flags, their stages,
// criteria, contexts, variants and dependencies).
//
// Two ways in. `FeatureRepository` runs on the pool: a read borrows a connection per statement,
// and the writes that must land together open, commit or roll back a transaction of their
// own. The free operations below the class run on a transaction (or connection) the caller
// owns and never commit or roll back, so that a handler can make a whole change, its version
// row and its activity record land in one transaction; after a failure the caller drops the
// transaction, which rolls it back.
//
// Conventions of every operation: lookups by id answer NotFound carrying the id, lookups by key
// answer an empty optional, list reads answer an empty or shorter list (an empty id list
// without a statement), and database failures pass through map_database_error, which logs them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <pqxx/result>

#include "core/clock.hpp"
#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/flags/feature_analytics_records.hpp"
#include "database/flags/feature_kill_switch.hpp"
#include "database/flags/feature_listing.hpp"
#include "database/flags/feature_records.hpp"
#include "database/flags/feature_versions.hpp"
#include "database/pool.hpp"
#include "database/query_builder.hpp"
#include "database/targeting/context_records.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {

using StagesByFeature = std::unordered_map<Uuid, std::vector<FeatureStageRow>>;
using VariantsByFeature = std::unordered_map<Uuid, std::vector<FeatureVariantRow>>;
// A stage has an entry only when it has criteria; each list by priority, then id.
using CriteriaByStage = std::unordered_map<Uuid, std::vector<StageCriterionRecord>>;

class FeatureRepository {
 public:
  explicit FeatureRepository(std::shared_ptr<Pool> pool,
                             std::shared_ptr<const Clock> clock = system_clock());

  // --- Flag lookups ---------------------------------------------------------------------------

  // With its dependency edges; NotFound carrying the id when there is no such flag.
  Result<Feature> get_feature(const Uuid& id) const;
  // The team's flag with exactly this key (case-sensitive); none when there is none.
  Result<std::optional<Feature>> get_feature_by_key(const Uuid& team_id,
                                                    std::string_view key) const;
  // The team's flags whose key is one of `keys`, in no defined order.
  Result<std::vector<Feature>> list_features_by_keys(const Uuid& team_id,
                                                     const std::vector<std::string>& keys) const;
  // The flags with these ids whatever their team (callers serving one team check it), in no
  // defined order.
  Result<std::vector<Feature>> list_features_by_ids(std::span<const Uuid> ids) const;
  // The team's flags whose key equals `key` ignoring case, ordered by key.
  Result<std::vector<Feature>> find_features_by_key_ignoring_case(const Uuid& team_id,
                                                                  std::string_view key) const;

  // A copy over the same pool.
  std::unique_ptr<FeatureRepository> clone_boxed() const;
  // Where the kill switch's timed changes take "now" from; changes made for the same flags
  // elsewhere read the same clock, so that what a listing finds due is due for them too.
  const Clock& clock() const { return *clock_; }

  // --- Stages ---------------------------------------------------------------------------------

  // In no defined order; empty when the flag has none or does not exist.
  Result<std::vector<FeatureStageRow>> list_feature_stages(const Uuid& feature_id) const;
  Result<std::optional<FeatureStageRow>> get_stage(const Uuid& stage_id) const;
  // One statement for all flags; an entry only for flags that have stages.
  Result<StagesByFeature> list_stages_of_features(std::span<const Uuid> feature_ids) const;
  Result<std::optional<Uuid>> get_stage_feature_id(const Uuid& stage_id) const;

  // Status writes record a move decided elsewhere; they check no transition. `enabled` follows
  // the status: DEPLOYED serves the flag, NOT_DEPLOYED and ROLLBACKED do not, every other word
  // keeps it. Each is one UPDATE and answers whether exactly one stage changed.
  //
  // Sets the request columns and clears the approval columns.
  Result<bool> mark_stage_requested(const Uuid& stage_id, std::string_view status,
                                    const Uuid& requested_user, Timestamp requested_time) const;
  // Sets the approval columns to the deciding user (NULL for the nil id) and the current time;
  // keeps the request columns.
  Result<bool> mark_stage_approved(const Uuid& stage_id, std::string_view status,
                                   const Uuid& approved_user) const;
  // Clears the request and approval columns.
  Result<bool> reset_stage_status(const Uuid& stage_id, std::string_view status) const;

  // --- Variants -------------------------------------------------------------------------------

  // Oldest first; empty when the flag has none or does not exist.
  Result<std::vector<FeatureVariantRow>> list_feature_variants(const Uuid& feature_id) const;
  // One statement for all flags; an entry only for flags that have variants, each oldest first.
  Result<VariantsByFeature> list_variants_of_features(std::span<const Uuid> feature_ids) const;

  // --- Creation -------------------------------------------------------------------------------

  // In a transaction of its own; answers the new flag's id. A key that another flag of the
  // team holds in any letter case answers RecordAlreadyExists "Feature with key '<key>' already
  // exists".
  Result<Uuid> create_feature(NewFeature feature) const;

  // --- Stage targeting criteria ---------------------------------------------------------------

  // NotFound when the stage does not exist.
  Result<std::vector<StageCriterionRecord>> get_criteria_of_stage(const Uuid& stage_id) const;
  // Replaces the stage's criterion rows in a transaction of its own and answers them as they
  // then stand (new ids, no allocations or rule groups yet).
  Result<std::vector<StageCriterionRecord>> set_stage_criteria(
      const Uuid& stage_id, std::vector<NewStageCriterion> criteria) const;
  // The criteria of those of the stages that belong to flags of the team; IN conditions naming
  // one of the team's contexts hold its values.
  Result<CriteriaByStage> get_stage_criteria(const Uuid& team_id,
                                             std::span<const Uuid> stage_ids) const;

  // --- Stage contexts -------------------------------------------------------------------------

  // Ordered by key, each with its entries by value; empty for a stage without links or an id
  // of no stage.
  Result<std::vector<ContextRow>> get_stage_contexts(const Uuid& stage_id) const;
  // Replaces the stage's links in a transaction of its own and answers its contexts as
  // get_stage_contexts does. Contexts of another team (or of no team) answer InvalidInput.
  Result<std::vector<ContextRow>> set_stage_contexts(const Uuid& stage_id,
                                                     std::vector<Uuid> context_ids) const;
  // The flags with a stage linked to the context, each once, in no defined order.
  Result<std::vector<Uuid>> list_features_using_context(const Uuid& context_id) const;

  // --- Deletion -------------------------------------------------------------------------------

  // In a transaction of its own; NotFound when no flag has the id (also when it went away
  // concurrently). Whether the flag may go is the callers' decision (load_delete_blockers).
  Result<void> delete_feature(const Uuid& id) const;

  // --- Update ---------------------------------------------------------------------------------

  // In a transaction of its own (see update_feature_in_transaction); answers the flag as read
  // after the commit.
  Result<Feature> update_feature(FeatureChanges changes) const;

  // --- Version history ------------------------------------------------------------------------

  // At most `limit` versions, newest first, after skipping `offset`, and the number of all the
  // flag's versions (two statements, so a version recorded in between can make them disagree).
  Result<FeatureVersionPage> list_feature_versions(const Uuid& feature_id, std::int64_t offset,
                                                   std::int64_t limit) const;
  // NotFound with the version id when the flag has no such version.
  Result<FeatureVersionRow> get_feature_version(const Uuid& feature_id,
                                                const Uuid& version_id) const;
  // The numbers of the versions of that page, and the number of all (the history page reads
  // its rows a few at a time, by read_stored_feature_versions).
  Result<FeatureVersionWindow> list_feature_version_window(const Uuid& feature_id,
                                                           std::int64_t offset,
                                                           std::int64_t limit) const;
  // The versions numbered from `newest` down to `oldest`, newest first, snapshots as text.
  Result<std::vector<StoredFeatureVersion>> read_stored_feature_versions(
      const Uuid& feature_id, std::int32_t newest, std::int32_t oldest) const;

  // --- Kill switch and emergency override -----------------------------------------------------

  // Each change answers the flag as read after it; NotFound for an id of no flag.
  Result<Feature> set_kill_switch_state(const Uuid& feature_id,
                                        const KillSwitchRequest& request) const;
  Result<Feature> clear_kill_switch(const Uuid& feature_id) const;
  // Flags of every team whose scheduled kill switch is due (scheduled no later than now and
  // not yet on), earliest first.
  Result<std::vector<Feature>> list_due_kill_switch_rollbacks() const;
  // Flags of every team whose override has expired while the flag is still forced (switched
  // off, kill switch on, or one still scheduled), earliest expiry first.
  Result<std::vector<Feature>> list_expired_emergency_overrides() const;
  // Switches a due kill switch on. None when the flag is no longer due (already on, schedule
  // cleared or moved, perhaps by another server process): nothing changed.
  Result<std::optional<Feature>> activate_scheduled_kill_switch(const Uuid& feature_id) const;
  // Ends an expired override (served again, override record emptied). None when the override
  // is no longer expired and forcing: nothing changed.
  Result<std::optional<Feature>> restore_expired_override(const Uuid& feature_id) const;

  // --- Listing --------------------------------------------------------------------------------

  // Each listing answers flags with their dependency edges. Page answers carry the number of
  // all matching flags whatever the paging; a zero or negative limit sends only the count. A
  // negative offset or a page number below 1 is refused with InvalidInput.
  //
  // Archived flags included, ordered by key.
  Result<std::vector<Feature>> list_team_features(const Uuid& team_id,
                                                  std::optional<std::string> search,
                                                  std::optional<FeatureType> feature_type) const;
  // Ordered by key; `flag_kind`, `external_key` and `code_refs` are not used here.
  Result<std::vector<Feature>> list_team_features_filtered(const Uuid& team_id,
                                                           FeatureFilter filter) const;
  // Archived flags included, ordered by key; pages count from 1.
  Result<FeaturePage> list_team_features_by_page(const Uuid& team_id,
                                                 std::optional<std::string> search,
                                                 std::optional<FeatureType> feature_type,
                                                 std::int32_t page, std::int32_t page_size) const;
  Result<FeaturePage> list_team_features_with_offset(const Uuid& team_id,
                                                     std::optional<std::string> search,
                                                     std::optional<FeatureType> feature_type,
                                                     std::int64_t offset, std::int64_t limit) const;
  Result<FeaturePage> list_team_features_filtered_page(const Uuid& team_id, FeatureFilter filter,
                                                       std::int64_t offset,
                                                       std::int64_t limit) const;
  // The first page ordered by evaluations in the last 30 days, most first, then key; `search`
  // and `include_archived` are not used (archived flags only when the lifecycle asks for them).
  Result<FeaturePage> search_team_features_page(const Uuid& team_id, FeatureFilter filter,
                                                std::int64_t limit) const;

  // --- Analytics ------------------------------------------------------------------------------

  // Flags created per bucket ("day", "week" or "month", in UTC) and team inside the window
  // (both ends included), with each team's running total; buckets without a flag are missing.
  // Another interval word is a DatabaseError before anything is sent. No team: all teams.
  Result<std::vector<FeatureGrowthRow>> feature_growth_series(
      Timestamp start, Timestamp end, std::string_view interval,
      const std::optional<Uuid>& team_id) const;
  // Every flag counts, archived ones included.
  Result<std::int64_t> count_features(const std::optional<Uuid>& team_id) const;
  Result<RolloutMetrics> rollout_metrics(const std::optional<Uuid>& team_id) const;
  // Flags with a stage whose deployment or rollback waits for approval, each once, in id
  // order. Without both page number and size the whole list comes back.
  Result<FeaturePage> list_pending_approval_features(const std::optional<Uuid>& team_id,
                                                     std::optional<std::int32_t> page,
                                                     std::optional<std::int32_t> page_size) const;
  Result<FeaturePage> list_pending_approval_features_paged(const std::optional<Uuid>& team_id,
                                                           std::int64_t offset,
                                                           std::int64_t limit) const;
  // Flags whose kill switch is on, in id order; paged as above.
  Result<FeaturePage> list_active_kill_switches(const std::optional<Uuid>& team_id,
                                                std::optional<std::int32_t> page,
                                                std::optional<std::int32_t> page_size) const;
  Result<FeaturePage> list_active_kill_switches_paged(const std::optional<Uuid>& team_id,
                                                      std::int64_t offset,
                                                      std::int64_t limit) const;

  // --- Classification -------------------------------------------------------------------------

  // The team's flags without a kind that may be classified (not archived, kind not left empty
  // by a user), by creation time then id, starting after the cursor; without dependency edges.
  Result<std::vector<Feature>> list_unclassified_features(
      const Uuid& team_id, const std::optional<UnclassifiedCursor>& after,
      std::int64_t limit) const;
  // Stores the judgment's kind unless a user chose the kind; true when the row changed.
  Result<bool> set_ai_flag_kind(const Uuid& feature_id, FlagKind kind, float confidence) const;
  // Tags of the team's non-archived flags, most used first (ties by text), leaving out
  // `excluded` (exact comparison).
  Result<std::vector<std::string>> list_popular_tags(const Uuid& team_id,
                                                     const std::vector<std::string>& excluded,
                                                     std::int64_t limit) const;
  // Owner names of the team's non-archived flags, trimmed of spaces, most frequent first.
  Result<std::vector<std::string>> list_popular_owners(const Uuid& team_id,
                                                       std::int64_t limit) const;

 private:
  std::shared_ptr<Pool> pool_;
  // Where "now" comes from for the kill switch's timed changes.
  std::shared_ptr<const Clock> clock_;
};

// --- Flag lookups (caller's transaction) ------------------------------------------------------

// The flag and its edges read through the caller's transaction (its own uncommitted changes
// included), without locking; NotFound carrying the id when absent.
Result<Feature> fetch_features_with_dependencies(Executor& tx, const Uuid& id);

// Every flag's `dependencies` replaced by its edges, read with one statement; the list keeps
// its order. An empty list answers at once.
Result<std::vector<Feature>> attach_dependencies(Executor& executor, std::vector<Feature> features);

// Appends " WHERE f.team_id = $n AND lower(f.key) = lower($m)".
void push_team_key_match(QueryBuilder& query, const Uuid& team_id, std::string_view key);

// Rows of FEATURE_SELECT grouped by flag id, in the order each id first occurs; every group
// becomes the flag of its first row. Throws what decoding throws.
std::vector<Feature> group_feature_rows(const pqxx::result& rows);

// A statement's FEATURE_SELECT rows as flags (without edges): its failure and any decoding
// failure mapped without a record id.
Result<std::vector<Feature>> read_features(Result<pqxx::result> outcome);

// --- Variants and the dependency graph (caller's connection or transaction) ------------------

// As FeatureRepository::list_variants_of_features, through the caller's executor.
Result<VariantsByFeature> list_variants_of_features_in(Executor& executor,
                                                       std::span<const Uuid> feature_ids);

// Every flag of a team (archived ones included) by key, and every dependency edge that leaves
// one of them, in the order the edges are stored.
struct TeamDependencyGraph {
  struct Flag {
    Uuid id;
    std::string key;
  };
  std::vector<Flag> flags;
  std::vector<FeatureDependency> edges;
};

// Holds, until the caller's transaction ends, the team's lock on changes of its dependency
// graph: a check that reads the graph and the write that follows it then happen as one step
// against every other writer that takes the lock. Keyed by the team id, so teams never wait
// for each other.
Result<void> lock_team_dependency_graph(Tx& tx, const Uuid& team_id);
Result<TeamDependencyGraph> load_team_dependency_graph(Executor& executor, const Uuid& team_id);
// Only the edges of the team's graph (those whose dependent flag is the team's), in the order
// the store returns them.
Result<std::vector<FeatureDependency>> load_team_dependency_edges(Executor& executor,
                                                                  const Uuid& team_id);

// --- Stages (caller's transaction) ------------------------------------------------------------

// NotFound carrying the id when no stage has it. With `lock` the stage row stays locked
// (FOR NO KEY UPDATE) until the transaction ends, so that replacements of what hangs on one
// stage apply one after the other.
Result<void> require_feature_stage(Executor& executor, const Uuid& stage_id, bool lock);

// The stage row, locked (FOR NO KEY UPDATE) until the caller's transaction ends, so that a
// decision taken on its status holds until the write that follows; none when no stage has the
// id.
Result<std::optional<FeatureStageRow>> lock_stage_row(Tx& tx, const Uuid& stage_id);

// The status writes of FeatureRepository on the caller's executor, with the same statements.
Result<bool> mark_stage_requested_in(Executor& executor, const Uuid& stage_id,
                                     std::string_view status, const Uuid& requested_user,
                                     Timestamp requested_time);
Result<bool> mark_stage_approved_in(Executor& executor, const Uuid& stage_id,
                                    std::string_view status, const Uuid& approved_user);
Result<bool> reset_stage_status_in(Executor& executor, const Uuid& stage_id,
                                   std::string_view status);

// The flag's stages with their environments' names, by order index.
Result<std::vector<StageEnvironmentRow>> list_stages_with_environment_names(Tx& tx,
                                                                            const Uuid& feature_id);

// --- Creation (caller's transaction) ----------------------------------------------------------

// Every stage starts NOT_DEPLOYED, whatever its `enabled` says.
Result<Uuid> create_feature_in_transaction(Tx& tx, NewFeature feature);

// RecordAlreadyExists "Feature with key '<key>' already exists" when another flag of the team
// (other than `excluded`) has the key in any letter case.
Result<void> ensure_feature_key_available(Executor& executor, const Uuid& team_id,
                                          std::string_view key, std::optional<Uuid> excluded);

// One statement for all stages (so a parent may follow its child in the list); an enabled
// stage is written DEPLOYED and serving, any other NOT_DEPLOYED.
Result<void> insert_feature_stages(Tx& tx, const Uuid& feature_id,
                                   const std::vector<NewFeatureStage>& stages);
Result<void> insert_feature_dependencies(Tx& tx, const Uuid& feature_id,
                                         const std::vector<Uuid>& depends_on);
// The stored rows, in list order.
Result<std::vector<FeatureVariantRow>> insert_feature_variants(
    Tx& tx, const Uuid& feature_id, const std::vector<NewFeatureVariant>& variants);

// "Feature with key '<key>' already exists".
std::string feature_key_taken(std::string_view key);
// Whether a failed write of the flag row was refused because the team already holds the key,
// exactly or in another letter case (the unique index that decides races between two writers
// that both passed the probe).
bool is_feature_key_clash(const ServiceError& failure);

// --- Stage targeting criteria (caller's connection or transaction) ----------------------------

// How IN conditions that name a context of the team are answered: with the context's values
// (what evaluation compares with), or as stored, naming the context (what a version snapshot
// records, since the entries are not the flag's configuration).
enum class ContextExpansion { Expand, Stored };

// The criteria of those stages that belong to flags of `team_id`.
Result<CriteriaByStage> load_criteria_of_stages(
    Executor& executor, const Uuid& team_id, std::span<const Uuid> stage_ids,
    ContextExpansion expansion = ContextExpansion::Expand);
// NotFound when the stage does not exist.
Result<std::vector<StageCriterionRecord>> load_stage_criteria(Executor& executor,
                                                              const Uuid& stage_id);
Result<std::vector<StageCriterionRecord>> get_stage_criteria_in_transaction(Tx& tx,
                                                                            const Uuid& stage_id);
// Locks the stage row, so that overlapping replacements of one stage apply one after the
// other; answers the criteria as they then stand.
Result<std::vector<StageCriterionRecord>> replace_stage_criteria_in_transaction(
    Tx& tx, const Uuid& stage_id, std::vector<NewStageCriterion> criteria);
// The same replacement answering only the new criteria's ids, one per entry in list order.
Result<std::vector<Uuid>> replace_stage_criterion_rows(Tx& tx, const Uuid& stage_id,
                                                       std::vector<NewStageCriterion> criteria);
// Locks, until the transaction ends, the stage row and then every criterion and rule group of
// the stage: a whole replacement of the stage's targeting takes them before the flag's row, as
// the writers of one criterion or group do. False when no stage has the id.
Result<bool> lock_stage_targeting(Tx& tx, const Uuid& stage_id);

// --- Deletion (caller's transaction) ----------------------------------------------------------

// NotFound when no flag has the id.
Result<void> delete_feature_rows(Tx& tx, const Uuid& id);
// None when no flag has the id. With `lock` (on a transaction) the flag row stays locked until
// the caller's transaction ends; without it the facts may also be read on a plain connection.
Result<std::optional<DeleteBlockerFacts>> load_delete_blockers(Executor& executor, const Uuid& id,
                                                               bool lock);
// "<n> active dependent feature(s)" (non-archived dependents), then "<n> active rollout
// stage(s)" (live stages); empty when nothing stands in the way of archiving.
Result<std::vector<std::string>> archive_blockers(Tx& tx, const Uuid& id);
// The two counts behind those reasons.
struct ArchiveBlockerCounts {
  std::int64_t dependents = 0;   // flags that depend on it and are not archived
  std::int64_t live_stages = 0;  // its stages neither NOT_DEPLOYED nor ROLLBACKED
};
Result<ArchiveBlockerCounts> count_archive_blockers(Tx& tx, const Uuid& id);

// --- Update (caller's transaction) ------------------------------------------------------------

// The flag row, the stage tree, the dependencies and, when given, the variants; answers the
// flag as the transaction sees it.
Result<Feature> update_feature_in_transaction(Tx& tx, FeatureChanges changes);
// The `features` row alone, with the key probe, the archive confirmation, the lifecycle
// timestamps and the flag-kind rule.
Result<void> apply_feature_changes(Tx& tx, const FeatureChanges& changes);
// The lifecycle timestamps of a flag whose stored word becomes `lifecycle` (lower case):
// deprecated keeps the stored `deprecated_at` (else `now`) and clears `archived_at`; archived
// keeps the stored `archived_at` (else `now`) and clears `deprecated_at`; any other word clears
// both.
struct LifecycleStamps {
  std::optional<Timestamp> deprecated_at;
  std::optional<Timestamp> archived_at;
};
LifecycleStamps lifecycle_stamps(std::string_view lifecycle, const Feature& stored, Timestamp now);
// Stages are matched by id: stored stages missing from the list go (with everything below and
// on them), listed stored stages are updated in place (status and serving untouched), the rest
// are inserted.
Result<void> replace_feature_stages(Tx& tx, const Uuid& feature_id,
                                    const std::vector<NewFeatureStage>& stages);
Result<void> replace_feature_dependencies(Tx& tx, const Uuid& feature_id,
                                          const std::vector<Uuid>& depends_on);
// In no defined order.
Result<std::vector<FeatureStageRow>> list_feature_stages_in_transaction(Executor& tx,
                                                                        const Uuid& feature_id);
Result<void> delete_feature_stages(Tx& tx, const Uuid& feature_id);
Result<void> delete_feature_dependencies(Tx& tx, const Uuid& feature_id);
Result<void> delete_feature_variants(Tx& tx, const Uuid& feature_id);

}  // namespace quorvel::db
