// POST /api/v1/evaluate while the flag's own rule group is rewritten through the API, with the
// change feed's listener running as start-up wires it: callers evaluating all along get either
// the state before a rewrite or the one after it, never another, and once the rewrite has been
// answered every evaluation shows it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/change_feed_listener.hpp"
#include "database/pool.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::evaluate_during_change_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using team_member_fixture::quoted;

// A contextual flag on in prod whose one criterion serves "on" behind one rule group; the
// callers send plan "pro". The group is rewritten alternately with a content they match
// (answered "TARGETING_MATCH") and one they do not ("UNKNOWN").
class EvaluateDuringChangeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    admin_ = app_.admin_token();
    auto& wiring = app_.wiring();
    listener_ = std::make_shared<db::ChangeListener>(app_.database().url(), wiring.change_feed);
    app_.pool()->set_commit_fence(listener_);
    listener_->start();
    for (int i = 0; i < 1000 && !wiring.change_feed->live(); ++i) std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(wiring.change_feed->live()) << "the listener never listened";

    team_ = team_member_fixture::add_team(app_, "Payments");
    execute("INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'prod', TRUE, {})",
            quoted(prod_), quoted(team_));
    execute(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) VALUES "
        "({}, 'beta', 'Contextual', {}, 'active')",
        quoted(flag_), quoted(team_));
    execute(
        "INSERT INTO feature_variants (feature_id, control, value, value_type) VALUES "
        "({}, 'on', '\"served\"', 'string')",
        quoted(flag_));
    const Uuid stage = Uuid::v4();
    const Uuid criterion = Uuid::v4();
    execute(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', 'DEPLOYED', TRUE)",
        quoted(stage), quoted(flag_), quoted(prod_));
    execute(
        "INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode, "
        "selected_variant_control) VALUES ({}, {}, 0, 'SPECIFIC_VARIANT', 'on')",
        quoted(criterion), quoted(stage));
    execute("INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ({}, {}, 'AND')",
            quoted(group_), quoted(criterion));
    execute(
        "INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index) "
        "VALUES ({}, 'plan', 'EQUALS', '\"pro\"', 0)",
        quoted(group_));
    // A few other flags of the team, which the snapshot holds beside it.
    execute(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) SELECT "
        "gen_random_uuid(), 'other-' || n, 'Simple', {}, 'active' FROM generate_series(1, 20) n",
        quoted(team_));

    const auto expires = format_rfc3339(now() + std::chrono::hours(24), Rfc3339Style::Z);
    auto client = app_.request(
        "POST", "/api/v1/teams/" + team_.to_string() + "/system-clients", admin_,
        json{{"name", "sdk"}, {"expiresAt", expires}, {"scopes", {"evaluate"}}});
    ASSERT_EQ(client.status, 201u) << client.body;
    token_ = client.json().value("token", "");
  }

  void TearDown() override {
    app_.pool()->set_commit_fence(nullptr);
    if (listener_) listener_->stop();
  }

  template <class... Args>
  void execute(fmt::format_string<Args...> sql, Args&&... args) {
    app_.execute(fmt::format(sql, std::forward<Args>(args)...));
  }

  // The answer's reason, or the status and body when it is not 200.
  std::string evaluate() {
    const auto reply = app_.request("POST", "/api/v1/evaluate", token_,
                                    json{{"featureKey", "beta"},
                                         {"context", {{"plan", "pro"}}},
                                         {"targetingKey", "abc"},
                                         {"environmentId", prod_.to_string()}});
    if (reply.status != 200) return fmt::format("status {}: {}", reply.status, reply.body);
    return reply.json().value("reason", "");
  }

  // The reason every evaluation answers after `rewrites` rewrites: the callers match the group
  // as written first, and after every second rewrite.
  static std::string reason_after(int rewrites) {
    return rewrites % 2 == 0 ? "TARGETING_MATCH" : "UNKNOWN";
  }

  // Rewrites the group with the content of the state after `rewrites` rewrites.
  testing::HttpReply rewrite(int rewrites) {
    const std::string plan = rewrites % 2 == 0 ? "pro" : "enterprise";
    return app_.request(
        "PATCH", "/api/v1/rule-groups/" + group_.to_string(), admin_,
        json{{"logicOperator", "AND"},
             {"conditions",
              {{{"contextKey", "plan"}, {"operator", "EQUALS"}, {"value", plan}}}}});
  }

  testing::TestApp app_;
  std::string admin_;
  std::shared_ptr<db::ChangeListener> listener_;
  Uuid team_;
  Uuid prod_ = Uuid::v4();
  Uuid flag_ = Uuid::v4();
  Uuid group_ = Uuid::v4();
  std::string token_;
};

TEST_F(EvaluateDuringChangeTest, EachAnswerIsTheStateBeforeOrAfterARewriteAndTheAnsweredOneHolds) {
  ASSERT_EQ(evaluate(), reason_after(0));

  // Rewrites begun, and rewrites answered: an evaluation sent after `answered` rewrites and
  // answered before rewrite `begun + 1` began may show the state of any rewrite between.
  std::atomic<int> begun{0};
  std::atomic<int> answered{0};
  std::atomic<bool> stop{false};
  std::atomic<int> evaluations{0};
  constexpr int kCallers = 4;
  std::vector<std::vector<std::string>> wrong(kCallers);
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      while (!stop.load()) {
        const int before = answered.load();
        const std::string reason = evaluate();
        const int after = begun.load();
        ++evaluations;
        bool allowed = false;
        for (int state = before; state <= after && !allowed; ++state) {
          allowed = reason == reason_after(state);
        }
        if (!allowed) {
          wrong[c].push_back(
              fmt::format("{} after {} rewrites answered, {} begun", reason, before, after));
        }
      }
    });
  }

  constexpr int kRewrites = 16;
  for (int n = 1; n <= kRewrites; ++n) {
    SCOPED_TRACE(n);
    begun = n;
    const auto reply = rewrite(n);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    answered = n;
    // The rewrite has been answered: from now on every evaluation shows it.
    EXPECT_EQ(evaluate(), reason_after(n));
    std::this_thread::sleep_for(10ms);
  }
  stop = true;
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(evaluate(), reason_after(kRewrites));
  EXPECT_GT(evaluations.load(), kRewrites);
  for (int c = 0; c < kCallers; ++c) {
    for (const std::string& answer : wrong[c]) ADD_FAILURE() << answer;
  }
}

}  // namespace
}  // namespace quorvel::testing::evaluate_during_change_test
