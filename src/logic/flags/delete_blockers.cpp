/*
 * Computes the reasons that stop a flag's deletion and carries out the deletion when there are
 * none. Both the read path and the delete path load the same facts record; they differ in whether
 * the row is locked. The delete path turns the facts into blockers itself, and only an empty list
 * lets it go on to the removal.
 */
#include "logic/flags/delete_blockers.hpp"

#include <utility>

#include "database/flags/feature_repository.hpp"
#include "logic/flags/feature_tx.hpp"

namespace quorvel::logic {
namespace {

// "archived" in any mix of letter case, and nothing longer.
bool delete_blockers_is_archived(std::string_view stage) {
  constexpr std::string_view kArchived = "archived";
  // With equal lengths established, the loop can index both strings by the same i; "ARCHIVED"
  // passes, while "archived " with a trailing space already fails here.
  if (stage.size() != kArchived.size()) return false;
  for (std::size_t i = 0; i < stage.size(); ++i) {
    char c = stage[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kArchived[i]) return false;
  }
  return true;
}

}  // namespace

// Each test is independent of the others, so the caller gets all reasons at once: an unarchived
// flag with two code references yields NotArchived and CodeReferences{count 2}.
std::vector<DeleteBlocker> delete_blockers_from_facts(const db::DeleteBlockerFacts& facts) {
  using namespace delete_blocker;
  std::vector<DeleteBlocker> blockers;
  if (!delete_blockers_is_archived(facts.lifecycle_stage)) blockers.emplace_back(NotArchived{});
  if (!facts.active_stage_environments.empty()) {
    blockers.emplace_back(ActiveStages{.environments = facts.active_stage_environments});
  }
  if (facts.code_references > 0) {
    blockers.emplace_back(CodeReferences{.count = facts.code_references,
                                         .repositories = facts.code_reference_repositories});
  }
  if (facts.recent_single_evaluations > 0) {
    blockers.emplace_back(RecentEvaluations{.count = facts.recent_single_evaluations,
                                            .days = kRecentEvaluationDays});
  }
  if (!facts.dependent_keys.empty()) blockers.emplace_back(Dependents{.keys = facts.dependent_keys});
  if (facts.pending_approvals > 0) {
    blockers.emplace_back(PendingApprovals{.count = facts.pending_approvals});
  }
  return blockers;
}

Result<std::optional<db::DeleteBlockerFacts>> FeatureLogic::delete_blocker_facts(
    const Uuid& id) const {
  // Both statements on one connection, given back before the caller's access check runs.
  auto connection = pool_->acquire();
  if (!connection) return fail(std::move(connection.error()));
  // Read without a lock, so the answer may be outdated by the time a delete is requested; the
  // delete reads the facts again.
  return db::load_delete_blockers(*connection, id, /*lock=*/false);
}

Result<DeletedFeature> delete_feature_unless_blocked(db::Tx& tx,
                                                     const db::ActivityLogRepository& activities,
                                                     const Uuid& feature_id,
                                                     const std::optional<FeatureActor>& actor) {
  auto facts = db::load_delete_blockers(tx, feature_id, /*lock=*/true);
  if (!facts) return fail(std::move(facts.error()));
  // The outer result tells whether the read worked, the inner optional whether the flag exists.
  if (!*facts) return fail(ServiceError::not_found(feature_id));
  if (auto blockers = delete_blockers_from_facts(**facts); !blockers.empty()) {
    return fail(ServiceError::feature_delete_blocked(std::move(blockers)));
  }
  // Key and team come from the facts read under the lock, and they also fill the returned record,
  // so nothing has to be read after the flag is gone.
  if (auto deleted = delete_feature_in_transaction(tx, activities, feature_id.to_string(),
                                                   (*facts)->key, (*facts)->team_id, actor);
      !deleted) {
    return fail(std::move(deleted.error()));
  }
  return DeletedFeature{.id = feature_id, .key = (*facts)->key, .team_id = (*facts)->team_id};
}

}  // namespace quorvel::logic
