// A team's approval requests over HTTP: paging bounds and `meta`, the status filter with its
// aliases and refusals (checked before the access check), the access check itself, the items
// with their policy, and a vote list that cannot be read failing the whole page.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/governance/approval_fixture.hpp"

namespace quorvel::testing::approval_listing_test {
namespace {

using approval_fixture::Person;
using approval_fixture::quoted;
using nlohmann::json;
using team_member_fixture::expect_error;

// Lists one team's approval requests over HTTP against a single app that the whole suite shares.
// The suite setup signs up three people, adds a policy and leaves five requests with fixed ages
// and statuses. The tests then name expected requests by their index in that list, where a higher
// index is a newer request. Paging and filter checks count on exactly those five, so a test that
// needs other data makes its own team, and the one that takes the votes table away puts it back
// before checking the reply.
class ApprovalListingTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Listing"));
    requester_ = new Person(approval_fixture::sign_up(
        *app_, "lister", {approval_fixture::kRequesterRole}));
    approver_ = new Person(approval_fixture::sign_up(
        *app_, "voter", {approval_fixture::kApproverRole}));
    outsider_ = new Person(approval_fixture::sign_up(*app_, "stranger", {}));
    approval_fixture::join(*app_, *requester_, *team_);
    approval_fixture::join(*app_, *approver_, *team_);
    policy_ = new Uuid(approval_fixture::add_policy(*app_, *team_, 1));
    // Five requests, oldest first: two stay pending, then one each approved, rejected and
    // auto-approved.
    requests_ = new std::vector<Uuid>();
    for (int i = 0; i < 5; ++i) {
      requests_->push_back(approval_fixture::request_deployment(*app_, *team_, *requester_));
      // Ages are set by hand so that the order does not hang on how fast the loop runs: index 0
      // becomes 10 minutes old and index 4 becomes 6, which makes newest first read 4, 3, 2, 1, 0.
      app_->execute(fmt::format(
          "UPDATE approval_requests SET created_at = NOW() - INTERVAL '{} minutes' WHERE id = {}",
          10 - i, quoted(requests_->back())));
    }
    const char* statuses[] = {"approved", "rejected", "auto_approved"};
    for (int i = 0; i < 3; ++i) {
      // Index 2 becomes approved, 3 rejected and 4 auto_approved. The status is written straight
      // to the row, so these requests are closed without a vote being cast.
      app_->execute(fmt::format("UPDATE approval_requests SET status = '{}' WHERE id = {}",
                                statuses[i], quoted((*requests_)[2 + i])));
    }
  }
  static void TearDownTestSuite() {
    delete requests_;
    delete policy_;
    delete outsider_;
    delete approver_;
    delete requester_;
    delete team_;
    delete app_;
  }

  HttpReply list(std::string_view query, const Person& who, const Uuid& team) {
    return list_at(team.to_string(), query, who);
  }
  HttpReply list(std::string_view query, const Person& who) { return list(query, who, *team_); }
  // Takes the team as plain text so that a malformed id can be put in the path; the overloads
  // above pass a real one. The query carries its own question mark, or is empty.
  HttpReply list_at(std::string_view team, std::string_view query, const Person& who) {
    return app_->request("GET",
                         fmt::format("/api/v1/teams/{}/approval-requests{}", team, query),
                         who.token);
  }
  // The page's requests by their index in `requests_`.
  std::vector<int> indices(const json& body) {
    std::vector<int> out;
    for (const auto& item : body["items"]) {
      for (int i = 0; i < static_cast<int>(requests_->size()); ++i) {
        // Keeps the order of the page, so comparing the result checks sorting as well as
        // membership. An id that is not in the list adds nothing.
        if (item["id"] == (*requests_)[i].to_string()) out.push_back(i);
      }
    }
    return out;
  }

  static TestApp* app_;
  static Uuid* team_;
  static Person *requester_, *approver_, *outsider_;
  static Uuid* policy_;
  static std::vector<Uuid>* requests_;
};

TestApp* ApprovalListingTest::app_ = nullptr;
Uuid* ApprovalListingTest::team_ = nullptr;
Person* ApprovalListingTest::requester_ = nullptr;
Person* ApprovalListingTest::approver_ = nullptr;
Person* ApprovalListingTest::outsider_ = nullptr;
Uuid* ApprovalListingTest::policy_ = nullptr;
std::vector<Uuid>* ApprovalListingTest::requests_ = nullptr;

TEST_F(ApprovalListingTest, PagesNewestFirstWithTheBoundsUsed) {
  struct Case {
    std::string query;
    std::int64_t offset, limit;
    std::vector<int> items;
  };
  // Bounds out of range are moved to the nearest allowed value, not refused, and `meta` reports
  // the value used: limit 0 or -3 becomes 1, 1000 becomes 200, offset -5 becomes 0. Without a
  // limit it is 50. An offset past the end, 9 of 5, gives an empty page while the total stays 5.
  const std::vector<Case> cases = {
      {"", 0, 50, {4, 3, 2, 1, 0}},
      {"?limit=0", 0, 1, {4}},
      {"?limit=-3&offset=1", 1, 1, {3}},
      {"?limit=1000", 0, 200, {4, 3, 2, 1, 0}},
      {"?offset=-5&limit=2", 0, 2, {4, 3}},
      {"?offset=3&limit=2&unknown=x", 3, 2, {1, 0}},
      {"?offset=9", 9, 50, {}},
  };
  for (const auto& c : cases) {
    const auto reply = list(c.query, *approver_);
    ASSERT_EQ(reply.status, 200u) << c.query << ": " << reply.body;
    const auto body = reply.json();
    EXPECT_EQ(indices(body), c.items) << c.query;
    EXPECT_EQ(body["meta"], json({{"offset", c.offset}, {"limit", c.limit}, {"total", 5}}))
        << c.query;
  }
}

