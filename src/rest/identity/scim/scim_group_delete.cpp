/*
 * Deletes one SCIM group for the authenticated caller. The handler runs inside the SCIM frame,
 * takes the id from the path and does the deletion in one transaction, so a failure on the way
 * rolls all of it back.
 */
#include "rest/identity/scim/scim_group_delete.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "logic/identity/scim/scim_group_steps.hpp"
#include "rest/identity/scim/scim_frame.hpp"

namespace quorvel::rest {
namespace {

using logic::ScimError;
using logic::ScimResult;

http::HandlerResult delete_group(http::RequestContext& context) {
  const auto frame = scim_frame_of(context);
  const auto& activities = *context.app().activities;
  return run_scim_request(
      frame, context.request(), ScimBody::None,
      [&](const ScimRequestContext& request, const logic::ScimCaller& caller,
          const json::Json*) -> ScimResult<http::Response> {
        // Checked here rather than through a path check, since no body is read that the check
        // would have to precede.
        auto id = scim_path_id(context);
        if (!id) return std::unexpected(std::move(id.error()));
        auto deleted = in_scim_transaction(request, [&](db::Tx& tx) {
          return logic::delete_scim_group_tx(logic::ScimWrite{tx, activities, caller}, *id);
        });
        if (!deleted) return std::unexpected(std::move(deleted.error()));
        // Reached only after the commit, because in_scim_transaction returns a failed commit as an
        // error.
        return http::Response::empty(204);
      });
}

}  // namespace

std::vector<http::Route> scim_group_delete_routes() {
  return {
      {.method = "DELETE",
       .pattern = "/api/v1/scim/v2/Groups/{id}",
       .operation = "delete_group",
       .handler = delete_group},
  };
}

}  // namespace quorvel::rest
