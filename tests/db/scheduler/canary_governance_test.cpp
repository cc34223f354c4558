// The canary governance loop: started with the server's other loops unless they are switched
// off, its first pass at once fails a regressing gate and switches its flag off; a pass logs how
// many gates it analysed, nothing when there are none, and the failure of the listing.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config/config.hpp"
#include "core/runtime.hpp"
#include "db/canary_fixture.hpp"
#include "scheduler/canary_governance.hpp"
#include "startup/background.hpp"
#include "startup/wiring.hpp"
#include "support/log_capture.hpp"

namespace quorvel::canary_governance_test {
namespace {

using namespace std::chrono_literals;

class CanaryGovernanceTest : public testing::CanaryDatabaseTest {
 protected:
  // The records of the loop's own target.
  std::vector<std::string> loop_messages(const testing::LogCapture& logs) {
    std::vector<std::string> messages;
    for (const auto& record : logs.records()) {
      if (record.target == scheduler::kCanaryGovernanceLogTarget) {
        messages.push_back(record.message);
      }
    }
    return messages;
  }
};

TEST_F(CanaryGovernanceTest, ServerFailsARegressingGateOnItsFirstPass) {
  const auto gate = regressing_gate(/*auto_rollback=*/true);
  startup::Wiring wiring = startup::wire_repositories(std::make_shared<const config::Config>(), pool_);
  startup::wire_services(wiring);
  auto runtime = std::make_unique<Runtime>(RuntimeOptions{.io_threads = 1, .blocking_threads = 1});
  runtime->start();

  EXPECT_EQ(startup::start_background_tasks(*runtime, wiring, /*schedulers_enabled=*/false), 0u);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rollout_canary_gate_results"), 0);

  EXPECT_GT(startup::start_background_tasks(*runtime, wiring, /*schedulers_enabled=*/true), 0u);
  const std::string judged = "SELECT COUNT(*) FROM rollout_canary_gate_results";
  // Long enough never to run out on a slow machine; only reached when something is broken.
  for (int i = 0; i < 3000 && count(judged) == 0; ++i) std::this_thread::sleep_for(10ms);
  runtime.reset();

  const std::string reason = "Canary gate failed: regression 10.0000% exceeded threshold 5.0000%";
  EXPECT_EQ(scalar("SELECT concat_ws('|', gate_id, passed, reason, rollback_triggered) FROM "
                   "rollout_canary_gate_results"),
            gate.id.to_string() + "|f|" + reason + "|t");
  EXPECT_EQ(scalar("SELECT concat_ws('|', actor_id IS NULL, actor_name, description) FROM "
                   "activity_log WHERE activity_type = 'canary_gate_failed'"),
            "t|canary-governance|Canary analysis failed for feature 'new-checkout' using metric "
            "'signup': " +
                reason);
  EXPECT_EQ(flag_state(), "f/f/f");
  EXPECT_EQ(scalar("SELECT concat_ws('|', actor_id IS NULL, description) FROM activity_log "
                   "WHERE activity_type = 'kill_switch_activated'"),
            "t|Kill switch activated for feature 'new-checkout'");
}

TEST_F(CanaryGovernanceTest, PassLogsWhatItAnalysedAndNothingWithoutGates) {
  {
    testing::LogCapture logs;
    scheduler::run_canary_governance_pass(*canary_);
    EXPECT_TRUE(loop_messages(logs).empty());
  }

  add_aggregate(signup_, "control", 1000, 100);
  add_aggregate(signup_, "treatment", 1000, 100);
  ASSERT_TRUE(canary_->replace_stage_gates(
      stage_, std::nullopt,
      {testing::canary_config(), testing::canary_config("signup", "treatment", "control")}));
  const Uuid other = add_feature(team_, "other");
  ASSERT_TRUE(canary_->replace_stage_gates(add_stage(other, environment_, 1), std::nullopt,
                                           {testing::canary_config()}));
  // The third gate's result cannot be stored.
  run("ALTER TABLE rollout_canary_gate_results ADD CONSTRAINT not_other CHECK (feature_id <> '" +
      other.to_string() + "')");

  testing::LogCapture logs;
  scheduler::run_canary_governance_pass(*canary_);
  EXPECT_EQ(loop_messages(logs),
            std::vector<std::string>{"Canary governance processed 2 enabled gate(s)"});
  std::size_t warnings = 0;
  for (const auto& record : logs.records()) {
    if (record.target == logic::kCanaryLogTarget && record.level == spdlog::level::warn) {
      ++warnings;
    }
  }
  EXPECT_EQ(warnings, 1u);
}

TEST_F(CanaryGovernanceTest, FailedListingIsLoggedAndTheLoopGoesOn) {
  run("ALTER TABLE rollout_canary_gates RENAME COLUMN enabled TO active");
  testing::LogCapture logs;
  scheduler::run_canary_governance_pass(*canary_);
  EXPECT_EQ(loop_messages(logs),
            std::vector<std::string>{"Canary governance scheduler encountered an error: "
                                     "database error: " +
                                     ServiceError::database({}).message()});

  // Once a minute, the first pass at once, and a late pass drops the ticks it missed.
  const auto task = scheduler::canary_governance_task(make_canary());
  EXPECT_EQ(task.period, 60s);
  EXPECT_EQ(task.first_delay, 0s);
  EXPECT_EQ(task.late_ticks, scheduler::LateTicks::Skip);
  EXPECT_EQ(task.log_target, scheduler::kCanaryGovernanceLogTarget);
}

}  // namespace
}  // namespace quorvel::canary_governance_test
