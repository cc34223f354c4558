// The approval store: policies, requests, votes, listings and the stage lookup.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "db/approval_fixture.hpp"

namespace quorvel::approval_store_test {
namespace {

using db::ApprovalRequestStatus;
using db::ApprovalVoteValue;
using testing::kFixtureApproverRole;

// Checks the store against the database: policies, requests and votes go in through it and are
// read back as whole records, listings or counts. Requests refer to a policy and votes to a
// request, so a test adds them in that order. Where a test needs a certain age, status or deletion
// mark, it sets it with plain SQL. Refusals arrive as errors in the result, while a lookup that
// finds nothing succeeds with an empty optional, which is why many reads are checked on two
// levels.
class ApprovalStoreTest : public testing::ApprovalDatabaseTest {
 protected:
  // The voter has to be a stored user: a vote under an unknown id ends in a database error, as a
  // later test shows.
  Uuid approver(const std::string& name) { return add_member(name, {kFixtureApproverRole}); }

  // The required number of approvals travels with the vote. With the default of 1 the first
  // approval is enough; with 2 the request stays pending until the second.
  Result<db::ApprovalRequest> vote(const db::ApprovalRequest& request, const Uuid& voter,
                                   ApprovalVoteValue value, int required = 1) {
    return store_.record_vote(
        db::NewApprovalVote{.request_id = request.id, .approver_id = voter, .vote = value},
        required);
  }
};

TEST_F(ApprovalStoreTest, PoliciesRoundTripAndKeepAnAbsentEnvironmentListApartFromAnEmptyOne) {
  auto input = policy_input();
  input.description = "Two eyes";
  input.auto_approve_after_hours = 4;
  input.approver_user_ids = {requester_};
  const auto without_list = add_policy(input);
  // The same input is used again, so the second policy differs only in its scope and in having a
  // list with nothing in it.
  input.applies_to = "specific_environments";
  input.environment_ids = std::vector<Uuid>{};
  const auto with_empty_list = add_policy(input);

  auto read = store_.get_policy(without_list.id);
  ASSERT_TRUE(read.has_value()) << read.error().debug();
  ASSERT_TRUE(read->has_value());
  // Compares the whole record, so what the insert returned must match what a later read finds,
  // field by field.
  EXPECT_EQ(**read, without_list);
  EXPECT_EQ(without_list.environment_ids, std::nullopt);
  EXPECT_EQ(without_list.description, "Two eyes");
  EXPECT_EQ(without_list.auto_approve_after_hours, 4);
  EXPECT_EQ(without_list.approver_user_ids, std::vector<Uuid>{requester_});
  EXPECT_EQ(without_list.ai_risk_mode, "advisory");
  EXPECT_EQ(with_empty_list.environment_ids, std::vector<Uuid>{});

  // An unknown id is no error for a read: the result succeeds and the optional inside is empty.
  auto missing = store_.get_policy(Uuid::v4());
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(ApprovalStoreTest, PolicyWordsOutsideTheirListsAreRefusedByTheTable) {
  // Each pair holds one wrong word beside a valid one, so a refusal can only come from the column
  // under test: first applies_to, then ai_risk_mode.
  for (auto [applies_to, mode] : {std::pair{"everything", "advisory"}, {"all", "strict"}}) {
    auto input = policy_input();
    input.applies_to = applies_to;
    input.ai_risk_mode = mode;
    auto refused = store_.insert_policy(input);
    ASSERT_FALSE(refused.has_value()) << applies_to << " " << mode;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_policies"), 0);
}

TEST_F(ApprovalStoreTest, UpdatesMergeGivenFieldsAndNeverReachADeletedPolicy) {
  auto input = policy_input();
  input.auto_approve_after_hours = 6;
  const auto policy = add_policy(input);

  // An update with no field set must return the record unchanged, which shows that absent fields
  // are not written as empty ones.
  auto same = store_.update_policy(policy.id, db::ApprovalPolicyUpdate{});
  ASSERT_TRUE(same.has_value()) << same.error().debug();
  EXPECT_EQ(*same, policy);

  auto changed = store_.update_policy(
      policy.id, db::ApprovalPolicyUpdate{.name = "Renamed", .required_approvers = 3});
  ASSERT_TRUE(changed.has_value()) << changed.error().debug();
  EXPECT_EQ(changed->name, "Renamed");
  EXPECT_EQ(changed->required_approvers, 3);
  // Neither this field nor applies_to was given in the update, so both keep their earlier values.
  EXPECT_EQ(changed->auto_approve_after_hours, 6);
  EXPECT_EQ(changed->applies_to, "all");

  // Deletion is a mark on the row. Reading by id still returns the policy with its deletion time,
  // but an update answers not found, just as it does for an id that never existed.
  run("UPDATE approval_policies SET deleted_at = NOW() WHERE id = $1", policy.id);
  auto deleted = store_.get_policy(policy.id);
  ASSERT_TRUE(deleted.has_value() && deleted->has_value());
  EXPECT_TRUE((*deleted)->deleted_at.has_value());
  auto refused = store_.update_policy(policy.id, db::ApprovalPolicyUpdate{.name = "Back"});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), ServiceError::not_found(policy.id));
  auto missing = store_.update_policy(Uuid::v4(), db::ApprovalPolicyUpdate{});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
}

TEST_F(ApprovalStoreTest, TeamPoliciesAreTheLiveOnesNewestFirst) {
  const auto older = add_policy(policy_input());
  const auto newer = add_policy(policy_input());
  const auto deleted = add_policy(policy_input());
  // One policy is moved an hour back so that the expected order does not hang on how close
  // together the inserts ran.
  run("UPDATE approval_policies SET created_at = NOW() - interval '1 hour' WHERE id = $1",
      older.id);
  run("UPDATE approval_policies SET deleted_at = NOW() WHERE id = $1", deleted.id);
  // A live policy of another team, which the listing must leave out. Together with the deleted
  // one, two of the four policies remain.
  add_policy([&] {
    auto input = policy_input();
    input.team_id = add_team("other");
    return input;
  }());

  auto listed = store_.list_team_policies(team_);
  ASSERT_TRUE(listed.has_value()) << listed.error().debug();
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].id, newer.id);
  EXPECT_EQ((*listed)[1].id, older.id);
}

