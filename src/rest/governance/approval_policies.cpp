/*
 * Serves the approval policy endpoints by chaining steps that each return either a value or an
 * error, where the first error ends the request and becomes its answer. The writes pass their
 * checked input to a logic function inside in_own_transaction and make no access check of their
 * own. The reads and the preview call require_authenticated_user with the team of the path or of
 * the loaded policy. The order of the steps decides which error a caller sees when several apply,
 * so moving one changes the behaviour of the endpoint.
 */
#include "rest/governance/approval_policies.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/governance/approval.hpp"
#include "logic/governance/approval_policy.hpp"
#include "logic/governance/approval_tx.hpp"
#include "logic/governance/freeze.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/governance/approval_policy_body.hpp"
#include "rest/governance/approval_policy_summary.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kApprovalPolicyNotFound = "Approval policy not found";
// Stands in for a requested status that is absent or blank in a preview.
constexpr std::string_view kDefaultPreviewStatus = "DEPLOYMENT_REQUESTED";

// A live policy, or 404 "Approval policy not found" for a missing or soft-deleted one.
std::expected<db::ApprovalPolicy, ApiError> load_live_policy(const app::AppState& app,
                                                             const Uuid& id) {
  auto policy = app.approvals->get_policy(id);
  if (!policy) return std::unexpected(ApiError::from(std::move(policy).error()));
  // Two layers are unwrapped: the outer result tells whether the lookup worked, the inner optional
  // whether there is such a policy. The inner one must be tested before deleted_at is read.
  if (!*policy || (*policy)->deleted_at) {
    return std::unexpected(ApiError::not_found(std::string(kApprovalPolicyNotFound)));
  }
  return std::move(**policy);
}

http::HandlerResult create_approval_policy(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_create_approval_policy);
  if (!body) return std::unexpected(std::move(body.error()));
  // The body's rules come before the path's team id, and all of them before any database work.
  auto policy = logic::validate_create_policy(*body, context.param("team_id").value_or(""));
  if (!policy) return std::unexpected(ApiError::from(std::move(policy).error()));
  const auto actor = acting_user(context);
  // Opened only once the body and the team id have passed validation, so refused input never
  // starts a transaction.
  auto created = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::create_approval_policy_tx(tx, *app.approvals, *app.activities, *policy, actor);
  });
  if (!created) return std::unexpected(std::move(created.error()));
  // Answers with the policy that the transaction returned, without reading it again.
  return http::Response::json(201, approval_policy_json(*created));
}

http::HandlerResult update_approval_policy(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_update_approval_policy);
  if (!body) return std::unexpected(std::move(body.error()));
  // Yields both the policy's id, parsed from the path, and the update itself. The policy is not
  // loaded here, so what the transaction reports about that id is what the caller gets.
  auto change = logic::validate_update_policy(*body, context.param("id").value_or(""));
  if (!change) return std::unexpected(ApiError::from(std::move(change).error()));
  const auto actor = acting_user(context);
  auto updated = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::update_approval_policy_tx(tx, *app.approvals, *app.activities, change->id,
                                            change->update, actor);
  });
  if (!updated) return std::unexpected(std::move(updated.error()));
  return http::Response::json(200, approval_policy_json(*updated));
}

