/*
 * Answers the edge requests: each handler establishes who is calling, hands the work to the logic
 * layer and turns the outcome into a response. The snapshot export is open to callers whom the
 * team policy allows, while the key, relay and fleet handlers go through require_edge_admin.
 * Changes to keys and relays run inside in_own_transaction, and lists are read straight from the
 * pool. The state shared between exports is the audit throttle, whose slots are taken per user and
 * team.
 */
#include "rest/delivery/edge.hpp"

#include <malloc.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/access/policy.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/delivery/edge_fleet.hpp"
#include "logic/delivery/edge_relay_tx.hpp"
#include "logic/delivery/edge_snapshot.hpp"
#include "logic/delivery/edge_snapshot_tx.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/delivery/edge_body.hpp"
#include "rest/health.hpp"
#include "rest/inbound_limit.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {
namespace {

// An explicit empty array, because a default-constructed JSON value is null: a list without rows
// is then answered as [] and not as null.
nlohmann::ordered_json json_array() { return nlohmann::ordered_json::array(); }

// --- Signed snapshot ----------------------------------------------------------------------------

// The audit record of a granted export. A pair audited within the hour is not audited again; a
// failed write gives the pair back so that the next export is audited.
void audit_snapshot_export(const app::AppState& app, const logic::AuthenticatedUser& caller,
                           logic::ActorKind actor_kind, const Uuid& team_id,
                           std::string_view key_id, const logic::EdgeSnapshotFile& file) {
  // When the throttle or the activity store is absent, nothing is recorded and the export is still
  // answered.
  if (!app.export_audit_throttle || !app.activities) return;
  // The slot is keyed by user and team, so the same user exporting another team takes a separate
  // slot and gets a separate record.
  if (!acquire_snapshot_export_slot(*app.export_audit_throttle, caller.user_id, team_id)) return;
  if (auto written = logic::record_snapshot_export(
          *app.activities, logic::ActingUser{.id = caller.user_id, .username = caller.username},
          actor_kind, team_id, key_id, file);
      !written) {
    // A failed audit write ends in the log. This function returns nothing, so the caller still
    // receives the file that was already built.
    log::get(kEdgeLogTarget)
        ->warn("Failed to record the edge snapshot export audit entry: {}", written.error());
    release_snapshot_export_slot(*app.export_audit_throttle, caller.user_id, team_id);
  }
}

// The order of the checks decides the answer. A malformed team id is refused before the caller is
// looked at, and the policy is asked before the team is looked up, so a caller whom the policy
// refuses never reaches the 404. Key and cipher are checked before the build, which is the
// expensive step.
http::HandlerResult export_snapshot(http::RequestContext& context) {
  const auto& app = context.app();
  auto team_id = Uuid::parse(context.param("team_id").value_or(""));
  if (!team_id) return std::unexpected(ApiError::invalid_input("Invalid team_id"));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));

  // Borrowed from the app state and given to both policy calls, so that the actor and the decision
  // rest on the same lookups.
  const logic::PolicyLookups* lookups = app.credentials.get();
  auto actor = logic::build_policy_actor(*app.pool, *caller, lookups);
  if (!actor) return std::unexpected(internal_failure("Database error: ", actor.error()));
  if (auto allowed = answer_policy_outcome(
          logic::evaluate_policy(app.pool, *actor, *team_id, logic::PolicyAction::ActInTeam,
                                 logic::ResourceKind::Edge, lookups));
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  auto team_exists = logic::snapshot_team_exists(*app.pool, *team_id);
  // Two outcomes are kept apart: a query that failed is an internal failure, a query that found no
  // team is a 404.
  if (!team_exists)
    return std::unexpected(internal_failure("Database error: ", team_exists.error()));
  if (!*team_exists) return std::unexpected(ApiError::not_found("Team not found"));

  auto key = logic::active_snapshot_key(app.pool);
  if (!key) return std::unexpected(ApiError::from(std::move(key).error()));
  // The read succeeded but no key is active. This has its own error kind, distinct from a key that
  // exists and cannot be opened.
  if (!*key) return std::unexpected(ApiError::from(ServiceError(ErrorKind::SnapshotKeyMissing)));

  // Null in two cases: there is no sealer at all, or there is one that was made without a cipher.
  const crypto::EncryptionKey* cipher =
      app.snapshot_sealer ? app.snapshot_sealer->cipher() : nullptr;
  if (cipher == nullptr) {
    log::get(logic::kEdgeSnapshotLogTarget)
        ->error(
            "QUORVEL_ENCRYPTION_KEY is not configured, so the active edge snapshot signing key {} "
            "cannot be opened",
            (*key)->key_id);
    return std::unexpected(ApiError::from(ServiceError(ErrorKind::SnapshotKeyCrypto)));
  }
  // The lambda is called on the spot. It lets a failed opening return early as a Result, so that
  // opening and building share the one check that follows.
  auto file = [&]() -> Result<logic::EdgeSnapshotFile> {
    // The opened key lives only in this scope, so it is wiped however the build ends.
    auto signing_key = logic::open_signing_key(*cipher, **key);
    if (!signing_key) {
      log::get(logic::kEdgeSnapshotLogTarget)
          ->error("Could not open the edge snapshot signing key {}: {}", (*key)->key_id,
                  signing_key.error());
      // The same error kind as for a missing cipher: the caller cannot tell the two apart, but the
      // log lines can.
      return fail(ServiceError(ErrorKind::SnapshotKeyCrypto));
    }
    // Wall-clock time as whole milliseconds since the Unix epoch: one and a half seconds after it
    // would give 1500.
    const auto generated_at = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch())
                                  .count();
    return logic::build_edge_snapshot(app.pool, *team_id, (*key)->key_id, *signing_key,
                                      kServerVersion, generated_at);
  }();
  if (!file) return std::unexpected(ApiError::from(std::move(file).error()));
  // A large team's messages take several times the file's size while they are built, in the
  // arena of whichever worker ran the export; handing the freed pages back keeps the server's
  // footprint at one export's worth instead of one per worker.
  ::malloc_trim(0);

  // Done only once the file exists, so a failed build uses up no slot and leaves no record. It
  // must also stay ahead of the move of file->bytes into the response, since it reads the file.
  audit_snapshot_export(app, *caller, actor->kind, *team_id, (*key)->key_id, *file);

  http::Response response;
  response.status = 200;
  response.headers.set("Content-Type", "application/octet-stream");
  // Asks browsers and proxies to keep no copy, so that a repeated download comes back through the
  // access checks above.
  response.headers.set("Cache-Control", "no-store");
  // The name is written from the parsed id and not from the path text, so the quotes enclose only
  // what a UUID's text can contain.
  response.headers.set("Content-Disposition",
                       "attachment; filename=\"edge-snapshot-" + team_id->to_string() + ".bin\"");
  response.body = std::move(file->bytes);
  return response;
}