TEST_F(ApprovalStoreTest, ARequestStartsPendingAndNeedsALivePolicy) {
  const auto policy = add_policy(policy_input());
  // No stage row stands behind this id. It only has to come back from the payload, where it is
  // kept as text.
  const Uuid stage = Uuid::v4();
  const auto request = add_request(policy, {requester_}, stage);
  EXPECT_EQ(request.status, ApprovalRequestStatus::Pending);
  EXPECT_EQ(request.approved_count, 0);
  EXPECT_EQ(request.rejected_count, 0);
  EXPECT_EQ(request.approval_source, "quorvel");
  EXPECT_EQ(request.executed_at, std::nullopt);
  EXPECT_EQ(request.required_approvers_override, std::nullopt);
  EXPECT_EQ(request.change_payload.tree()["stage_id"], stage.to_string());
  EXPECT_EQ(request.eligible_approver_ids, std::vector<Uuid>{requester_});

  auto read = store_.get_request(request.id);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ(**read, request);

  // The policy row still exists after this, so a plain reference to it would hold. The insert
  // itself has to look at the deletion mark.
  run("UPDATE approval_policies SET deleted_at = NOW() WHERE id = $1", policy.id);
  auto refused = store_.insert_request(db::NewApprovalRequest{.policy_id = policy.id,
                                                              .feature_id = feature_,
                                                              .change_type = "stage_change",
                                                              .change_payload = {},
                                                              .requested_by = requester_});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(),
            ServiceError::invalid_input("The approval policy was deleted while the request was "
                                        "made. Request the change again."));
  // The one request is the earlier one; the refused insert left nothing behind.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 1);
}

