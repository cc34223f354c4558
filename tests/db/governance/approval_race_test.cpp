// Every way of deciding one request, started at once: votes, a cancel, the auto-approval loop
// and an approval from outside. Exactly one decides it, and the stage, the votes and the
// activity log show that one decision and no other.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <random>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "db/approval_decision_fixture.hpp"

namespace quorvel::approval_race_test {
namespace {

using testing::kFixtureApproverRole;

class ApprovalRaceTest : public testing::ApprovalDecisionTest {
 protected:
  std::unique_ptr<logic::ApprovalLogic> service_ = make_service();
};

// What one contender did: decided the request, or lost to another decision.
struct Contender {
  std::string name;
  std::function<bool()> decide;  // true when this call decided the request
};

TEST_F(ApprovalRaceTest, EveryWayOfDecidingRacingOnOneRequestDecidesItExactlyOnce) {
  const Uuid first = add_member("first", {kFixtureApproverRole});
  const Uuid second = add_member("second", {kFixtureApproverRole});
  const Uuid third = add_member("third", {kFixtureApproverRole});
  const Uuid integration = add_user("jira-integration");
  auto input = policy_input();
  input.auto_approve_after_hours = 1;
  auto policy = add_policy(input);

  // Which status each winner leaves on the request and on the stage.
  const std::map<std::string, std::pair<std::string, std::string>> outcomes = {
      {"approve", {"approved", "DEPLOYMENT_APPROVED"}},
      {"reject", {"rejected", "DEPLOYMENT_REJECTED"}},
      {"cancel", {"cancelled", "NOT_DEPLOYED"}},
      {"auto", {"auto_approved", "DEPLOYMENT_APPROVED"}},
      {"external", {"approved", "DEPLOYMENT_APPROVED"}},
  };
  std::map<std::string, int> wins;
  constexpr int kRounds = 16;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    const Uuid stage = fresh_stage("DEPLOYMENT_REQUESTED");
    const auto request = add_stage_request(policy, stage_payload(stage), {first, second, third});

    const auto lost = [](const auto& result) {
      // The only failure a loser may see is that the request was decided first.
      EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput) << result.error().debug();
      if (result.error().kind() == ErrorKind::InvalidInput) {
        EXPECT_EQ(result.error().text(), "Request is already resolved");
      }
      return false;
    };
    const std::vector<Contender> contenders = {
        {"approve",
         [&] {
           auto r = service_->approve_request(request.id, first, std::nullopt);
           return r ? true : lost(r);
         }},
        {"approve",
         [&] {
           auto r = service_->approve_request(request.id, second, std::nullopt);
           return r ? true : lost(r);
         }},
        {"reject",
         [&] {
           auto r = service_->reject_request(request.id, third, std::nullopt);
           return r ? true : lost(r);
         }},
        {"cancel",
         [&] {
           auto r = service_->cancel_request(request.id, requester_);
           return r ? true : lost(r);
         }},
        {"auto",
         [&] {
           auto r = service_->auto_approve_due_request(request);
           return r ? true : lost(r);
         }},
        {"external",
         [&] {
           auto r = service_->approve_externally(
               stage, logic::ExternalApproval{.approver_name = "Jane Ops",
                                              .source = "jira",
                                              .external_approver = {{"issue_key", "OPS-1"}},
                                              .details = nullptr,
                                              .actor_id = integration});
           EXPECT_TRUE(r.has_value()) << r.error().debug();
           return r && r->kind != logic::ExternalApprovalOutcome::Kind::AlreadyResolved;
         }},
    };

    // Staggered starts, different each round, so that every way gets its turn to come first:
    // the quick ones (one read before their write) would otherwise always win.
    std::mt19937 random(static_cast<std::mt19937::result_type>(round));
    std::vector<std::chrono::microseconds> delays;
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      delays.emplace_back(std::uniform_int_distribution<int>(0, 8000)(random));
    }
    std::barrier start(static_cast<std::ptrdiff_t>(contenders.size()));
    std::vector<int> decided(contenders.size(), 0);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      threads.emplace_back([&, i] {
        start.arrive_and_wait();
        std::this_thread::sleep_for(delays[i]);
        decided[i] = contenders[i].decide() ? 1 : 0;
      });
    }
    for (auto& thread : threads) thread.join();

    std::vector<std::string> winners;
    for (std::size_t i = 0; i < contenders.size(); ++i) {
      if (decided[i]) winners.push_back(contenders[i].name);
    }
    ASSERT_EQ(winners.size(), 1u);
    const auto& winner = winners.front();
    ++wins[winner];
    const auto& [request_status, stage_now] = outcomes.at(winner);
    EXPECT_EQ(scalar("SELECT status FROM approval_requests WHERE id = $1", request.id),
              request_status);
    EXPECT_EQ(stage_status(stage), stage_now);
    const bool by_vote = winner == "approve" || winner == "reject";
    EXPECT_EQ(count("SELECT COUNT(*) FROM approval_votes WHERE request_id = $1", request.id),
              by_vote ? 1 : 0);
    EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE metadata->>'approval_request_id' = "
                    "$1",
                    request.id.to_string()),
              1);
  }
  // Which one wins is up to the scheduler; what matters is that there is always exactly one.
  int total = 0;
  for (const auto& [name, n] : wins) total += n;
  EXPECT_EQ(total, kRounds);
}

}  // namespace
}  // namespace quorvel::approval_race_test