TEST_F(ApprovalListingTest, StatusFilterReadsAliasesAndSkipsEmptyPieces) {
  struct Case {
    std::string query;
    std::vector<int> items;
  };
  // Pieces are trimmed and matched without regard to case, and both "auto-approved" and
  // "autoapproved" mean auto_approved. A filter with nothing but empty or blank pieces counts as
  // no filter, while "cancelled" is a valid status that no request here has.
  const std::vector<Case> cases = {
      {"?statuses=Pending,%20AUTO-APPROVED", {4, 1, 0}},
      {"?statuses=pending,,approved,", {2, 1, 0}},
      {"?statuses=autoapproved,rejected", {4, 3}},
      {"?statuses=", {4, 3, 2, 1, 0}},
      {"?statuses=,", {4, 3, 2, 1, 0}},
      {"?statuses=%20,%20", {4, 3, 2, 1, 0}},
      {"?statuses=cancelled", {}},
  };
  for (const auto& c : cases) {
    const auto reply = list(c.query, *approver_);
    ASSERT_EQ(reply.status, 200u) << c.query << ": " << reply.body;
    const auto body = reply.json();
    EXPECT_EQ(indices(body), c.items) << c.query;
    // The total counts the requests that pass the filter, not the team's five. It equals the page
    // size here because five requests fit in the default limit of 50.
    EXPECT_EQ(body["meta"]["total"], c.items.size()) << c.query;
  }
}

// Path and filter are refused before the access check, so even a stranger gets the 400.
TEST_F(ApprovalListingTest, RefusalsInOrder) {
  // Three things are wrong at once, the team id, the status and the caller's access; the answer
  // names the team id, so that is checked first.
  expect_error(list_at("abc", "?statuses=Done", *outsider_), 400, "invalid_input",
               "invalid team_id");
  // The message carries the piece after trimming, without the blanks sent around it.
  expect_error(list("?statuses=pending,%20Done%20", *outsider_), 400, "invalid_input",
               "invalid approval status: Done");
  auto reply = list("?offset=abc", *approver_);
  EXPECT_EQ(reply.status, 400u) << reply.body;
  // A parameter given twice is refused, even though each value would be fine alone.
  reply = list("?limit=1&limit=2", *approver_);
  EXPECT_EQ(reply.status, 400u) << reply.body;
  reply = list("", *outsider_);
  EXPECT_EQ(reply.status, 403u) << reply.body;
  EXPECT_EQ(reply.json()["code"], "policy_denied") << reply.body;
  // Sent without a token, which gives 401, unlike the signed-in stranger's 403.
  reply = app_->request("GET", "/api/v1/teams/" + team_->to_string() + "/approval-requests");
  EXPECT_EQ(reply.status, 401u) << reply.body;
}

TEST_F(ApprovalListingTest, ItemsCarryVotesAndTheirPolicyEvenSoftDeleted) {
  // A separate team keeps the request made below out of the five that the other tests count.
  const Uuid team = team_member_fixture::add_team(*app_, "Quiet");
  approval_fixture::join(*app_, *approver_, team);
  approval_fixture::join(*app_, *requester_, team);
  // A team without requests.
  auto reply = list("", *approver_, team);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Compares the raw text, which also pins the key order and that an empty list is sent as [] and
  // not null.
  EXPECT_EQ(reply.body, R"({"items":[],"meta":{"offset":0,"limit":50,"total":0}})");

  const Uuid policy = approval_fixture::add_policy(*app_, team, 1, "production_only");
  const Uuid request = approval_fixture::request_deployment(*app_, team, *requester_, "production");
  const auto voted = app_->request(
      "POST", "/api/v1/approval-requests/" + request.to_string() + "/reject", approver_->token,
      json{{"comment", "not now"}});
  ASSERT_EQ(voted.status, 200u) << voted.body;
  // Marks the policy deleted directly in the table, after the vote, so that the request still
  // points to a policy that is no longer live.
  app_->execute(fmt::format("UPDATE approval_policies SET deleted_at = NOW() WHERE id = {}",
                            quoted(policy)));

  reply = list("", *approver_, team);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = reply.json();
  ASSERT_EQ(body["items"].size(), 1u);
  const auto& item = body["items"][0];
  // The listing shows the same form as the action answered, but for its policy's deletion.
  auto expected = voted.json();
  EXPECT_TRUE(item["policy"]["deletedAt"].is_string()) << reply.body;
  // The deletion time comes from the database clock and cannot be known here, so it is copied over
  // from the item; all other fields must then match the reply to the vote.
  expected["policy"]["deletedAt"] = item["policy"]["deletedAt"];
  EXPECT_EQ(item, expected);
  EXPECT_EQ(item["policy"]["appliesTo"], "production_only");
  EXPECT_EQ(item["votes"][0]["comment"], "not now");
  for (const auto& entry : item["changeDiff"]["entries"]) {
    EXPECT_NE(std::find(entry["riskMarkers"].begin(), entry["riskMarkers"].end(),
                        "production-impact"),
              entry["riskMarkers"].end())
        << entry.dump();
  }
}

// A vote list that cannot be read fails the page: no partial list.
TEST_F(ApprovalListingTest, UnreadableVotesFailThePage) {
  // The app is shared, so the table gets its name back right after the request and before the
  // check. Otherwise later tests would run without it.
  app_->execute("ALTER TABLE approval_votes RENAME TO approval_votes_away");
  const auto reply = list("", *approver_);
  app_->execute("ALTER TABLE approval_votes_away RENAME TO approval_votes");
  expect_error(reply, 500, "internal", "Internal server error");
}

}  // namespace
}  // namespace quorvel::testing::approval_listing_test