TEST_F(ApprovalStoreTest, AJiraDecisionKeepsItsOutsideApprover) {
  const auto request = add_request(add_policy(policy_input()));
  run("UPDATE approval_requests SET approval_source = 'jira', status = 'approved', "
      "external_approver = '{\"accountId\": \"a-1\", \"issueKey\": \"OPS-7\"}' WHERE id = $1",
      request.id);
  auto read = store_.get_request(request.id);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->approval_source, "jira");
  // Compared as JSON values, so the order of the keys does not matter, but their spelling must
  // survive unchanged.
  EXPECT_EQ((*read)->external_approver,
            nlohmann::json({{"accountId", "a-1"}, {"issueKey", "OPS-7"}}));
}

TEST_F(ApprovalStoreTest, VotesCountUntilTheRequiredNumberOrTheFirstReject) {
  const auto policy = add_policy(policy_input());
  const Uuid first = approver("first");
  const Uuid second = approver("second");

  const auto approved = add_request(policy);
  // With 2 required, the first approval raises the count to 1 and leaves the request pending; the
  // second raises it to 2 and approves it.
  auto one = vote(approved, first, ApprovalVoteValue::Approve, 2);
  ASSERT_TRUE(one.has_value()) << one.error().debug();
  EXPECT_EQ(one->status, ApprovalRequestStatus::Pending);
  EXPECT_EQ(one->approved_count, 1);
  auto two = vote(approved, second, ApprovalVoteValue::Approve, 2);
  ASSERT_TRUE(two.has_value()) << two.error().debug();
  EXPECT_EQ(two->status, ApprovalRequestStatus::Approved);
  EXPECT_EQ(two->approved_count, 2);

  const auto rejected = add_request(policy);
  ASSERT_TRUE(vote(rejected, first, ApprovalVoteValue::Approve, 2).has_value());
  // One reject settles the request at once, whatever number is required. The approval given before
  // it stays counted, so both counts end at 1.
  auto reject = vote(rejected, second, ApprovalVoteValue::Reject, 2);
  ASSERT_TRUE(reject.has_value()) << reject.error().debug();
  EXPECT_EQ(reject->status, ApprovalRequestStatus::Rejected);
  EXPECT_EQ(reject->approved_count, 1);
  EXPECT_EQ(reject->rejected_count, 1);

  auto votes = store_.list_votes(rejected.id);
  ASSERT_TRUE(votes.has_value()) << votes.error().debug();
  ASSERT_EQ(votes->size(), 2u);
  // The votes are expected in the order in which they were cast.
  EXPECT_EQ((*votes)[0].approver_id, first);
  EXPECT_EQ((*votes)[0].vote, ApprovalVoteValue::Approve);
  EXPECT_EQ((*votes)[1].vote, ApprovalVoteValue::Reject);
}

TEST_F(ApprovalStoreTest, ARefusedVoteLeavesNoRowAndNoCount) {
  const auto policy = add_policy(policy_input());
  const Uuid voter = approver("voter");
  const auto request = add_request(policy);
  ASSERT_TRUE(vote(request, voter, ApprovalVoteValue::Approve, 2).has_value());

  // The second vote differs in value on purpose: a voter can neither vote twice nor turn an
  // approval into a reject. The counts stay at 1 and 0, so the refused vote changed nothing on the
  // request either.
  auto twice = vote(request, voter, ApprovalVoteValue::Reject, 2);
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error(), ServiceError::already_exists("vote"));
  auto after = store_.get_request(request.id);
  ASSERT_TRUE(after.has_value() && after->has_value());
  EXPECT_EQ((*after)->approved_count, 1);
  EXPECT_EQ((*after)->rejected_count, 0);
  EXPECT_EQ((*after)->status, ApprovalRequestStatus::Pending);

  run("UPDATE approval_requests SET status = 'approved' WHERE id = $1", request.id);
  // A fresh voter, so that the refusal comes from the status and not from an earlier vote.
  auto late = vote(request, approver("late"), ApprovalVoteValue::Approve, 2);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error(), ServiceError::invalid_input("Request is already resolved"));
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_votes WHERE request_id = $1", request.id), 1);

  // Needs a new request, because the one above is resolved and would be refused for that reason
  // first.
  auto unknown_voter = vote(add_request(policy), Uuid::v4(), ApprovalVoteValue::Approve);
  ASSERT_FALSE(unknown_voter.has_value());
  EXPECT_EQ(unknown_voter.error().kind(), ErrorKind::DatabaseError);
}

