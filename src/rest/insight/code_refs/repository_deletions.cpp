#include "rest/insight/code_refs/repository_deletions.hpp"

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "logic/insight/code_refs/repository_deletion.hpp"
#include "rest/insight/code_refs.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {
namespace {

// The change in its own transaction, its errors answered as repository administration answers
// them.
template <class Change>
http::HandlerResult delete_in_transaction(const app::AppState& app, const Uuid& repository_id,
                                          std::string_view missing, Change&& change) {
  auto deleted = in_own_transaction(app, std::forward<Change>(change), [&](ServiceError error) {
    return repository_administration_error(std::move(error), repository_id, missing);
  });
  if (!deleted) return std::unexpected(std::move(deleted).error());
  return http::Response::empty(204);
}

http::HandlerResult delete_code_ref_repository(http::RequestContext& context) {
  const auto& app = context.app();
  auto target = repository_target(context);
  if (!target) return std::unexpected(std::move(target).error());
  return delete_in_transaction(app, target->repository_id, "Repository", [&](db::Tx& tx) {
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
