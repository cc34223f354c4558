#include "rest/insight/code_refs.hpp"

#include <utility>

#include "logic/access/policy_vocabulary.hpp"
#include "rest/access/access.hpp"

namespace quorvel::rest {

std::expected<void, ApiError> resolve_code_refs_caller(const http::RequestContext& context,
                                                       const Uuid& team_id) {
  auto caller = authorize_caller(context, logic::PolicyAction::ActInTeam,
                                 logic::ResourceKind::CodeReference, team_id);
  if (!caller) return std::unexpected(std::move(caller.error()));
  return {};
}

}  // namespace quorvel::rest
