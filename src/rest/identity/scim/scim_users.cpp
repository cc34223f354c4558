/*
 * Serves the SCIM user endpoints: listing, reading, creating, replacing, patching and deleting.
 * Each handler runs through run_scim_request, and the writes put their change in
 * in_scim_transaction. What follows a write happens after its commit, in a fixed order: session
 * revocation first, then any provider error to record, then the answer. That answer is read afresh
 * by render_scim_user on a connection of its own, not taken from the transaction. Replace and
 * patch share write_user, and their failures and those of delete pass through refused_change.
 */
#include "rest/identity/scim/scim_users.hpp"

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/scim/scim_filter.hpp"
#include "logic/identity/scim/scim_user_reads.hpp"
#include "logic/identity/scim/scim_user_resource.hpp"
#include "logic/identity/scim/scim_user_tx.hpp"
#include "logic/identity/scim/scim_user_values.hpp"
#include "rest/identity/scim/scim_frame.hpp"
#include "rest/identity/scim/scim_response.hpp"

namespace quorvel::rest {
// Named apart from the account endpoints' handlers (users.cpp), which share these names.
namespace scim_users {
namespace {

using logic::ScimError;
using logic::ScimResult;

void publish_revocation(const ScimRequestContext& request, const Uuid& user_id) {
  // Without a revocation channel this does nothing and the write still succeeds. Call it only
  // after a commit: a message sent earlier could not be taken back if the change rolled back.
  if (request.session_revocations) {
    request.session_revocations->send(logic::SessionRevocation::of_user(user_id));
  }
}

// The user as stored (after a write, whole), with its groups unless the selection leaves them
// out.
ScimResult<http::Response> render_scim_user(const ScimRequestContext& request,
                                            const logic::ScimCaller& caller, const Uuid& user_id,
                                            unsigned status,
                                            const logic::ScimListQuery* selection = nullptr) {
  // After a write this is a second, separate read: it shows the user as stored at that moment,
  // which may include a later change by someone else. An error from here on does not undo the
  // committed write.
  auto connection = request.pool->acquire();
  if (!connection) return std::unexpected(log_scim_internal_error("connection", connection.error()));
  // No selection means the whole resource, so groups are read for every write's answer. With a
  // selection they are read only when asked for, and the builder below gets the same selection.
  auto user = logic::read_scim_user(
      *connection, caller.provider_id, user_id,
      !selection ||
          logic::is_scim_attribute_requested(*selection, "groups", logic::kScimUserSchema));
  if (!user) return std::unexpected(std::move(user.error()));
  // The outer result is a failed read, the inner optional a user who was not found; after a write,
  // the latter can happen if the user was removed in between.
  if (!*user) return std::unexpected(ScimError::not_found());
  auto response = scim_json_response(
      status, logic::build_scim_user_resource((*user)->record, (*user)->groups, request.base_url,
                                              selection));
  // Only a creation names a Location. Trailing slashes are trimmed so that the base and "/Users/"
  // join with a single slash. A base URL with bytes outside tab and visible ASCII leaves the
  // header out, and the answer is sent without it.
  if (status == 201) {
    const std::string location =
        std::string(text::trim_trailing_slashes(request.base_url)) + "/Users/" +
        user_id.to_string();
    if (is_scim_header_text(location)) response.headers.set("Location", location);
  }
  return response;
}

// A failed change of a user: a refused deactivation of the last administrator is recorded.
template <class T>
ScimResult<T> refused_change(const ScimRequestContext& request,
                             const db::ActivityLogRepository& activities,
                             const logic::ScimCaller& caller, const Uuid& user_id,
                             ScimError error) {
  // Runs after in_scim_transaction has returned, when the failed transaction is already gone, and
  // takes the pool instead of that transaction, so the record does not roll back with the change.
  // The error is read here before the next line moves it away. T appears only in the return type,
  // so callers must name it.
  logic::record_blocked_scim_deactivation(request.pool, activities, caller, error, user_id);
  return std::unexpected(std::move(error));
}

http::HandlerResult list_users(http::RequestContext& context) {
  const auto frame = scim_frame_of(context);
  return run_scim_request(
      frame, context.request(), ScimBody::None,
      [&](const ScimRequestContext& request, const logic::ScimCaller& caller,
          const json::Json*) -> ScimResult<http::Response> {
        const auto query = logic::parse_scim_list_query(context.request().query);
        // A filter that cannot be parsed is answered before a connection is taken from the pool.
        auto conditions = logic::scim_filter_conditions(query, logic::parse_user_filter);
        if (!conditions) return std::unexpected(std::move(conditions.error()));
        auto connection = request.pool->acquire();
        if (!connection) {
          return std::unexpected(log_scim_internal_error("connection", connection.error()));
        }
        // The listing takes an offset, so the 1-based start index is lowered by one: 1 reads from
        // offset 0. The count is used as parsed, with no shorter page for users listed with
        // groups.
        auto page = logic::list_scim_users(
            *connection, caller.provider_id, *conditions, query.start_index - 1, query.count,
            logic::is_scim_attribute_requested(query, "groups", logic::kScimUserSchema));
        if (!page) return std::unexpected(std::move(page.error()));
        // The page is built as one JSON tree in memory, unlike the groups listing, which writes
        // its text directly. Starting from an explicit array keeps Resources an array when no user
        // matches.
        json::Json resources = json::Json::array();
        for (const auto& user : page->users) {
          resources.push_back(logic::build_scim_user_resource(user.record, user.groups,
                                                              request.base_url, &query));
        }
        return scim_json_response(
            200, scim_list_response(std::move(resources), page->total, query.start_index));
      });
}

http::HandlerResult get_user(http::RequestContext& context) {
  const auto frame = scim_frame_of(context);
  return run_scim_request(frame, context.request(), ScimBody::None,
                          [&](const ScimRequestContext& request, const logic::ScimCaller& caller,
                              const json::Json*) -> ScimResult<http::Response> {
                            auto id = scim_path_id(context);
                            if (!id) return std::unexpected(std::move(id.error()));
                            const auto query =
                                logic::parse_scim_list_query(context.request().query);
                            // The parsed query is passed as the selection, so a GET can narrow its
                            // attributes; the writes below pass none and answer the whole user.
                            return render_scim_user(request, caller, *id, 200, &query);
                          });
}

http::HandlerResult create_user(http::RequestContext& context) {
  const auto frame = scim_frame_of(context);
  const auto& activities = *context.app().activities;
  return run_scim_request(
      frame, context.request(), ScimBody::Json,
      [&](const ScimRequestContext& request, const logic::ScimCaller& caller,
          const json::Json* body) -> ScimResult<http::Response> {
        // Validated before the transaction begins, so a rejected body leaves the database
        // untouched. `body` is dereferenced unchecked and relies on ScimBody::Json.
        auto values = logic::validate_scim_user_body(*body, true);
        if (!values) return std::unexpected(std::move(values.error()));
        auto created = in_scim_transaction(request, [&](db::Tx& tx) {
          return logic::create_scim_user_tx(logic::ScimWrite{tx, activities, caller}, *values);
        });
        // A failed creation returns its error directly. It does not go through refused_change,
        // which needs the id of a user who already exists.
        if (!created) return std::unexpected(std::move(created.error()));
        // A creation sends a revocation only when its result is flagged existing_account, whereas
        // write_user and delete_user send one after every success.
        if (created->existing_account) publish_revocation(request, created->user_id);
        return render_scim_user(request, caller, created->user_id, 201);
      });
}

http::HandlerResult write_user(http::RequestContext& context, logic::ScimUserBodyKind kind) {
  const auto frame = scim_frame_of(context);
  const auto& activities = *context.app().activities;
  return run_scim_request(
      frame, context.request(), ScimBody::Json,
      [&](const ScimRequestContext& request, const logic::ScimCaller& caller,
          const json::Json* body) -> ScimResult<http::Response> {
        auto id = scim_path_id(context);
        if (!id) return std::unexpected(std::move(id.error()));
        // The body is passed on as raw JSON with the kind, so replace and patch are told apart,
        // and the body judged, inside the transaction. An error there rolls everything back.
        auto updated = in_scim_transaction(request, [&](db::Tx& tx) {
          return logic::update_scim_user_tx(logic::ScimWrite{tx, activities, caller}, *id, kind,
                                            *body);
        });
        if (!updated) {
          return refused_change<http::Response>(request, activities, caller, *id,
                                                std::move(updated.error()));
        }
        // Sent for every committed replace or patch, whatever it changed, and before the steps
        // below, so that a failure while rendering the answer cannot hold it back.
        publish_revocation(request, *id);
        // A skipped profile does not fail the write: the change is already committed, the error is
        // recorded for the provider through the pool, and the client still gets 200.
        if (updated->skipped_profile) {
          logic::record_scim_provider_error(request.pool, caller.provider_id,
                                            logic::skipped_profile_error(*updated->skipped_profile));
        }
        return render_scim_user(request, caller, *id, 200);
      },
      // An unknown user is answered before its body is read.
      scim_path_id_check(context));
}

http::HandlerResult replace_user(http::RequestContext& context) {
  return write_user(context, logic::ScimUserBodyKind::Replace);
}

http::HandlerResult patch_user(http::RequestContext& context) {
  return write_user(context, logic::ScimUserBodyKind::Patch);
}

http::HandlerResult delete_user(http::RequestContext& context) {
  const auto frame = scim_frame_of(context);
  const auto& activities = *context.app().activities;
  return run_scim_request(
      frame, context.request(), ScimBody::None,
      [&](const ScimRequestContext& request, const logic::ScimCaller& caller,
          const json::Json*) -> ScimResult<http::Response> {
        auto id = scim_path_id(context);
        if (!id) return std::unexpected(std::move(id.error()));
        // The deletion's own value is not needed, so success is reduced to true, which gives
        // in_scim_transaction a ScimResult to commit on. The two different returns are why the
        // lambda names its type.
        auto deleted = in_scim_transaction(request, [&](db::Tx& tx) -> ScimResult<bool> {
          auto done =
              logic::delete_scim_user_tx(logic::ScimWrite{tx, activities, caller}, *id, now());
          if (!done) return std::unexpected(std::move(done.error()));
          return true;
        });
        if (!deleted) {
          return refused_change<http::Response>(request, activities, caller, *id,
                                                std::move(deleted.error()));
        }
        // Follows the commit, as in write_user. The answer is an empty 204, so nothing is read
        // back.
        publish_revocation(request, *id);
        return http::Response::empty(204);
      });
}

}  // namespace
}  // namespace scim_users

// The handlers that call scim_path_id are bound to the {id} patterns, and list and create, which
// do not, to the plain path. A new handler has to keep to that pairing. The names are qualified
// because the handlers live in scim_users.
std::vector<http::Route> scim_user_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/scim/v2/Users",
       .operation = "scim_list_users",
       .handler = scim_users::list_users},
      {.method = "POST",
       .pattern = "/api/v1/scim/v2/Users",
       .operation = "scim_create_user",
       .handler = scim_users::create_user},
      {.method = "GET",
       .pattern = "/api/v1/scim/v2/Users/{id}",
       .operation = "scim_get_user",
       .handler = scim_users::get_user},
      {.method = "PUT",
       .pattern = "/api/v1/scim/v2/Users/{id}",
       .operation = "replace_user",
       .handler = scim_users::replace_user},
      {.method = "PATCH",
       .pattern = "/api/v1/scim/v2/Users/{id}",
       .operation = "patch_user",
       .handler = scim_users::patch_user},
      {.method = "DELETE",
       .pattern = "/api/v1/scim/v2/Users/{id}",
       .operation = "delete_user",
       .handler = scim_users::delete_user},
  };
}

}  // namespace quorvel::rest
