// The transaction of a handler that changes one Jira integration named by the path, with a
// not-found of that integration answered in the integration's own words.
#pragma once

#include <utility>

#include "app/app_state.hpp"
#include "core/uuid.hpp"
#include "rest/error.hpp"
#include "rest/integrations/jira_integration_body.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {

// In a transaction of its own (in_own_transaction); the integration's not-found in its own
// words, every other service error through the shared mapping.
template <class Change>
auto in_integration_transaction(const app::AppState& app, const Uuid& id, Change&& change) {
  return in_own_transaction(app, std::forward<Change>(change), [&id](ServiceError error) {
    if (error.kind() == ErrorKind::NotFound && error.id() == id)
      return jira_integration_not_found(id);
    return ApiError::from(std::move(error));
  });
}

}  // namespace quorvel::rest