TEST_F(ApprovalStoreTest, StatusWritesAndCancelsAreGuardedAsTheirCallersNeed) {
  const auto policy = add_policy(policy_input());
  const auto request = add_request(policy);

  auto cancelled = store_.cancel_request(request.id);
  ASSERT_TRUE(cancelled.has_value()) << cancelled.error().debug();
  EXPECT_EQ(cancelled->status, ApprovalRequestStatus::Cancelled);
  // A request already cancelled and an id that was never stored get the same answer, so a caller
  // cannot tell the two apart from this error.
  for (const Uuid& id : {request.id, Uuid::v4()}) {
    auto again = store_.cancel_request(id);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), ServiceError::invalid_input("Request is already resolved"));
  }

  // The unguarded write: any status over any other, the execution time kept when absent.
  const Timestamp executed = Timestamp(std::chrono::seconds(1'700'000'000));
  auto approved =
      store_.update_request_status(request.id, ApprovalRequestStatus::Approved, executed);
  ASSERT_TRUE(approved.has_value()) << approved.error().debug();
  EXPECT_EQ(approved->status, ApprovalRequestStatus::Approved);
  // The empty last argument means no new execution time. The status moves to rejected while the
  // time from the call before stays in place.
  auto kept = store_.update_request_status(request.id, ApprovalRequestStatus::Rejected, {});
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->executed_at, executed);
  const Uuid missing = Uuid::v4();
  auto absent = store_.update_request_status(missing, ApprovalRequestStatus::Approved, {});
  ASSERT_FALSE(absent.has_value());
  // Unlike the cancel above, this write names an unknown id as not found.
  EXPECT_EQ(absent.error(), ServiceError::not_found(missing));
}

TEST_F(ApprovalStoreTest, ListingsPageNewestFirstAndFilterByTeamAndStatus) {
  const auto policy = add_policy(policy_input());
  std::vector<Uuid> newest_first;
  for (int i = 0; i < 25; ++i) {
    const auto request = add_request(policy);
    // The first request is made 100 minutes old and the last 76, so each one is newer than the one
    // before. Putting each id at the front makes newest_first the expected order of the listing.
    run("UPDATE approval_requests SET created_at = NOW() - make_interval(mins => $2) "
        "WHERE id = $1",
        request.id, 100 - i);
    newest_first.insert(newest_first.begin(), request.id);
  }
  // Gives the status filter a single match, while the unfiltered listings must go on counting this
  // request.
  run("UPDATE approval_requests SET status = 'approved' WHERE id = $1", newest_first[0]);
  auto other_team = policy_input();
  other_team.team_id = add_team("elsewhere");
  const Uuid foreign_feature = add_feature(other_team.team_id, "foreign");
  const auto foreign_policy = add_policy(other_team);
  // One request of another team. It may show up only when no team is given.
  run("INSERT INTO approval_requests (policy_id, feature_id, change_type, change_payload, "
      "requested_by) VALUES ($1, $2, 'stage_change', '{}', $3)",
      foreign_policy.id, foreign_feature, requester_);

  auto ids = [](const db::ApprovalRequestPage& page) {
    std::vector<Uuid> out;
    for (const auto& request : page.requests) out.push_back(request.id);
    return out;
  };
  // Takes the half-open range from up to, but not including, to.
  auto slice = [&](std::size_t from, std::size_t to) {
    return std::vector<Uuid>(newest_first.begin() + from, newest_first.begin() + to);
  };

  struct PageCase {
    std::optional<int> page;
    std::optional<int> size;
    std::size_t from;
    std::size_t to;
  };
  // Without a size a page holds 20, and a missing, zero or negative page means the first. Page 2
  // of size 10 starts at 10 and covers 10 to 19; page 3 has only the last five. A size of 0 is
  // raised to 1.
  for (const auto& c : std::vector<PageCase>{{{}, {}, 0, 20},
                                             {1, {}, 0, 20},
                                             {0, {}, 0, 20},
                                             {-4, {}, 0, 20},
                                             {2, 10, 10, 20},
                                             {3, 10, 20, 25},
                                             {{}, 0, 0, 1}}) {
    auto page = store_.list_team_requests(team_, {}, c.page, c.size);
    ASSERT_TRUE(page.has_value()) << page.error().debug();
    EXPECT_EQ(ids(*page), slice(c.from, c.to))
        << "page " << c.page.value_or(-99) << " size " << c.size.value_or(-99);
    // The total counts all matches, not the length of the page.
    EXPECT_EQ(page->total, 25);
  }

  // An empty status list filters nothing, just like an absent one. With no team either, the 25
  // requests and the foreign one make 26.
  auto everyone = store_.list_team_requests({}, std::vector<ApprovalRequestStatus>{}, {}, 100);
  ASSERT_TRUE(everyone.has_value());
  EXPECT_EQ(everyone->total, 26);
  // A request matches if it has one of the given statuses. None is cancelled here, so only the
  // approved one is found.
  auto approved_only = store_.list_team_requests(
      team_, std::vector{ApprovalRequestStatus::Approved, ApprovalRequestStatus::Cancelled}, {},
      {});
  ASSERT_TRUE(approved_only.has_value());
  EXPECT_EQ(ids(*approved_only), slice(0, 1));
  EXPECT_EQ(approved_only->total, 1);

  struct WindowCase {
    std::int64_t offset;
    std::int64_t limit;
    std::size_t from;
    std::size_t to;
  };
  // The window form takes an offset and a limit directly. An offset of -5 counts as 0, a limit of
  // 0 as 1, and a window from 23 with limit 10 ends after two rows because there are 25.
  for (const auto& c : std::vector<WindowCase>{{-5, 3, 0, 3}, {4, 0, 4, 5}, {23, 10, 23, 25}}) {
    auto window = store_.list_requests_filtered(team_, {}, c.offset, c.limit);
    ASSERT_TRUE(window.has_value()) << window.error().debug();
    EXPECT_EQ(ids(*window), slice(c.from, c.to)) << c.offset << "/" << c.limit;
    EXPECT_EQ(window->total, 25);
  }
}

