/*
 * Serves the endpoints for rule groups, variant allocations and stage criteria. A write handler
 * settles its input first, then passes a lambda to run_targeting_change, which owns begin and
 * commit and turns each failure into an ApiError. A value coming back means the change is
 * committed, so the flag is announced at that point and the answer built afterwards. Rule groups
 * are read again from the pool for their answer, while allocations and stage criteria are answered
 * from what the write returned.
 */
#include "rest/targeting/criteria.hpp"

#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/access/policy.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/flags/feature.hpp"
#include "logic/targeting/stage_criteria_tx.hpp"
#include "logic/targeting/targeting_request.hpp"
#include "logic/targeting/targeting_tx.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/json_body.hpp"
#include "rest/targeting/criteria_body.hpp"
#include "rest/targeting/snapshot_rule_group.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kCriteriaLogTarget = "cindral_backend::rest::criteria";

// The label completes the message, so "group id" gives "invalid group id" and the caller learns
// which id was wrong.
std::expected<Uuid, ApiError> criteria_uuid(std::string_view text, std::string_view label) {
  auto id = Uuid::parse(text);
  if (!id) return std::unexpected(ApiError::invalid_input("invalid " + std::string(label)));
  return *id;
}

// Maps both kinds of failure a change can return: a ServiceError goes through the general
// conversion, and a refusal gets its own fixed answer. Taken by value so that the error inside can
// be moved out.
ApiError criteria_failure(logic::TargetingFailure failure) {
  return std::visit(
      [](auto&& value) -> ApiError {
        using T = std::decay_t<decltype(value)>;
        // The variant is visited as an rvalue, so decltype(value) is a reference type; without the
        // decay it would not equal ServiceError and this branch would not be chosen.
        if constexpr (std::is_same_v<T, ServiceError>) {
          return ApiError::from(std::move(value));
        } else {
          // There is no default label, which lets a compiler that warns about unhandled
          // enumerators point out a new refusal. Until it is given a case, such a value ends in
          // the 500 below.
          switch (value) {
            case logic::TargetingRefusal::CriterionNotFound:
              return ApiError::not_found("Stage criterion not found");
            case logic::TargetingRefusal::StageNotFound:
              return ApiError::not_found("Feature stage not found");
            case logic::TargetingRefusal::GroupMissingFromSnapshot:
              break;
          }
          // Called with nullptr, the function returns its error branch, so error() is valid here.
          // This keeps the wording of that 500 in one place.
          return rule_group_missing_error(nullptr).error();
        }
      },
      std::move(failure));
}

// The database's reason stays in the log; the answer names only the step.
ApiError criteria_transaction_failure(std::string_view step, const ServiceError& error) {
  log::get(kCriteriaLogTarget)->error("{}: {}", step, error.debug());
  return ApiError::internal(std::string(step));
}

// One targeting change in a transaction of its own: begun, run, committed; a failed step drops
// the transaction, which rolls the change back.
template <class Change>
auto run_targeting_change(const http::RequestContext& context, Change&& change)
    -> std::expected<typename std::invoke_result_t<Change, db::Tx&>::value_type, ApiError> {
  // The change must return a std::expected by value whose error criteria_failure accepts. The
  // result keeps its value type and swaps the error for ApiError: a change yielding a
  // RuleGroupWrite gives back a RuleGroupWrite or an ApiError.
  auto tx = context.app().pool->begin();
  if (!tx) {
    return std::unexpected(criteria_transaction_failure("Failed to start transaction", tx.error()));
  }
  // The change borrows the transaction; committing is left to this function, so everything the
  // change does stands or falls together.
  auto outcome = std::forward<Change>(change)(*tx);
  if (!outcome) return std::unexpected(criteria_failure(std::move(outcome).error()));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(
        criteria_transaction_failure("Failed to commit transaction", committed.error()));
  }
  // Handed out after the commit has succeeded. When the commit fails, the outcome is dropped and
  // the caller gets the error, so a value can be taken as proof of a stored change.
  return std::move(*outcome);
}

// A committed change announces its flag; nothing the announcement meets reaches the caller.
void announce_criteria_change(const http::RequestContext& context,
                              const std::optional<Uuid>& feature_id) {
  // An empty id means there is no flag to announce, which is not an error.
  if (feature_id) context.app().features->broadcast_changed_feature(*feature_id);
}

// After the commit: the flag is announced, then the group is answered with its conditions as
// the pool now reads them (a failure of that read leaves the change committed).
http::HandlerResult answer_rule_group_change(const http::RequestContext& context,
                                             std::expected<logic::RuleGroupWrite, ApiError> write) {
  // Takes the whole expected, so creation and update can pass on their result unexamined; an error
  // leaves here with nothing announced.
  if (!write) return std::unexpected(std::move(write.error()));
  // Comes before the read because the change is already stored: if the read fails, the flag has
  // still been announced.
  announce_criteria_change(context, write->changed_feature);
  auto answer = logic::read_rule_group_response(context.app().pool, write->group);
  if (!answer) return std::unexpected(ApiError::from(std::move(answer.error())));
  return http::Response::json(200, logic::to_json(*answer));
}

