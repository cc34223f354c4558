// Which policy governs a stage change, and how its approvers are described.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/governance/approval.hpp"

namespace quorvel::approval_routing_test {
namespace {

using logic::choose_governing_policy;
using logic::rank_policy_match;
using logic::routing_reason_of;

// The environment the policies are matched against. Ids that should not match are generated
// afresh, so they differ from this one.
const Uuid kRoutingEnvironment = Uuid::v4();

// A larger age gives an earlier creation time, so age 1 is newer than age 300. Fields not named
// keep their defaults; enabled is one of them, and the choices below need that default to count as
// enabled.
db::ApprovalPolicy routing_policy(std::string applies_to, int age_minutes,
                                  std::optional<int> auto_hours = std::nullopt) {
  return db::ApprovalPolicy{
      .id = Uuid::v4(),
      .applies_to = std::move(applies_to),
      .auto_approve_after_hours = auto_hours,
      .created_at = Timestamp(std::chrono::minutes(1'000'000 - age_minutes)),
  };
}

// A listed environment scores 3, production 2, everything 1, and 0 means the policy does not
// apply.
TEST(ApprovalRouting, PoliciesScoreByHowPreciselyTheyNameTheEnvironment) {
  // The matching id comes second, so looking at the first entry alone would fail.
  auto listed = routing_policy("specific_environments", 0);
  listed.environment_ids = std::vector<Uuid>{Uuid::v4(), kRoutingEnvironment};
  auto unlisted = routing_policy("specific_environments", 0);
  unlisted.environment_ids = std::vector<Uuid>{Uuid::v4()};
  // Names specific environments but has no list at all; this must score 0 and not match
  // everything.
  const auto no_list = routing_policy("specific_environments", 0);
  struct ScoreCase {
    db::ApprovalPolicy policy;
    std::string environment_type;
    int score;
  };
  // The environment type ignores case but must match whole, so production-eu scores 0. The scope
  // text is exact: All scores 0 here, whereas the policy summary shows an unknown scope as all.
  const std::vector<ScoreCase> cases{
      {routing_policy("all", 0), "Development", 1},
      {routing_policy("production_only", 0), "PRODUCTION", 2},
      {routing_policy("production_only", 0), "Production", 2},
      {routing_policy("production_only", 0), "production-eu", 0},
      {routing_policy("production_only", 0), "staging", 0},
      {listed, "Development", 3},
      {unlisted, "Production", 0},
      {no_list, "Production", 0},
      {routing_policy("All", 0), "Production", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rank_policy_match(c.policy, kRoutingEnvironment, c.environment_type), c.score)
        << c.policy.applies_to << " / " << c.environment_type;
  }
}

TEST(ApprovalRouting, TheBestScoreGovernsThenManualBeforeAutomaticThenTheNewest) {
  // The oldest policy of the set, yet it must win over all_new, because score 3 beats score 1
  // before age is looked at.
  auto specific_old = routing_policy("specific_environments", 500);
  specific_old.environment_ids = std::vector<Uuid>{kRoutingEnvironment};
  const auto all_new = routing_policy("all", 1);
  const auto all_old_manual = routing_policy("all", 300);
  // Newer than all_old_manual by 298 minutes but approving itself after 4 hours, so the older
  // manual policy must still win.
  const auto all_new_auto = routing_policy("all", 2, 4);
  const auto all_newer_manual = routing_policy("all", 100);
  // Would win on both score and age if enabled were ignored.
  auto disabled = routing_policy("specific_environments", 0);
  disabled.environment_ids = std::vector<Uuid>{kRoutingEnvironment};
  disabled.enabled = false;

  struct ChoiceCase {
    std::vector<db::ApprovalPolicy> policies;  // newest first, as the store lists them
    std::optional<Uuid> governing;
  };
  const std::vector<ChoiceCase> cases{
      {{disabled, all_new, specific_old}, specific_old.id},
      {{all_new_auto, all_old_manual}, all_old_manual.id},
      {{all_newer_manual, all_old_manual}, all_newer_manual.id},
      // The store's order decides only between equals; creation time does otherwise.
      {{all_old_manual, all_newer_manual}, all_newer_manual.id},
      {{disabled}, std::nullopt},
      {{routing_policy("production_only", 0)}, std::nullopt},
      {{}, std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto chosen = choose_governing_policy(cases[i].policies, kRoutingEnvironment, "staging");
    // Turns the choice into an optional id, so that no policy chosen can be compared with no
    // policy expected.
    EXPECT_EQ(chosen ? std::optional<Uuid>(chosen->id) : std::nullopt, cases[i].governing)
        << "case " << i;
  }
}

// The fallback flag changes the text just when users and roles are both listed. Roles alone are
// used even with the flag off, and the flag without roles adds nothing.
TEST(ApprovalRouting, TheRoutingReasonFollowsThePolicysLists) {
  const Uuid someone = Uuid::v4();
  struct ReasonCase {
    bool users;
    bool roles;
    bool fallback;
    std::string reason;
  };
  for (const auto& c : std::vector<ReasonCase>{
           {true, true, true, "Explicit approvers plus role fallback"},
           {true, true, false, "Explicit approvers only"},
           {true, false, true, "Explicit approvers only"},
           {false, true, false, "Role-based approvers"},
           {false, false, true, "No approver routing source configured"},
       }) {
    // A fresh policy each time, since the lists are filled only when the case asks for them and
    // would otherwise carry over.
    db::ApprovalPolicy policy;
    if (c.users) policy.approver_user_ids = {someone};
    if (c.roles) policy.approver_role_ids = {someone};
    policy.fallback_to_roles = c.fallback;
    EXPECT_EQ(routing_reason_of(policy), c.reason);
  }
}

}  // namespace
}  // namespace quorvel::approval_routing_test
