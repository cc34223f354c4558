// What the code-reference handlers share: whom a repository administration concerns, and how
// its failures are answered. Their read access (resolve_code_refs_caller) is an access step.
#pragma once

#include <expected>
#include <string_view>
#include <utility>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "http/route.hpp"
#include "logic/insight/code_refs/repository_activity.hpp"
#include "rest/access/access.hpp"
#include "rest/error.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {

// Whom a repository administration concerns and who acts: the path's team and repository,
// then the caller, in that order of refusals. A system client's caller record names the
// client, which has a user row of its own.
struct RepositoryTarget {
  Uuid team_id;
  Uuid repository_id;
  logic::RepositoryActor actor;
};
std::expected<RepositoryTarget, ApiError> repository_target(const http::RequestContext& context);

// The answer of a failed repository administration: a not-found of the repository in the
// administration's own words ("{missing} not found in {repository id}"), every other error
// through the shared mapping.
ApiError repository_administration_error(ServiceError error, const Uuid& repository_id,
                                         std::string_view missing);

// A repository administration in its own transaction, its errors answered as above.
template <class Change>
auto in_repository_transaction(const app::AppState& app, const RepositoryTarget& target,
                               std::string_view missing, Change&& change) {
  return in_own_transaction(app, std::forward<Change>(change), [&](ServiceError error) {
    return repository_administration_error(std::move(error), target.repository_id, missing);
  });
}

}  // namespace quorvel::rest
