/*
 * Lists, creates and deletes roles over HTTP. Creation and deletion require an administrator and
 * run in a transaction of their own, which gets the activity log and the acting user along with
 * the change; listing reads straight from the role store. A deletion can also end without an error
 * and still be refused, when approval policies name the role as an approver. That case becomes a
 * 409 which lists the policies, and the transaction is left uncommitted.
 */
#include "rest/identity/roles.hpp"

#include <fmt/format.h>

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/access/policy.hpp"
#include "logic/identity/role.hpp"
#include "rest/access/caller.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

// How many of the approval policies that keep a role from being deleted the message names.
constexpr std::size_t kNamedPolicies = 10;

struct CreateRoleRequest {
  std::string name;
  std::string description;
};

// Fields are checked in order and the first failure wins: a body without both keys is refused for
// "name" alone. Neither text is checked for content here, so an empty string passes on to the
// logic layer.
json::Decoded<CreateRoleRequest> decode_create_role(const json::Json& body) {
  auto name = json::required<std::string>(body, "name");
  if (!name) return std::unexpected(std::move(name.error()));
  auto description = json::required<std::string>(body, "description");
  if (!description) return std::unexpected(std::move(description.error()));
  return CreateRoleRequest{std::move(*name), std::move(*description)};
}

// Always holds a value here. The id and the name are copied out of the caller, so the actor does
// not depend on his lifetime.
std::optional<logic::RoleLogic::Actor> role_actor(const logic::AuthenticatedUser& caller) {
  return logic::RoleLogic::Actor{.user_id = caller.user_id, .username = caller.username};
}

// Role changes are for system administrators; a refusal is audited like the guard's.
std::expected<logic::AuthenticatedUser, ApiError> require_manage_roles(
    const http::RequestContext& context) {
  auto caller = require_caller(context);
  if (!caller) return caller;
  if (caller->is_admin) return caller;
  // Recorded through the pool before any role transaction is open, so the audit entry does not
  // hang on a later commit or rollback.
  logic::record_handler_deny(
      context.app().pool, "manage_roles", logic::label(logic::PolicyReason::AdminAccessRequired),
      caller->policy_actor(), logic::ResourceKind::Role, std::nullopt, std::nullopt);
  return std::unexpected(ApiError::forbidden("Admin access required"));
}

// 409 naming the approval policies that still list the role among their approvers.
ApiError role_in_use(const std::vector<db::ApproverRoleUse>& policies) {
  // The text and the details part ways on long lists: with 12 policies the message quotes the
  // first 10 and ends in " and 2 more", while the details carry the id and name of all 12. Expects
  // at least one policy, which delete_role checks before it calls.
  std::string names;
  auto details = nlohmann::json::array();
  for (std::size_t i = 0; i < policies.size(); ++i) {
    if (i < kNamedPolicies) {
      // The separator goes before each name but the first, so two policies read 'A', 'B' with no
      // trailing comma.
      if (i) names += ", ";
      names += fmt::format("'{}'", policies[i].policy_name);
    }
    details.push_back(nlohmann::json{{"id", policies[i].policy_id.to_string()},
                                     {"name", policies[i].policy_name}});
  }
  if (policies.size() > kNamedPolicies) {
    names += fmt::format(" and {} more", policies.size() - kNamedPolicies);
  }
  // One policy needs its own wording, since both the noun and the verb change: "1 approval policy
  // uses it" against "3 approval policies use it".
  const std::string uses =
      policies.size() == 1
          ? fmt::format("1 approval policy uses it as an approver role ({})", names)
          : fmt::format("{} approval policies use it as an approver role ({})", policies.size(),
                        names);
  return ApiError::conflict(
      fmt::format("The role cannot be deleted: {}. Remove it from them first", uses), "role_in_use",
      nlohmann::json{{"policies", std::move(details)}});
}

http::HandlerResult list_roles(http::RequestContext& context) {
  auto roles = context.app().roles->list_roles();
  if (!roles) return std::unexpected(ApiError::from(std::move(roles.error())));
  return http::Response::json(200, logic::to_json(*roles));
}

http::HandlerResult create_role(http::RequestContext& context) {
  const auto& app = context.app();
  // The body is decoded before the caller is checked, so a malformed request gets its decoding
  // error whoever sent it.
  auto body = read_json_body(context.request(), decode_create_role);
  if (!body) return std::unexpected(std::move(body.error()));
  auto caller = require_manage_roles(context);
  if (!caller) return std::unexpected(std::move(caller.error()));

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  // A failed step leaves the transaction to its destructor, which rolls it back.
  auto role = logic::create_role_in_transaction(*tx, *app.activities, body->name, body->description,
                                                role_actor(*caller));
  if (!role) return std::unexpected(ApiError::from(std::move(role.error())));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  // Reached only after the commit, so the role in a 201 is one that was stored.
  return http::Response::json(201, logic::to_json(*role));
}

http::HandlerResult delete_role(http::RequestContext& context) {
  const auto& app = context.app();
  auto caller = require_manage_roles(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  // A missing path parameter is parsed as empty text, which is no UUID, and so ends in the same
  // invalid-input answer as a malformed one.
  auto id = Uuid::parse(context.param("id").value_or(""));
  if (!id) return std::unexpected(ApiError::invalid_input("invalid role_id"));

  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to start transaction: ", tx.error()));
  auto deletion = logic::delete_role_in_transaction(*tx, *app.activities, id->to_string(),
                                                    role_actor(*caller));
  if (!deletion) return std::unexpected(ApiError::from(std::move(deletion.error())));
  // Blocking policies arrive in a successful result, so the error check above does not catch them.
  // This test must come before the commit: returning here drops the transaction, which rolls it
  // back.
  if (!deletion->blocking_policies.empty()) {
    return std::unexpected(role_in_use(deletion->blocking_policies));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  return http::Response::empty(204);
}

}  // namespace

std::vector<http::Route> role_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/roles",
       .operation = "list_roles",
       .handler = list_roles},
      {.method = "POST",
       .pattern = "/api/v1/roles",
       .operation = "create_role",
       .handler = create_role},
      {.method = "DELETE",
       .pattern = "/api/v1/roles/{id}",
       .operation = "delete_role",
       .handler = delete_role},
  };
}

}  // namespace quorvel::rest