TEST_F(ApprovalStoreTest, TheStageLookupFindsTheNewestPendingStageChange) {
  const auto policy = add_policy(policy_input());
  const Uuid stage = Uuid::v4();
  const auto older = add_request(policy, {}, stage);
  const auto newer = add_request(policy, {}, stage);
  run("UPDATE approval_requests SET created_at = NOW() - interval '1 hour' WHERE id = $1",
      older.id);
  // This request and the one of another kind are dated an hour ahead, so either would be picked if
  // the lookup went by age alone. They have to drop out by status and by change type.
  const auto decided = add_request(policy, {}, stage);
  run("UPDATE approval_requests SET status = 'rejected', created_at = NOW() + interval '1 hour' "
      "WHERE id = $1",
      decided.id);
  const auto other_kind = add_request(policy, {}, stage, "flag_update");
  run("UPDATE approval_requests SET created_at = NOW() + interval '1 hour' WHERE id = $1",
      other_kind.id);

  auto found = store_.find_pending_stage_request(stage);
  ASSERT_TRUE(found.has_value()) << found.error().debug();
  ASSERT_TRUE(found->has_value());
  EXPECT_EQ((*found)->id, newer.id);
  auto none = store_.find_pending_stage_request(Uuid::v4());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
}

TEST_F(ApprovalStoreTest, DeletingAFlagTakesItsRequestsAndVotesAlong) {
  const auto policy = add_policy(policy_input());
  const auto request = add_request(policy);
  // Two approvals are required, so the deletion meets a request that is still pending and has a
  // vote on it.
  ASSERT_TRUE(vote(request, approver("voter"), ApprovalVoteValue::Approve, 2).has_value());
  run("DELETE FROM features WHERE id = $1", feature_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_requests"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_votes"), 0);
  // The policy is not tied to the flag and outlives it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM approval_policies"), 1);
}

}  // namespace
}  // namespace quorvel::approval_store_test
