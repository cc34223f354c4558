/*
 * Reads the team, repository and acting user of a repository administration from the request,
 * stopping at the first that fails, and words the answer when the administration itself fails.
 */
#include "rest/insight/code_refs.hpp"

#include <fmt/format.h>

#include <utility>

#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {

std::expected<RepositoryTarget, ApiError> repository_target(const http::RequestContext& context) {
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id).error());
  auto repository_id = path_uuid(context, "repo_id", "invalid repo_id");
  if (!repository_id) return std::unexpected(std::move(repository_id).error());
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller).error());
  return RepositoryTarget{
      .team_id = *team_id, .repository_id = *repository_id, .actor = acting_user(*caller)};
}

ApiError repository_administration_error(ServiceError error, const Uuid& repository_id,
                                         std::string_view missing) {
  // The id is compared as well as the kind, because a not-found may concern another record. Only
  // the repository's own gets the caller's wording; the rest keep the shared mapping.
  if (error.kind() == ErrorKind::NotFound && error.id() == repository_id) {
    return ApiError::not_found(
        fmt::format("{} not found in {}", missing, repository_id.to_string()));
  }
  return ApiError::from(std::move(error));
}

}  // namespace quorvel::rest
