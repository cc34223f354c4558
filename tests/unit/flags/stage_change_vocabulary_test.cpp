// The shared stage-change rules: roles per requested move, request kinds, risk markers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/flags/stage_change_vocabulary.hpp"
#include "logic/identity/role.hpp"

namespace quorvel::stage_change_vocabulary_test {
namespace {

using logic::approval_risk_markers;
using logic::check_stage_change_role;
using logic::push_unique_string;
using logic::stage_change_kind;

// Sets just the id and the name, the two fields that the cases below play against each other; the
// rest keeps its defaults.
db::Role vocabulary_role(const Uuid& id, std::string name) {
  return db::Role{.id = id, .name = std::move(name)};
}

// Asking for a deployment or rollback takes the Requester role, deciding on one takes Approver,
// and carrying one out takes either. One fitting role in the list is enough, whatever its
// position, and Team Admin adds no right to decide.
TEST(StageChangeVocabulary, EachMoveNeedsItsRoleAndUnknownWordsFailFirst) {
  const auto requester = vocabulary_role(logic::kRequesterRoleId, "Requester");
  const auto approver = vocabulary_role(logic::kApproverRoleId, "Approver");
  const auto team_admin = vocabulary_role(logic::kTeamAdminRoleId, "Team Admin");
  // A custom role is never a predefined one, whatever its name says.
  const auto impostor = vocabulary_role(Uuid::v4(), "Approver");
  // The refusals are compared in full, so each of these texts is fixed word for word.
  const std::string request_refusal =
      "Only users with 'Requester' role can request deployments or rollbacks";
  const std::string decision_refusal =
      "Only users with 'Approver' role can approve or reject requests";
  const std::string execution_refusal =
      "Only users with 'Requester' or 'Approver' role can execute deployments or rollbacks";

  // One call: the roles a user holds, the status asked for and the expected refusal.
  struct RoleCase {
    std::vector<db::Role> roles;
    std::string requested;
    std::string refusal;  // empty: allowed
  };
  // An empty role list meets each of the three refusals in turn. In the last three rows the user
  // does hold roles, yet the answer is about the word: lower case, a status that cannot be
  // requested, and a leading blank. The blank is kept in the message, which is why two spaces
  // follow its colon.
  const std::vector<RoleCase> cases{
      {{requester, team_admin}, "DEPLOYMENT_REQUESTED", ""},
      {{team_admin, requester}, "DEPLOYED", ""},
      {{requester, team_admin}, "ROLLBACK_REJECTED", decision_refusal},
      {{approver}, "DEPLOYMENT_REJECTED", ""},
      {{approver}, "ROLLBACKED", ""},
      {{approver}, "ROLLBACK_REQUESTED", request_refusal},
      {{impostor}, "DEPLOYMENT_REJECTED", decision_refusal},
      {{}, "DEPLOYMENT_REQUESTED", request_refusal},
      {{}, "ROLLBACK_REJECTED", decision_refusal},
      {{}, "DEPLOYED", execution_refusal},
      {{requester, approver}, "deployed", "Unknown stage change request type: deployed"},
      {{requester},
       "DEPLOYMENT_APPROVED",
       "Unknown stage change request type: DEPLOYMENT_APPROVED"},
      {{requester}, " DEPLOYED", "Unknown stage change request type:  DEPLOYED"},
  };
  for (const auto& c : cases) {
    auto outcome = check_stage_change_role(c.roles, c.requested);
    if (c.refusal.empty()) {
      // The streamed text, and with it the call to error(), is evaluated only when the expectation
      // fails, so a successful outcome is not asked for an error.
      EXPECT_TRUE(outcome.has_value()) << c.requested << ": " << outcome.error().debug();
    } else {
      // Stops the test before error() is read from an outcome that has none.
      ASSERT_FALSE(outcome.has_value()) << c.requested;
      EXPECT_EQ(outcome.error(), ServiceError::invalid_input(c.refusal)) << c.requested;
    }
  }
}

// The kind depends on both the change type and the payload's "next_status". DEPLOYED carries out a
// change and does not request one, so it has no kind.
TEST(StageChangeVocabulary, OnlyRequestedStageChangesHaveAKind) {
  struct KindCase {
    std::string change_type;
    nlohmann::json payload;
    std::optional<std::string_view> kind;
  };
  // A number under the key, another key name, an array payload and another change type each give
  // no kind; none of them is an error.
  const std::vector<KindCase> cases{
      {"stage_change", {{"next_status", "DEPLOYMENT_REQUESTED"}}, "deployment"},
      {"stage_change", {{"next_status", "ROLLBACK_REQUESTED"}}, "rollback"},
      {"stage_change", {{"next_status", "DEPLOYED"}}, std::nullopt},
      {"stage_change", {{"next_status", 3}}, std::nullopt},
      {"stage_change", {{"status", "DEPLOYMENT_REQUESTED"}}, std::nullopt},
      {"stage_change", nlohmann::json::array({"DEPLOYMENT_REQUESTED"}), std::nullopt},
      {"flag_update", {{"next_status", "DEPLOYMENT_REQUESTED"}}, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(stage_change_kind(c.change_type, c.payload), c.kind) << c.payload.dump();
}

// "production-impact" comes from a production_only scope, whatever the environment, or from an
// environment type that equals "production" in any case. "emergency-action" comes from a rollback
// status.
TEST(StageChangeVocabulary, RiskMarkersFollowScopeEnvironmentTypeAndRollback) {
  using Markers = std::vector<std::string>;
  struct MarkerCase {
    std::string scope;
    std::string environment_type;
    std::string status;
    Markers markers;
  };
  // The type must match as a whole word: a trailing blank or the suffix "-eu" gives no marker. The
  // lists are compared in order, so production impact has to come before the emergency action when
  // both apply.
  const std::vector<MarkerCase> cases{
      {"production_only", "staging", "DEPLOYMENT_REQUESTED", {"production-impact"}},
      {"all", "PRODUCTION", "DEPLOYMENT_REQUESTED", {"production-impact"}},
      {"all", "production ", "DEPLOYMENT_REQUESTED", {}},
      {"all", "production-eu", "DEPLOYMENT_REQUESTED", {}},
      {"specific_environments", "Development", "ROLLBACK_REQUESTED", {"emergency-action"}},
      {"all", "Development", "ROLLBACKED", {"emergency-action"}},
      {"production_only",
       "Production",
       "ROLLBACK_REQUESTED",
       {"production-impact", "emergency-action"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(approval_risk_markers(c.scope, c.environment_type, c.status), c.markers)
        << c.scope << " / " << c.environment_type << " / " << c.status;
  }

  // A word already in the list is skipped and a new one goes to the end. Two markers plus three
  // pushes, one of them known and one repeated, leave three, with the earlier order unchanged.
  Markers merged{"production-impact", "emergency-action"};
  for (const auto* marker : {"production-impact", "rollback-impact", "rollback-impact"})
    push_unique_string(merged, marker);
  EXPECT_EQ(merged, (Markers{"production-impact", "emergency-action", "rollback-impact"}));
}

}  // namespace
}  // namespace quorvel::stage_change_vocabulary_test
