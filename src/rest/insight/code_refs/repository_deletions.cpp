/*
 * Serves the two DELETE routes for stored scans. Each handler resolves the path into a repository
 * target first and returns that error as it stands, so no transaction is begun for an unusable
 * path. It then passes its deletion as a closure to one shared helper, which runs it in a
 * transaction and answers success with an empty 204.
 */
#include "rest/insight/code_refs/repository_deletions.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "logic/insight/code_refs/repository_deletion.hpp"
#include "rest/insight/code_refs.hpp"

namespace quorvel::rest {
namespace {

// The deletion in its own transaction; 204 once it is committed.
template <class Change>
http::HandlerResult delete_in_transaction(const app::AppState& app, const RepositoryTarget& target,
                                          std::string_view missing, Change&& change) {
  // The value of a successful change is not used; success alone decides the 204, so a change must
  // report a failed deletion as an error.
  auto deleted = in_repository_transaction(app, target, missing, std::forward<Change>(change));
  if (!deleted) return std::unexpected(std::move(deleted).error());
  return http::Response::empty(204);
}

http::HandlerResult delete_code_ref_repository(http::RequestContext& context) {
  const auto& app = context.app();
  auto target = repository_target(context);
  if (!target) return std::unexpected(std::move(target).error());
  // The closure borrows `app` and `target`, which works because the result is awaited here, before
  // either goes out of scope.
  return delete_in_transaction(app, *target, "Repository", [&](db::Tx& tx) {
    return logic::delete_code_ref_repository_tx(tx, *app.activities, target->team_id,
                                                target->repository_id, target->actor);
  });
}

http::HandlerResult delete_code_ref_branch(http::RequestContext& context) {
  const auto& app = context.app();
  auto target = repository_target(context);
  if (!target) return std::unexpected(std::move(target).error());
  // Percent-decoded by the frame: "release%2F1.0" names the branch "release/1.0".
  const auto branch = context.param("branch").value_or("");
  // A missing path parameter would reach the deletion as an empty branch name, since no check is
  // made here.
  return delete_in_transaction(app, *target, "Branch", [&](db::Tx& tx) {
    return logic::delete_code_ref_branch_tx(tx, *app.activities, target->team_id,
                                            target->repository_id, branch, target->actor);
  });
}

}  // namespace

// `{branch}` must keep the name the branch handler asks context.param for; under another name the
// handler would see an empty branch.
std::vector<http::Route> code_ref_deletion_routes() {
  return {
      {.method = "DELETE",
       .pattern = "/api/v1/teams/{team_id}/code-refs/repositories/{repo_id}",
       .operation = "delete_code_ref_repository",
       .handler = delete_code_ref_repository},
      {.method = "DELETE",
       .pattern = "/api/v1/teams/{team_id}/code-refs/repositories/{repo_id}/branches/{branch}",
       .operation = "delete_code_ref_branch",
       .handler = delete_code_ref_branch},
  };
}

}  // namespace quorvel::rest
