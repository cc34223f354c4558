// One approval request as answers show it: the approvals it needs now, the AI risk summary a
// judgment row stands for, and the assembled item with its votes, policy and source.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "rest/governance/approval_request_response.hpp"

namespace quorvel::rest::approval_request_response_test {
namespace {

using nlohmann::ordered_json;
using Status = db::ApprovalRequestStatus;

// Sets just what these tests read back; the approver lists, delay and deletion time keep their
// defaults.
db::ApprovalPolicy policy_requiring(std::int32_t required) {
  db::ApprovalPolicy policy;
  policy.id = Uuid::v4();
  policy.name = "two eyes";
  policy.applies_to = "all";
  policy.required_approvers = required;
  return policy;
}

// Builds a request with a policy_id in each case, even where a test passes no policy row. Whether
// a policy counts as present is thus decided by the argument given to the functions under test,
// not by this id. The empty payload object means no policy copy and no snapshot id until a test
// puts one in.
db::ApprovalRequest request_of(Status status, std::optional<std::int32_t> override_count,
                               std::int32_t approved = 0) {
  db::ApprovalRequest request;
  request.id = Uuid::v4();
  request.policy_id = Uuid::v4();
  request.feature_id = Uuid::v4();
  request.requested_by = Uuid::v4();
  request.change_type = "stage_change";
  request.change_payload = nlohmann::json::object();
  request.status = status;
  request.required_approvers_override = override_count;
  request.approved_count = approved;
  request.approval_source = "quorvel";
  return request;
}

// Sends one request through the writer and parses the result, keeping member order. An empty
// policy, risk summary or reachable count stands for a value the caller could not supply.
ordered_json item_of(const db::ApprovalRequest& request, const std::vector<db::ApprovalVote>& votes,
                     const std::optional<db::ApprovalPolicy>& policy,
                     const std::optional<logic::AiRiskSummary>& ai_risk,
                     std::optional<std::int64_t> reachable) {
  std::string text;
  json::Writer out(text);
  write_approval_request(out, request, votes, policy, ai_risk, reachable);
  return ordered_json::parse(text);
}

// The number of approvals a request needs now comes from the policy row, else from the copy in the
// payload, else it is 1; an override can then raise it, within the limit of what can still be
// reached.
TEST(ApprovalRequestResponseTest, RequiredApprovalsEffective) {
  struct Case {
    const char* name;
    Status status;
    std::optional<std::int32_t> override_count;
    std::int32_t approved;
    std::optional<std::int32_t> policy;  // none: no policy row
    nlohmann::json payload;
    // How many approvals can still be reached, or none when that was not counted. A missing count
    // is not zero: with override 3 and policy 2, no count gives 3, while -4 gives 2.
    std::optional<std::int64_t> reachable;
    std::int32_t expected;
  };
  const nlohmann::json none = nlohmann::json::object();
  // The rows fit one rule: take the smaller of the override and the ceiling, but never go below
  // the base number. Override 3 with policy 2 gives 2 when 2 are reachable and 3 when 5 are. For
  // an approved request the ceiling is its own approved count: override 3, approved 2, policy 1
  // gives 2, although 9 are reachable. Auto-approved with no approvals falls back to the policy's
  // 1. A copy counts just when it is an integer that fits 32 bits, so 2.0 and 4294967296 both end
  // at the default of 1.
  const std::vector<Case> cases = {
      {"no override: the policy", Status::Pending, std::nullopt, 0, 2, none, 7, 2},
      {"override capped by what is reachable", Status::Pending, 3, 0, 2, none, 2, 2},
      {"override below what is reachable", Status::Pending, 3, 0, 2, none, 5, 3},
      {"override without a count", Status::Pending, 3, 0, 2, none, std::nullopt, 3},
      {"negative count counts as none reachable", Status::Pending, 3, 0, 2, none, -4, 2},
      {"approved: its approvals are what it reached", Status::Approved, 3, 2, 1, none, 9, 2},
      {"auto-approved likewise", Status::AutoApproved, 3, 0, 1, none, std::nullopt, 1},
      {"rejected without a count", Status::Rejected, 3, 0, 1, none, std::nullopt, 3},
      {"no policy, no copy", Status::Pending, std::nullopt, 0, std::nullopt, none, std::nullopt,
       1},
      {"no policy, the payload's copy", Status::Pending, std::nullopt, 0, std::nullopt,
       nlohmann::json{{"policy", {{"required_approvers", 3}}}}, std::nullopt, 3},
      {"a float in the copy", Status::Pending, std::nullopt, 0, std::nullopt,
       nlohmann::json{{"policy", {{"required_approvers", 2.0}}}}, std::nullopt, 1},
      {"beyond 32 bits in the copy", Status::Pending, std::nullopt, 0, std::nullopt,
       nlohmann::json{{"policy", {{"required_approvers", 4294967296LL}}}}, std::nullopt, 1},
      {"a copy that is no object", Status::Pending, std::nullopt, 0, std::nullopt,
       nlohmann::json{{"policy", 3}}, std::nullopt, 1},
      {"the policy row wins over the copy", Status::Pending, std::nullopt, 0, 4,
       nlohmann::json{{"policy", {{"required_approvers", 3}}}}, std::nullopt, 4},
      {"no policy, override over the copy", Status::Pending, 5, 0, std::nullopt,
       nlohmann::json{{"policy", {{"required_approvers", 3}}}}, 4, 4},
  };
  for (const auto& c : cases) {
    auto request = request_of(c.status, c.override_count, c.approved);
    request.change_payload = c.payload;
    // The named optional has to outlive the call, because the function receives a pointer into it;
    // a null pointer is how it learns that there is no policy row.
    const auto policy = c.policy ? std::optional(policy_requiring(*c.policy)) : std::nullopt;
    EXPECT_EQ(required_approvals_effective(request, policy ? &*policy : nullptr, c.reachable),
              c.expected)
        << c.name;
  }
}

// The current time is an argument, so the age limit of a pending judgment can be tested to the
// second without waiting.
TEST(ApprovalRequestResponseTest, AiRiskSummaryOfAJudgmentRow) {
  const Timestamp at = *parse_rfc3339("2024-05-01T12:00:00Z");
  // The model and completion time are filled for each status, so that the pending and failed rows
  // prove these are held back and not merely absent. Completion is fixed at five seconds before
  // the reference time, hence 11:59:55 in the expected texts, whatever the age.
  const auto row_of = [&](std::string status, std::chrono::seconds age,
                          std::optional<nlohmann::json> derived = std::nullopt) {
    db::AiJudgmentRow row;
    row.subject_id = Uuid::v4();
    row.status = std::move(status);
    row.created_at = at - age;
    row.derived = std::move(derived);
    row.model = "judge-1";
    row.completed_at = at - std::chrono::seconds(5);
    return row;
  };
  using std::chrono::seconds;
  struct Case {
    const char* name;
    db::AiJudgmentRow row;
    std::optional<std::string> json;  // none: no summary
  };
  // A judgment still pending at exactly 600 seconds stays pending; at 601 it is shown as failed. A
  // failed one hides its level even if the row has one. For a done row each part of the verdict is
  // read on its own: a level that is no string becomes null, reasons that are no list become
  // empty, the number 3 is dropped from among the reasons, and signals pass through with any type.
  // A verdict that is an array leaves all three empty but keeps the model and time.
  const std::vector<Case> cases = {
      {"pending for 599 seconds", row_of("pending", seconds(599)),
       R"({"status":"pending","level":null,"reasons":[],"signals":null,"model":null,"assessedAt":null})"},
      {"pending for 600 seconds", row_of("pending", seconds(600)),
       R"({"status":"pending","level":null,"reasons":[],"signals":null,"model":null,"assessedAt":null})"},
      {"pending for 601 seconds", row_of("pending", seconds(601)),
       R"({"status":"failed","level":null,"reasons":[],"signals":null,"model":null,"assessedAt":null})"},
      {"failed", row_of("failed", seconds(1), nlohmann::json{{"level", "high"}}),
       R"({"status":"failed","level":null,"reasons":[],"signals":null,"model":null,"assessedAt":null})"},
      {"done",
       row_of("done", seconds(60),
              nlohmann::json{{"level", "high"},
                             {"reasons", {"touches production", 3, "large audience"}},
                             {"signals", {{"clients", 12}}}}),
       R"({"status":"done","level":"high","reasons":["touches production","large audience"],)"
       R"("signals":{"clients":12},"model":"judge-1","assessedAt":"2024-05-01T11:59:55Z"})"},
      {"done with a level of another type and reasons that are no list",
       row_of("done", seconds(60),
              nlohmann::json{{"level", 3}, {"reasons", "x"}, {"signals", "raw"}}),
       R"({"status":"done","level":null,"reasons":[],"signals":"raw","model":"judge-1",)"
       R"("assessedAt":"2024-05-01T11:59:55Z"})"},
      {"done without a verdict", row_of("done", seconds(60), nlohmann::json::array({1})),
       R"({"status":"done","level":null,"reasons":[],"signals":null,"model":"judge-1",)"
       R"("assessedAt":"2024-05-01T11:59:55Z"})"},
      {"skipped", row_of("skipped", seconds(1)), std::nullopt},
      {"a word of a later version", row_of("queued", seconds(1)), std::nullopt},
  };
  for (const auto& c : cases) {
    const auto summary = logic::ai_risk_summary_of(c.row, at);
    // Stops the test on a mismatch, since the block below dereferences both the summary and the
    // expected text and relies on both being there.
    ASSERT_EQ(summary.has_value(), c.json.has_value()) << c.name;
    if (summary) {
      std::string text;
      json::Writer out(text);
      write_ai_risk_summary(out, *summary);
      // Compared as raw text, so a change in member order or in number and time formatting fails
      // too.
      EXPECT_EQ(text, *c.json) << c.name;
    }
  }
}

// Fixes the shape of an item for readers that depend on it: the full key list first, then the
// values that need a conversion on the way out.
TEST(ApprovalRequestResponseTest, ItemCarriesEveryMemberInOrder) {
  auto request = request_of(Status::Approved, std::nullopt, 1);
  request.id = *Uuid::parse("11111111-1111-4111-8111-111111111111");
  request.environment_id = *Uuid::parse("22222222-2222-4222-8222-222222222222");
  // One payload entry feeds two places: the snapshotId of changeDiff and the reviewedSnapshotId of
  // both votes.
  request.change_payload = {{"snapshot_id", "snap-9"}};
  request.eligible_approver_ids = {*Uuid::parse("33333333-3333-4333-8333-333333333333")};
  // A half second must come out as three digits, .500, whereas the vote times below, on the full
  // second, are written with no fraction at all.
  request.executed_at = *parse_rfc3339("2024-05-01T12:00:00.5Z");
  request.created_at = *parse_rfc3339("2024-05-01T10:00:00Z");
  request.updated_at = *parse_rfc3339("2024-05-01T12:00:00.5Z");
  request.approval_source = "jira";
  request.external_approver = nlohmann::json{{"system", "jira"}};
  // Leaves the comment unset, so the first vote shows null and the second gets its text
  // afterwards. The random ids are read back from the vector for the comparison.
  const auto vote_at = [](const char* at, db::ApprovalVoteValue value) {
    db::ApprovalVote vote;
    vote.id = Uuid::v4();
    vote.approver_id = Uuid::v4();
    vote.vote = value;
    vote.created_at = *parse_rfc3339(at);
    return vote;
  };
  // The rejecting vote is listed first and expected first, so the writer keeps the order it is
  // given.
  std::vector<db::ApprovalVote> votes = {
      vote_at("2024-05-01T11:00:00Z", db::ApprovalVoteValue::Reject),
      vote_at("2024-05-01T11:30:00Z", db::ApprovalVoteValue::Approve)};
  votes[1].comment = "fine";
  const auto policy = policy_requiring(1);

  const auto item = item_of(request, votes, policy, std::nullopt, 5);
  // Collecting the keys works as an order check because ordered_json iterates in the order of the
  // text; a plain json object would sort them.
  std::vector<std::string> keys;
  for (const auto& [key, value] : item.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "policyId", "featureId", "environmentId", "changeType",
                      "changePayload", "changeDescription", "requestedBy", "eligibleApproverIds",
                      "routingReason", "adminOverrideEnabled", "status", "approvedCount",
                      "rejectedCount", "executedAt", "createdAt", "updatedAt", "votes",
                      "changeDiff", "policy", "aiRisk", "requiredApprovalsEffective",
                      "externalRef", "requestReason", "approvalSource", "externalApprover"}));
  EXPECT_EQ(item["environmentId"], "22222222-2222-4222-8222-222222222222");
  EXPECT_EQ(item["status"], "approved");
  EXPECT_EQ(item["executedAt"], "2024-05-01T12:00:00.500Z");
  EXPECT_EQ(item["eligibleApproverIds"],
            ordered_json::array({"33333333-3333-4333-8333-333333333333"}));
  EXPECT_TRUE(item["changeDescription"].is_null());
  EXPECT_TRUE(item["aiRisk"].is_null());
  EXPECT_EQ(item["policy"]["requiredApprovers"], 1);
  EXPECT_EQ(item["approvalSource"], "jira");
  EXPECT_EQ(item["externalApprover"], ordered_json({{"system", "jira"}}));
  EXPECT_EQ(item["changeDiff"]["snapshotId"], "snap-9");
  ASSERT_EQ(item["votes"].size(), 2u);
  // The first vote is compared as a dumped string to pin its member order; the second then needs
  // checks just where it differs.
  EXPECT_EQ(item["votes"][0].dump(),
            ordered_json({{"id", votes[0].id.to_string()},
                          {"approverId", votes[0].approver_id.to_string()},
                          {"vote", "reject"},
                          {"comment", nullptr},
                          {"reviewedSnapshotId", "snap-9"},
                          {"createdAt", "2024-05-01T11:00:00Z"}})
                .dump());
  EXPECT_EQ(item["votes"][1]["vote"], "approve");
  EXPECT_EQ(item["votes"][1]["comment"], "fine");
  EXPECT_EQ(item["votes"][1]["reviewedSnapshotId"], "snap-9");
}

