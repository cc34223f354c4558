#include "rest/insight/code_refs/repository_deletions.hpp"

#include <fmt/format.h>

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "logic/insight/code_refs/repository_deletion.hpp"
#include "rest/access/caller.hpp"
#include "rest/own_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

struct DeletionTarget {
  Uuid team_id;
  Uuid repository_id;
  logic::RepositoryActor actor;
};

// The path's ids, then the caller, in that order of refusals.
std::expected<DeletionTarget, ApiError> deletion_target(const http::RequestContext& context) {
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id).error());
  auto repository_id = path_uuid(context, "repo_id", "invalid repo_id");
  if (!repository_id) return std::unexpected(std::move(repository_id).error());
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller).error());
  // A system client's caller record names the client, which has a user row of its own.
  return DeletionTarget{
      .team_id = *team_id,
      .repository_id = *repository_id,
      .actor = logic::RepositoryActor{.id = caller->user_id, .username = caller->username}};
}

// The change in its own transaction; a not-found of the repository in the deletion's own
// words ("Repository not found in {id}"), every other error through the shared mapping.
template <class Change>
http::HandlerResult delete_in_transaction(const app::AppState& app, const Uuid& repository_id,
                                          std::string_view missing, Change&& change) {
  auto deleted = in_own_transaction(app, std::forward<Change>(change), [&](ServiceError error) {
    if (error.kind() == ErrorKind::NotFound && error.id() == repository_id) {
      return ApiError::not_found(
          fmt::format("{} not found in {}", missing, repository_id.to_string()));
    }
    return ApiError::from(std::move(error));
  });
  if (!deleted) return std::unexpected(std::move(deleted).error());
  return http::Response::empty(204);
}

http::HandlerResult delete_code_ref_repository(http::RequestContext& context) {
  const auto& app = context.app();
  auto target = deletion_target(context);
  if (!target) return std::unexpected(std::move(target).error());
  return delete_in_transaction(app, target->repository_id, "Repository", [&](db::Tx& tx) {
    return logic::delete_code_ref_repository_tx(tx, *app.activities, target->team_id,
                                                target->repository_id, target->actor);
  });
}

http::HandlerResult delete_code_ref_branch(http::RequestContext& context) {
  const auto& app = context.app();
  auto target = deletion_target(context);
  if (!target) return std::unexpected(std::move(target).error());
  // Percent-decoded by the frame: "release%2F1.0" names the branch "release/1.0".
  const auto branch = context.param("branch").value_or("");
  return delete_in_transaction(app, target->repository_id, "Branch", [&](db::Tx& tx) {
    return logic::delete_code_ref_branch_tx(tx, *app.activities, target->team_id,
                                            target->repository_id, branch, target->actor);
  });
}

}  // namespace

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