http::HandlerResult get_approval_policy(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_uuid(context, "id", "invalid policy_id");
  if (!id) return std::unexpected(std::move(id.error()));
  // Loaded before the access check, so an id of no live policy is 404 to every caller.
  auto policy = load_live_policy(app, *id);
  if (!policy) return std::unexpected(std::move(policy.error()));
  // The path names only the policy, so the team to check against has to come from the loaded
  // record.
  if (auto allowed =
          require_authenticated_user(context, logic::ResourceKind::ApprovalPolicy, policy->team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  return http::Response::json(200, approval_policy_json(*policy));
}

http::HandlerResult list_approval_policies(http::RequestContext& context) {
  const auto& app = context.app();
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // The team is already known from the path, so access is settled before the policies are read,
  // unlike in get_approval_policy.
  if (auto allowed =
          require_authenticated_user(context, logic::ResourceKind::ApprovalPolicy, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto policies = app.approvals->list_team_policies(*team_id);
  if (!policies) return std::unexpected(ApiError::from(std::move(policies).error()));
  // Made an array from the start, so that a team without policies is answered with [] and not
  // null.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& policy : *policies) items.push_back(approval_policy_json(policy));
  return http::Response::json(200, items);
}

http::HandlerResult delete_approval_policy(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_uuid(context, "id", "invalid policy_id");
  if (!id) return std::unexpected(std::move(id.error()));
  const auto actor = acting_user(context);
  // Goes through the live check, so deleting a policy that is already deleted is a 404 and not a
  // second 204. The loaded record, not just its id, is handed to the transaction.
  auto policy = load_live_policy(app, *id);
  if (!policy) return std::unexpected(std::move(policy.error()));
  auto deleted = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::delete_approval_policy_tx(tx, *app.approvals, *app.activities, *policy, actor);
  });
  if (!deleted) return std::unexpected(std::move(deleted.error()));
  return http::Response::empty(204);
}

// The change type only passes this check and is echoed; it does not steer the preview.
std::expected<std::string, ApiError> preview_change_type(std::string_view sent) {
  // Surrounding blanks are forgiven: " stage_change " passes and is echoed as "stage_change". The
  // case must match exactly. A blank value gets the same message as an empty one.
  const auto change_type = text::trim(sent);
  if (change_type.empty())
    return std::unexpected(ApiError::invalid_input("changeType is required"));
  if (change_type != "stage_change" && change_type != "feature_change" &&
      change_type != "emergency_action") {
    return std::unexpected(ApiError::invalid_input(
        "changeType must be stage_change, feature_change, or emergency_action"));
  }
  // Copied into a string of its own, since the trimmed view only borrows the text of the body.
  return std::string(change_type);
}

// Combines the checked input, the policy match and the freeze lookup into one object. The outcome
// is a field of the answer, so a change that would be blocked is still answered with 200.
http::HandlerResult preview_approval_policy(http::RequestContext& context) {
  const auto& app = context.app();
  auto body = read_json_body(context.request(), decode_approval_policy_preview);
  if (!body) return std::unexpected(std::move(body.error()));
  auto team_id = path_uuid(context, "team_id", "invalid team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // A caller who may not act in the team learns nothing about the body.
  if (auto allowed =
          require_authenticated_user(context, logic::ResourceKind::ApprovalPolicy, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  // Comes from the body and not from the path, so it is parsed here, after the access check.
  auto environment_id = Uuid::parse(body->environment_id);
  if (!environment_id) return std::unexpected(ApiError::invalid_input("invalid environment_id"));
  auto change_type = preview_change_type(body->change_type);
  if (!change_type) return std::unexpected(std::move(change_type.error()));
  // Absent and blank are treated alike: both leave this view empty, and the default status is used
  // on the next line. Otherwise the trimmed text is matched and also echoed, so the answer shows
  // the status that was really previewed.
  const std::string_view trimmed_status =
      body->requested_status ? text::trim(*body->requested_status) : std::string_view();
  const std::string requested_status(trimmed_status.empty() ? kDefaultPreviewStatus
                                                            : trimmed_status);

  auto preview = app.approvals->preview_policy_match(*team_id, *environment_id, requested_status);
  if (!preview) return std::unexpected(ApiError::from(std::move(preview).error()));
  // A freeze only warns: it does not turn the outcome into "blocked".
  auto freeze = logic::load_active_freeze_windows(*app.pool, *team_id, *environment_id, now());
  if (!freeze) return std::unexpected(ApiError::from(std::move(freeze).error()));
  // Again two layers: an error has been returned above, and an empty optional here means no freeze
  // window was found for this moment. The warning is appended after those of the policy match, so
  // it comes last in the list.
  if (*freeze) {
    preview->warnings.push_back("Active freeze window '" + (*freeze)->name +
                                "' applies to this environment");
  }

  // The writer appends to this string, which must therefore stay in place until the object is
  // closed; only then is it moved into the response.
  std::string text;
  json::Writer answer(text);
  answer.begin_object();
  answer.member("changeType", *change_type);
  answer.member("requestedStatus", requested_status);
  answer.member("environmentId", environment_id->to_string());
  answer.member("outcome", logic::policy_match_outcome_text(preview->outcome));
  answer.key("policy");
  // The key is written even when no policy matched, with null as its value, so clients can rely on
  // its presence.
  if (preview->policy) {
    write_approval_policy_summary(answer, *preview->policy);
  } else {
    answer.null();
  }
  answer.key("eligibleApproversCount");
  // A missing count is written as null, which a client can tell from a count of 0.
  if (preview->eligible_approver_count) {
    answer.integer(*preview->eligible_approver_count);
  } else {
    answer.null();
  }
  answer.key("warnings").begin_array();
  for (const auto& warning : preview->warnings) answer.string(warning);
  answer.end_array();
  answer.member("reason", preview->message);
  answer.end_object();
  // The body is already serialized, so it is sent as text with the JSON content type;
  // Response::json, used by the other handlers, takes a JSON value instead.
  return http::Response::text(200, std::move(text), "application/json");
}

}  // namespace

// The names in braces must stay those the handlers ask for, "team_id" or "id". Two patterns are
// each shared by several methods, so a route is told apart by method and pattern together. The
// designated initializers have to follow the order in which http::Route declares its fields.
std::vector<http::Route> approval_policy_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/approval-policies",
       .operation = "create_approval_policy",
       .handler = create_approval_policy},
      {.method = "GET",
       .pattern = "/api/v1/teams/{team_id}/approval-policies",
       .operation = "list_approval_policies",
       .handler = list_approval_policies},
      {.method = "GET",
       .pattern = "/api/v1/approval-policies/{id}",
       .operation = "get_approval_policy",
       .handler = get_approval_policy},
      {.method = "PATCH",
       .pattern = "/api/v1/approval-policies/{id}",
       .operation = "update_approval_policy",
       .handler = update_approval_policy},
      {.method = "DELETE",
       .pattern = "/api/v1/approval-policies/{id}",
       .operation = "delete_approval_policy",
       .handler = delete_approval_policy},
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/approval-policy-preview",
       .operation = "preview_approval_policy",
       .handler = preview_approval_policy},
  };
}

}  // namespace quorvel::rest