// May the caller write the criterion's team's resources? The policy finds the team from the
// criterion and records its decision, allow or deny.
std::expected<void, ApiError> authorize_criterion_write(const http::RequestContext& context,
                                                        const Uuid& criteria_id) {
  // Three steps, each needing the one before: the caller from the request, the policy actor built
  // from the caller through the database, and the decision for that actor on this criterion. A
  // database failure while building the actor becomes an internal error, not a refusal.
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  const auto& pool = context.app().pool;
  auto actor = logic::build_policy_actor(*pool, *caller);
  if (!actor) return std::unexpected(internal_failure("Database error: ", actor.error()));
  return answer_policy_outcome(logic::authorize_resource_action(
      pool, *actor, criteria_id, logic::PolicyAction::WriteTeamResource,
      logic::ResourceKind::Criteria));
}

// This path has no id in it; the criterion comes in the body, so the body must be decoded before
// access can be decided. From there the order is access, conditions, transaction.
http::HandlerResult create_rule_group(http::RequestContext& context) {
  auto body = read_json_body(context.request(), decode_create_rule_group,
                             /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto criteria_id = criteria_uuid(body->criteria_id, "criteria id");
  if (!criteria_id) return std::unexpected(std::move(criteria_id.error()));
  // Stands before the check of the conditions, so a caller who may not write gets the refusal and
  // not remarks on the content.
  if (auto allowed = authorize_criterion_write(context, *criteria_id); !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  if (auto valid = logic::check_rule_conditions(body->conditions); !valid) {
    return std::unexpected(ApiError::from(std::move(valid.error())));
  }
  const auto conditions = logic::to_new_rule_conditions(body->conditions);
  const auto actor = acting_user(context);

  const auto& app = context.app();
  // Capturing by reference is sound because the lambda is run before run_targeting_change returns,
  // while body, conditions and actor are still alive.
  auto write = run_targeting_change(context, [&](db::Tx& tx) {
    return logic::create_rule_group_in_transaction(tx, *app.activities, *criteria_id,
                                                   body->logic_operator, conditions, actor);
  });
  return answer_rule_group_change(context, std::move(write));
}

// Group id from the path, new content from the body. The body is decoded first, so a request wrong
// in both is answered for its body.
http::HandlerResult update_rule_group(http::RequestContext& context) {
  auto body = read_json_body(context.request(), decode_update_rule_group,
                             /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto group_id = criteria_uuid(context.param("group_id").value_or(""), "group id");
  if (!group_id) return std::unexpected(std::move(group_id.error()));
  // Stays empty when the body brings no conditions, and is passed on that way, so the update step
  // can tell "none sent" from a list. Conditions that were sent are checked before they are
  // converted.
  std::optional<std::vector<db::NewRuleCondition>> conditions;
  if (body->conditions) {
    if (auto valid = logic::check_rule_conditions(*body->conditions); !valid) {
      return std::unexpected(ApiError::from(std::move(valid.error())));
    }
    conditions = logic::to_new_rule_conditions(*body->conditions);
  }
  const auto actor = acting_user(context);

  const auto& app = context.app();
  auto write = run_targeting_change(context, [&](db::Tx& tx) {
    return logic::update_rule_group_in_transaction(tx, *app.activities, *group_id,
                                                   body->logic_operator, conditions, actor);
  });
  return answer_rule_group_change(context, std::move(write));
}

// Needs no body. The change yields just the optional id of the flag, since no group is left to
// read back, and the answer is an empty 204.
http::HandlerResult delete_rule_group(http::RequestContext& context) {
  auto group_id = criteria_uuid(context.param("group_id").value_or(""), "group id");
  if (!group_id) return std::unexpected(std::move(group_id.error()));
  const auto actor = acting_user(context);

  const auto& app = context.app();
  auto changed = run_targeting_change(context, [&](db::Tx& tx) {
    return logic::delete_rule_group_in_transaction(tx, *app.activities, *group_id, actor);
  });
  // Tests the outer expected, not the optional inside it: a deletion that succeeded without a flag
  // to announce passes here and is answered with 204 all the same.
  if (!changed) return std::unexpected(std::move(changed.error()));
  announce_criteria_change(context, *changed);
  return http::Response::empty(204);
}

// The allocations are checked as one list before conversion and before the transaction, so a
// refused list does not reach the database.
http::HandlerResult set_variant_allocations(http::RequestContext& context) {
  auto body = read_json_body(context.request(), decode_set_variant_allocations,
                             /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto criteria_id = criteria_uuid(context.param("criteria_id").value_or(""), "criteria id");
  if (!criteria_id) return std::unexpected(std::move(criteria_id.error()));
  if (auto valid = logic::check_variant_allocations(body->allocations); !valid) {
    return std::unexpected(ApiError::from(std::move(valid.error())));
  }
  const auto allocations = logic::to_new_variant_allocations(body->allocations);
  const auto actor = acting_user(context);

  const auto& app = context.app();
  auto write = run_targeting_change(context, [&](db::Tx& tx) {
    return logic::set_variant_allocations_in_transaction(tx, *app.activities, *criteria_id,
                                                         allocations, actor);
  });
  if (!write) return std::unexpected(std::move(write.error()));
  // Announced once the commit is done and before the answer is built, as in the other writes.
  announce_criteria_change(context, write->feature_id);

  // An explicit array, so that a result without allocations is answered as [] and not as null.
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const auto& allocation : logic::to_variant_allocation_responses(write->allocations)) {
    answer.push_back(logic::to_json(allocation));
  }
  return http::Response::json(200, answer);
}

// Shared by the read and the replacement, so both answer with the same shape: an array in the
// order given, [] when there are no criteria.
http::Response stage_criteria_answer(const std::vector<logic::StageCriterionResponse>& criteria) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::array();
  for (const auto& criterion : criteria) answer.push_back(logic::to_json(criterion));
  return http::Response::json(200, answer);
}

http::HandlerResult get_stage_criteria(http::RequestContext& context) {
  auto stage_id = criteria_uuid(context.param("stage_id").value_or(""), "stage id");
  if (!stage_id) return std::unexpected(std::move(stage_id.error()));
  // Access is decided on the stage id alone, before the criteria are loaded, so a refused caller
  // costs no read of them.
  if (auto allowed = authorize_team_scoped_request(*stage_id, context, logic::ResourceKind::Stage);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }
  auto criteria = context.app().features->get_stage_criteria(stage_id->to_string());
  if (!criteria) return std::unexpected(ApiError::from(std::move(criteria.error())));
  return stage_criteria_answer(*criteria);
}

// Who may replace is the authentication guard's team-scope rule for the path.
http::HandlerResult set_stage_criteria(http::RequestContext& context) {
  auto body = read_json_body(context.request(), decode_stage_criteria, /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  auto stage_id = criteria_uuid(context.param("stage_id").value_or(""), "stage id");
  if (!stage_id) return std::unexpected(std::move(stage_id.error()));
  // Checks the complete list before the transaction begins, so one bad criterion refuses the
  // replacement as a whole.
  if (auto valid = logic::check_stage_criteria(*body); !valid) {
    return std::unexpected(ApiError::from(std::move(valid.error())));
  }
  const auto actor = acting_user(context);

  const auto& app = context.app();
  auto write = run_targeting_change(context, [&](db::Tx& tx) {
    return logic::set_stage_criteria_in_transaction(tx, *app.activities, *stage_id, *body, actor);
  });
  if (!write) return std::unexpected(std::move(write.error()));
  // The conversion below can fail, and by then the change is committed. Announcing first makes
  // sure the flag is announced even when the caller ends up with an error.
  announce_criteria_change(context, write->feature_id);
  auto answer = logic::to_stage_criterion_responses(write->criteria);
  if (!answer) return std::unexpected(ApiError::from(std::move(answer.error())));
  return stage_criteria_answer(*answer);
}

}  // namespace

// The placeholder names are those the handlers ask for: "group_id", "criteria_id" and "stage_id".
// A name changed on one side alone would leave the handler without its parameter. The update and
// the deletion of a group share a pattern, as do the read and the replacement of a stage's
// criteria; the method separates them.
std::vector<http::Route> criteria_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/rule-groups",
       .operation = "create_rule_group",
       .handler = create_rule_group},
      {.method = "PATCH",
       .pattern = "/api/v1/rule-groups/{group_id}",
       .operation = "update_rule_group",
       .handler = update_rule_group},
      {.method = "DELETE",
       .pattern = "/api/v1/rule-groups/{group_id}",
       .operation = "delete_rule_group",
       .handler = delete_rule_group},
      {.method = "PUT",
       .pattern = "/api/v1/criteria/{criteria_id}/variant-allocations",
       .operation = "set_variant_allocations",
       .handler = set_variant_allocations},
      {.method = "GET",
       .pattern = "/api/v1/stages/{stage_id}/criteria",
       .operation = "get_stage_criteria",
       .handler = get_stage_criteria},
      {.method = "PUT",
       .pattern = "/api/v1/stages/{stage_id}/criteria",
       .operation = "set_stage_criteria",
       .handler = set_stage_criteria},
  };
}

}  // namespace quorvel::rest
