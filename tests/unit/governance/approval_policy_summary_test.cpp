// The short policy form of approval request answers: its members in order, the scope word of
// stored texts, and the deletion time of a soft-deleted policy.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "rest/governance/approval_policy_summary.hpp"

namespace quorvel::rest::approval_policy_summary_test {
namespace {

using nlohmann::ordered_json;

// A disabled, team-bound policy that both tests below copy and adjust. It fills several fields the
// short form must leave out (team, description, environments, enabled, AI risk mode), so a leak of
// one would show in the comparison of the whole text. deleted_at stays unset, which is why the
// base case expects null there.
db::ApprovalPolicy sample_policy() {
  db::ApprovalPolicy policy;
  // Upper-case digits go in and lower-case ones are expected, so the id is written from the parsed
  // value and not from its source text.
  policy.id = *Uuid::parse("0F6A3C1E-0000-4000-8000-00000000000A");
  policy.team_id = Uuid::v4();
  policy.name = " Two eyes ";
  policy.description = "not shown";
  policy.applies_to = "production_only";
  policy.environment_ids = std::vector<Uuid>{Uuid::v4()};
  policy.required_approvers = 2;
  // The same role twice on purpose: the list is expected back with both entries, so the writer
  // must not drop repeats.
  policy.approver_role_ids = {*Uuid::parse("00000000-0000-0000-0000-000000000001"),
                              *Uuid::parse("00000000-0000-0000-0000-000000000001")};
  policy.approver_user_ids = {};
  policy.allow_admin_override = true;
  policy.fallback_to_roles = false;
  policy.auto_approve_after_hours = 12;
  policy.enabled = false;
  policy.ai_risk_mode = "off";
  return policy;
}

// Reads the text back while the Writer still exists, so everything must have reached the string by
// then. The parse throws on malformed JSON, and ordered_json keeps the members as written.
ordered_json summary_of(const db::ApprovalPolicy& policy) {
  std::string text;
  json::Writer out(text);
  write_approval_policy_summary(out, policy);
  return ordered_json::parse(text);
}

TEST(ApprovalPolicySummaryTest, WritesEveryMemberInOrderAndLeavesThePolicyDetailsOut) {
  const auto json = summary_of(sample_policy());
  const ordered_json expected = ordered_json::parse(R"({
    "id": "0f6a3c1e-0000-4000-8000-00000000000a",
    "name": " Two eyes ",
    "appliesTo": "production_only",
    "requiredApprovers": 2,
    "approverRoleIds": ["00000000-0000-0000-0000-000000000001",
                        "00000000-0000-0000-0000-000000000001"],
    "approverUserIds": [],
    "allowAdminOverride": true,
    "fallbackToRoles": false,
    "autoApproveAfterHours": 12,
    "deletedAt": null
  })");
  // Compared as text, so that the member order counts.
  EXPECT_EQ(json.dump(), expected.dump());
}

TEST(ApprovalPolicySummaryTest, AbsentDelayIsNullAndADeletionShowsItsTimeInUtc) {
  auto policy = sample_policy();
  policy.auto_approve_after_hours.reset();
  // 10:20:30.250 at two hours ahead of UTC is 08:20:30.250Z; the milliseconds must survive the
  // shift.
  policy.deleted_at = *parse_rfc3339("2024-03-05T10:20:30.250+02:00");
  const auto json = summary_of(policy);
  EXPECT_TRUE(json["autoApproveAfterHours"].is_null());
  EXPECT_EQ(json["deletedAt"], "2024-03-05T08:20:30.250Z");
}

TEST(ApprovalPolicySummaryTest, StoredScopeTextsReadAsTheirWordOrAll) {
  struct Case {
    std::string stored;
    std::string_view word;
  };
  const std::vector<Case> cases = {
      {"specific_environments", "specific_environments"},
      {"production_only", "production_only"},
      {"all", "all"},
      // Only the exact texts are special; anything else is the widest scope.
      {"PRODUCTION_ONLY", "all"},
      {"specific_environments ", "all"},
      {"", "all"},
      {"staging_only", "all"},
  };
  // Checks the word function alone and the written member too, so that the two cannot drift apart.
  for (const auto& c : cases) {
    EXPECT_EQ(applies_to_word(c.stored), c.word) << c.stored;
    auto policy = sample_policy();
    policy.applies_to = c.stored;
    EXPECT_EQ(summary_of(policy)["appliesTo"], c.word) << c.stored;
  }
}

}  // namespace
}  // namespace quorvel::rest::approval_policy_summary_test
