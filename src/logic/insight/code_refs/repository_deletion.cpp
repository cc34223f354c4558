/*
 * Deletes a repository, or one branch scan of it, and then writes the matching activity record on
 * the same executor. Store results are read in two layers: an error is passed on unchanged, and an
 * empty result becomes not-found, so a record is written only once a row has been deleted. A
 * failed record write comes back with the deletion still pending on the transaction, which the
 * caller must then roll back.
 */
#include "logic/insight/code_refs/repository_deletion.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "database/insight/code_refs/code_refs.hpp"
#include "database/insight/code_refs/deletion_statements.hpp"

namespace quorvel::logic {
namespace {

// The members every record of a deletion starts with.
nlohmann::json deletion_metadata(const Uuid& team_id, const Uuid& repository_id) {
  nlohmann::json metadata = nlohmann::json::object();
  metadata["team_id"] = team_id.to_string();
  metadata["repository_id"] = repository_id.to_string();
  return metadata;
}

}  // namespace

Result<void> delete_code_ref_repository_tx(db::Executor& tx,
                                           const db::ActivityLogRepository& activities,
                                           const Uuid& team_id, const Uuid& repository_id,
                                           const RepositoryActor& actor) {
  auto deleted = db::delete_code_ref_repository_row(tx, repository_id, team_id);
  if (!deleted) return fail(std::move(deleted).error());
  if (!*deleted) return fail(ServiceError::not_found(repository_id));
  auto metadata = deletion_metadata(team_id, repository_id);
  // The name comes from the row the delete statement handed back, since afterwards there is no
  // stored row to read it from.
  metadata["name"] = (*deleted)->name;
  return log_repository_activity(
      tx, activities, kCodeRefRepositoryDeleted, repository_id,
      fmt::format("Deleted code references of repository '{}'", (*deleted)->name), actor,
      std::move(metadata));
}

Result<void> delete_code_ref_branch_tx(db::Executor& tx,
                                       const db::ActivityLogRepository& activities,
                                       const Uuid& team_id, const Uuid& repository_id,
                                       std::string_view branch, const RepositoryActor& actor) {
  // The record needs the repository's name, so it is read before the delete. A repository the team
  // does not have ends the call here, before a delete is tried.
  auto repository = db::get_code_ref_repository(tx, team_id, repository_id);
  if (!repository) return fail(std::move(repository).error());
  if (!*repository) return fail(ServiceError::not_found(repository_id));
  auto deleted = db::delete_code_ref_branch_row(tx, repository_id, team_id, branch);
  if (!deleted) return fail(std::move(deleted).error());
  // The repository exists but has no scan of this name. The error carries the repository's id and
  // not the branch, so both not-found cases look alike to the caller.
  if (!*deleted) return fail(ServiceError::not_found(repository_id));
  auto metadata = deletion_metadata(team_id, repository_id);
  metadata["repository"] = (*repository)->name;
  metadata["branch"] = std::string(branch);
  return log_repository_activity(tx, activities, kCodeRefBranchDeleted, repository_id,
                                 fmt::format("Deleted code references of branch '{}' in "
                                             "repository '{}'",
                                             branch, (*repository)->name),
                                 actor, std::move(metadata));
}

}  // namespace quorvel::logic
