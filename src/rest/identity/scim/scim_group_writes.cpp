/*
 * Handles the creating, reading, replacing and patching of single SCIM groups. Each request runs
 * through run_scim_request, which hands the lambda the request context, the caller and, for
 * writes, the parsed body. A write does its change and reads the group back inside one
 * in_scim_transaction call, then builds the answer from that value after the commit. Replace and
 * patch share change_group and differ only in the kind they pass; the plain read opens no
 * transaction here and leaves the work to render_scim_group.
 */
#include "rest/identity/scim/scim_group_writes.hpp"

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "database/transaction.hpp"
#include "logic/identity/scim/scim_filter.hpp"
#include "logic/identity/scim/scim_group_body.hpp"
#include "logic/identity/scim/scim_group_resource.hpp"
#include "logic/identity/scim/scim_group_write_tx.hpp"
#include "rest/identity/scim/scim_frame.hpp"
#include "rest/identity/scim/scim_group_render.hpp"
#include "rest/identity/scim/scim_response.hpp"

namespace quorvel::rest {
namespace {

using logic::ScimError;
using logic::ScimResult;

// The group as `tx` sees it after the change: what the transaction wrote, whatever commits
// meanwhile elsewhere.
ScimResult<logic::GroupWithMembers> group_write_read_back(db::Tx& tx,
                                                          const logic::ScimCaller& caller,
                                                          const Uuid& group_id,
                                                          const logic::ScimListQuery& query) {
  // The lookup carries the caller's provider id along with the group id. Members are loaded only
  // when the query selects them, which spares a write to a large group from reading them all back.
  auto group = logic::read_scim_group(
      tx, caller.provider_id, group_id,
      logic::is_scim_attribute_requested(query, "members", logic::kScimGroupSchema));
  // Two layers are unwrapped: the outer result is a failed read, the inner optional a group that
  // was not found. Either one, returned from inside the transaction, makes in_scim_transaction
  // drop the change as well.
  if (!group) return std::unexpected(std::move(group.error()));
  if (!*group) return std::unexpected(ScimError::not_found());
  return std::move(**group);
}

http::HandlerResult create_group(http::RequestContext& context) {
  const auto frame = scim_frame_of(context);
  const auto& activities = *context.app().activities;
  return run_scim_request(frame, context.request(), ScimBody::Json,
                          [&](const ScimRequestContext& request, const logic::ScimCaller& caller,
                              const json::Json* body) -> ScimResult<http::Response> {
                            // The query string counts on a POST too: its attribute selection
                            // decides what the answer shows.
                            const auto query =
                                logic::parse_scim_list_query(context.request().query);
                            // The body is checked before a transaction is begun, so a malformed
                            // group takes no connection for the change. `body` is dereferenced
                            // unchecked, which relies on the ScimBody::Json mode above.
                            auto group_body = logic::validate_scim_group_body(*body);
                            if (!group_body) return std::unexpected(std::move(group_body.error()));
                            // The lambda names its return type because its returns differ:
                            // std::unexpected on one path, a ScimResult on the other, from which
                            // no single type could be deduced.
                            auto created = in_scim_transaction(
                                request, [&](db::Tx& tx) -> ScimResult<logic::GroupWithMembers> {
                                  auto id = logic::create_scim_group_tx(
                                      logic::ScimWrite{tx, activities, caller}, *group_body);
                                  if (!id) return std::unexpected(std::move(id.error()));
                                  return group_write_read_back(tx, caller, *id, query);
                                });
                            if (!created) return std::unexpected(std::move(created.error()));
                            // Reached only after the commit, so a 201 is not built for a group
                            // that was rolled back.
                            return scim_group_response(request, std::move(*created), query, 201);
                          });
}

http::HandlerResult get_group(http::RequestContext& context) {
  const auto frame = scim_frame_of(context);
  return run_scim_request(frame, context.request(), ScimBody::None,
                          [&](const ScimRequestContext& request, const logic::ScimCaller& caller,
                              const json::Json*) -> ScimResult<http::Response> {
                            auto id = scim_path_id(context);
                            if (!id) return std::unexpected(std::move(id.error()));
                            const auto query =
                                logic::parse_scim_list_query(context.request().query);
                            return render_scim_group(request, caller, *id, query, 200);
                          });
}

http::HandlerResult change_group(http::RequestContext& context, logic::ScimGroupChangeKind kind) {
  const auto frame = scim_frame_of(context);
  const auto& activities = *context.app().activities;
  return run_scim_request(
      frame, context.request(), ScimBody::Json,
      [&](const ScimRequestContext& request, const logic::ScimCaller& caller,
          const json::Json* body) -> ScimResult<http::Response> {
        // The id is parsed here for its value; the check passed as the last argument of
        // run_scim_request comes in addition and does not hand its result to this lambda.
        auto id = scim_path_id(context);
        if (!id) return std::unexpected(std::move(id.error()));
        const auto query = logic::parse_scim_list_query(context.request().query);
        auto changed =
            in_scim_transaction(request, [&](db::Tx& tx) -> ScimResult<logic::GroupWithMembers> {
              // Only success or failure matters here; the answer comes from the read below. Unlike
              // in create_group, the body goes in as raw JSON with the kind, so its validation
              // falls inside the transaction.
              if (auto applied = logic::apply_scim_group_change(
                      logic::ScimWrite{tx, activities, caller}, *id, kind, *body);
                  !applied) {
                return std::unexpected(std::move(applied.error()));
              }
              return group_write_read_back(tx, caller, *id, query);
            });
        if (!changed) return std::unexpected(std::move(changed.error()));
        return scim_group_response(request, std::move(*changed), query, 200);
      },
      // An id that names no group is answered before the body is read.
      scim_path_id_check(context));
}

http::HandlerResult replace_group(http::RequestContext& context) {
  return change_group(context, logic::ScimGroupChangeKind::Replace);
}

http::HandlerResult patch_group(http::RequestContext& context) {
  return change_group(context, logic::ScimGroupChangeKind::Patch);
}

}  // namespace

// The three {id} routes share one pattern and are told apart by method. GET on the plain Groups
// path is served by scim_group_list_routes, so a change to that path has to be made in both
// tables.
std::vector<http::Route> scim_group_write_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/scim/v2/Groups",
       .operation = "create_group",
       .handler = create_group},
      {.method = "GET",
       .pattern = "/api/v1/scim/v2/Groups/{id}",
       .operation = "get_group",
       .handler = get_group},
      {.method = "PUT",
       .pattern = "/api/v1/scim/v2/Groups/{id}",
       .operation = "replace_group",
       .handler = replace_group},
      {.method = "PATCH",
       .pattern = "/api/v1/scim/v2/Groups/{id}",
       .operation = "patch_group",
       .handler = patch_group},
  };
}

}  // namespace quorvel::rest