// --- Signing keys -------------------------------------------------------------------------------

http::HandlerResult create_snapshot_key(http::RequestContext& context) {
  const auto& app = context.app();
  // The body is read before the caller is checked, so a malformed body gets its own refusal from
  // anyone, and no deny is recorded for it.
  auto body = read_json_body(context.request(), decode_create_snapshot_key);
  if (!body) return std::unexpected(std::move(body.error()));
  auto caller = require_edge_admin(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // Stands in when no sealer is configured, so that create_snapshot_key_tx gets a valid reference
  // either way and decides itself what a missing cipher means. It is declared outside the lambda
  // because the reference must outlive the transaction.
  const logic::SnapshotSealer no_cipher(nullptr);
  const logic::SnapshotSealer& sealer = app.snapshot_sealer ? *app.snapshot_sealer : no_cipher;
  auto created = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_snapshot_key_tx(tx, sealer, body->rotate, acting_user(*caller));
  });
  // in_own_transaction already gives an ApiError, so it is passed on as it is; results taken
  // straight from the logic layer go through ApiError::from instead.
  if (!created) return std::unexpected(std::move(created.error()));
  return http::Response::json(201, snapshot_key_json(*created));
}

http::HandlerResult list_snapshot_keys(http::RequestContext& context) {
  auto caller = require_edge_admin(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto keys = logic::list_snapshot_keys(context.app().pool);
  if (!keys) return std::unexpected(ApiError::from(std::move(keys).error()));
  auto answer = json_array();
  for (const auto& key : *keys) answer.push_back(snapshot_key_json(key));
  return http::Response::json(200, answer);
}

http::HandlerResult retire_snapshot_key(http::RequestContext& context) {
  // The form of the id is not checked here. Whatever the path holds goes to
  // retire_snapshot_key_tx, and its error becomes the answer.
  const std::string key_id(context.param("key_id").value_or(""));
  auto caller = require_edge_admin(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto retired = in_own_transaction(context.app(), [&](db::Tx& tx) {
    return logic::retire_snapshot_key_tx(tx, key_id, acting_user(*caller));
  });
  if (!retired) return std::unexpected(std::move(retired.error()));
  return http::Response::empty(204);
}

// --- Relays -------------------------------------------------------------------------------------

http::HandlerResult register_relay(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_register_relay);
  if (!body) return std::unexpected(std::move(body.error()));
  auto caller = require_edge_admin(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // From here on the validator's text counts, not body->node_id, which still holds the id as it
  // was sent.
  auto node_id = logic::validate_relay_node_id(body->node_id);
  if (!node_id) return std::unexpected(ApiError::from(std::move(node_id).error()));
  // Looked up before the transaction begins, so that the request holds one connection at a time.
  auto team_id = logic::relay_client_team(app.pool, body->client_id);
  if (!team_id) return std::unexpected(ApiError::from(std::move(team_id).error()));
  // The row is complete before the transaction starts. The same object is registered, named in the
  // log and written into the 201 answer, so nothing has to be read back. node_id is moved from
  // here and must not be used afterwards.
  const auto relay =
      logic::new_relay_row(body->client_id, std::move(*node_id), *team_id, caller->user_id);
  const auto actor = acting_user(*caller);
  auto registered = in_own_transaction(
      app, [&](db::Tx& tx) { return logic::register_relay_tx(tx, relay, actor); });
  if (!registered) return std::unexpected(std::move(registered.error()));
  // The relay is registered from here on: a failed name lookup must not turn that into a 500,
  // which a retry would meet as 409.
  auto names = logic::lookup_user_names(*app.pool, std::span(&relay, 1));
  if (!names) {
    log::get(kEdgeLogTarget)
        ->error("Could not read the name of the user who registered the edge relay {}: {}",
                relay.node_key, names.error().debug());
  }
  // With the empty map relay_response finds no name and writes registeredByName as null, while the
  // id of the user is still sent.
  return http::Response::json(
      201, relay_response(relay, names ? *names : std::map<Uuid, std::string>()));
}

http::HandlerResult list_relays(http::RequestContext& context) {
  const auto& app = context.app();
  auto caller = require_edge_admin(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  auto relays = logic::list_relays(app.pool);
  if (!relays) return std::unexpected(ApiError::from(std::move(relays).error()));
  // One lookup covers the whole list, and each relay then only searches the map.
  auto names = logic::lookup_user_names(*app.pool, *relays);
  // Unlike in register_relay, nothing has been changed at this point, so a failed name lookup can
  // fail the whole request and the caller can simply ask again.
  if (!names) return std::unexpected(internal_failure("Database error: ", names.error()));
  auto answer = json_array();
  for (const auto& relay : *relays) answer.push_back(relay_response(relay, *names));
  return http::Response::json(200, answer);
}

http::HandlerResult remove_relay(http::RequestContext& context) {
  // Copied into a string of its own and passed on unchecked; remove_relay_tx decides whether such
  // a relay exists.
  const std::string node_key(context.param("node_key").value_or(""));
  auto caller = require_edge_admin(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const auto actor = acting_user(*caller);
  auto removed = in_own_transaction(
      context.app(), [&](db::Tx& tx) { return logic::remove_relay_tx(tx, node_key, actor); });
  if (!removed) return std::unexpected(std::move(removed.error()));
  return http::Response::empty(204);
}

// --- Fleet --------------------------------------------------------------------------------------

http::HandlerResult get_fleet(http::RequestContext& context) {
  auto caller = require_edge_admin(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // The clock is read once for the whole list, so load_fleet gets a single moment to judge all
  // nodes by.
  auto nodes = logic::load_fleet(context.app().pool, now());
  if (!nodes) return std::unexpected(ApiError::from(std::move(nodes).error()));
  auto answer = json_array();
  for (const auto& node : *nodes) answer.push_back(fleet_node_json(node));
  return http::Response::json(200, answer);
}

}  // namespace

std::expected<logic::AuthenticatedUser, ApiError> require_edge_admin(
    const http::RequestContext& context) {
  auto caller = require_caller(context);
  // Returned unchanged, and without recording a deny, since there is no caller to record it for.
  if (!caller) return caller;
  // Both halves matter: a system client is refused even if its is_admin is set.
  if (caller->is_admin && !caller->is_system_client()) return caller;
  logic::record_request_deny("manage_edge", logic::label(logic::PolicyReason::AdminAccessRequired),
                             context.app().pool, *caller, logic::ResourceKind::Edge, std::nullopt,
                             std::nullopt);
  return std::unexpected(ApiError::forbidden("Admin access required"));
}

// The names in braces must match those the handlers pass to context.param. Under another name the
// parameter would be missing, and value_or would quietly turn it into empty text. Only the two
// POST routes set a body limit, as theirs are the only handlers here that read a body.
std::vector<http::Route> edge_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/edge-snapshot",
       .operation = "export_snapshot",
       .handler = export_snapshot},
      {.method = "POST",
       .pattern = "/api/v1/edge/snapshot-keys",
       .operation = "create_snapshot_key",
       .handler = create_snapshot_key,
       .body_limit = http::kSmallBodyLimit},
      {.method = "GET",
       .pattern = "/api/v1/edge/snapshot-keys",
       .operation = "list_snapshot_keys",
       .handler = list_snapshot_keys},
      {.method = "DELETE",
       .pattern = "/api/v1/edge/snapshot-keys/{key_id}",
       .operation = "retire_snapshot_key",
       .handler = retire_snapshot_key},
      {.method = "POST",
       .pattern = "/api/v1/edge/relays",
       .operation = "register_relay",
       .handler = register_relay,
       .body_limit = http::kSmallBodyLimit},
      {.method = "GET",
       .pattern = "/api/v1/edge/relays",
       .operation = "list_relays",
       .handler = list_relays},
      {.method = "DELETE",
       .pattern = "/api/v1/edge/relays/{node_key}",
       .operation = "remove_relay",
       .handler = remove_relay},
      {.method = "GET",
       .pattern = "/api/v1/edge/fleet",
       .operation = "get_fleet",
       .handler = get_fleet},
  };
}

}  // namespace quorvel::rest
