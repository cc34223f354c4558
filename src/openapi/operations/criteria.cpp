// Stage criteria, the variant allocations of a criterion, and rule groups.
#include "openapi/operations/tables.hpp"

namespace quorvel::openapi {
namespace {

// Every criteria operation documents these four refusals; only the read words its 403 apart.
std::vector<Response> criteria_answers(Response success, std::string forbidden = "Forbidden") {
  // The success answer comes first, then 400, 401, 403 and 404, so criteria_answers(bare(204,
  // "Rule group deleted")) yields 204, 400, 401, 403 "Forbidden", 404. A refusal added here shows
  // up in all six operations of this table at once.
  return {std::move(success), fault(400, "Invalid input"), fault(401, "Unauthorized"),
          fault(403, std::move(forbidden)), fault(404, "Not found")};
}

}  // namespace

// Builds the table afresh on each call. The two stage entries share one path and differ by method,
// as do PATCH and DELETE on a rule group, so a path has to be changed in both places. Each name in
// braces is repeated as the first argument of in_path, and nothing here checks that the two agree.
std::vector<Operation> criteria_operations() {
  // set_stage_criteria spells out its RequestBody because its body is a JSON array, while
  // json_body is given the name of a single schema. Creating a rule group is documented with 200
  // and the group itself, not 201, and deletion answers a bare 204. Fields an entry does not name,
  // such as access, keep the default of Operation.
  return {
      {.method = "GET",
       .path = "/api/v1/stages/{stage_id}/criteria",
       .operation_id = "get_stage_criteria",
       .tag = "Criteria",
       .parameters = {in_path("stage_id", "Stage ID")},
       .responses = criteria_answers(answer(200, "Stage criteria list",
                                            array_of(ref("StageCriterionResponse"))),
                                     "Not a member of the team that owns the stage")},
      {.method = "PUT",
       .path = "/api/v1/stages/{stage_id}/criteria",
       .operation_id = "set_stage_criteria",
       .tag = "Criteria",
       .parameters = {in_path("stage_id", "Stage ID")},
       .body = RequestBody{.content = {{"application/json",
                                        array_of(ref("CreateStageCriterionRequest"))}}},
       .responses = criteria_answers(answer(200, "Updated stage criteria",
                                            array_of(ref("StageCriterionResponse"))))},
      {.method = "PUT",
       .path = "/api/v1/criteria/{criteria_id}/variant-allocations",
       .operation_id = "set_variant_allocations",
       .tag = "Criteria",
       .parameters = {in_path("criteria_id", "Stage criterion ID")},
       .body = json_body("SetVariantAllocationsRequest"),
       .responses = criteria_answers(answer(200, "Updated variant allocations",
                                            array_of(ref("VariantAllocationResponse"))))},
      {.method = "POST",
       .path = "/api/v1/rule-groups",
       .operation_id = "create_rule_group",
       .tag = "Criteria",
       .body = json_body("CreateRuleGroupRequest"),
       .responses = criteria_answers(
           answer(200, "Rule group created", ref("CompoundRuleGroupResponse")))},
      {.method = "PATCH",
       .path = "/api/v1/rule-groups/{group_id}",
       .operation_id = "update_rule_group",
       .tag = "Criteria",
       .parameters = {in_path("group_id", "Rule group ID")},
       .body = json_body("UpdateRuleGroupRequest"),
       .responses = criteria_answers(
           answer(200, "Rule group updated", ref("CompoundRuleGroupResponse")))},
      {.method = "DELETE",
       .path = "/api/v1/rule-groups/{group_id}",
       .operation_id = "delete_rule_group",
       .tag = "Criteria",
       .parameters = {in_path("group_id", "Rule group ID")},
       .responses = criteria_answers(bare(204, "Rule group deleted"))},
  };
}

}  // namespace quorvel::openapi