// The source is matched exactly: another case, an empty text or an unknown system all read as
// quorvel. The same loop shows how an item looks when its optional parts are missing.
TEST(ApprovalRequestResponseTest, SourceWordsAndAbsentValues) {
  struct Case {
    std::string stored;
    std::string_view word;
  };
  for (const auto& c : std::vector<Case>{{"quorvel", "quorvel"},
                                         {"jira", "jira"},
                                         {"auto", "auto"},
                                         {"", "quorvel"},
                                         {"JIRA", "quorvel"},
                                         {"github", "quorvel"}}) {
    // A new request for each case, with its optional fields unset and an empty payload, so the
    // null checks below do not depend on the source word.
    auto request = request_of(Status::Pending, std::nullopt);
    request.approval_source = c.stored;
    const auto item = item_of(request, {}, std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(item["approvalSource"], c.word) << c.stored;
    EXPECT_TRUE(item["policy"].is_null());
    EXPECT_TRUE(item["environmentId"].is_null());
    EXPECT_TRUE(item["executedAt"].is_null());
    EXPECT_TRUE(item["externalApprover"].is_null());
    // No votes must be an empty list and not null, unlike the policy and the external approver.
    EXPECT_EQ(item["votes"], ordered_json::array());
    // Without a snapshot id in the payload the request's own id stands for it.
    EXPECT_EQ(item["changeDiff"]["snapshotId"], request.id.to_string());
  }
}

}  // namespace
}  // namespace quorvel::rest::approval_request_response_test
