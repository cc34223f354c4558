// POST /api/v1/evaluate answered on the I/O thread that read it when the caller's credentials
// and the team's flags are in memory, and on the blocking pool otherwise: a warm evaluation is
// answered while the blocking pool cannot take anything, and a request whose first run was
// abandoned for the pool leaves exactly what one run leaves (its answer, one access record, one
// decision record, the client's last use). The change feed is live and played by hand.
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/blocking_pool.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/change_feed.hpp"
#include "logic/access/write_behind.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"
#include "middleware/access_log.hpp"
#include "support/compression.hpp"
#include "support/held_pool.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::evaluate_inline_test {
namespace {

using nlohmann::json;
using team_member_fixture::quoted;

// How long a request may take before it is taken to wait for the held blocking pool.
constexpr auto kPatience = std::chrono::seconds(20);

class EvaluateInlineTest : public ::testing::Test {
 protected:
  EvaluateInlineTest() : app_(TestAppOptions{.blocking_threads = 1}) {
    admin_ = app_.admin_token();
    team_ = team_member_fixture::add_team(app_, "Payments");
    other_team_ = team_member_fixture::add_team(app_, "Search");
    execute("INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'prod', TRUE, {})",
            quoted(prod_), quoted(team_));
    static_on_ = add_flag("static-on");
    const Uuid german = add_flag("german");
    const Uuid criterion = Uuid::v4();
    const Uuid group = Uuid::v4();
    execute(
        "INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode) "
        "VALUES ({}, {}, 0, 'WEIGHTED_SPLIT')",
        quoted(criterion), quoted(stage_of_.at(german.to_string())));
    execute("INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ({}, {}, 'AND')",
            quoted(group), quoted(criterion));
    execute(
        "INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index) "
        "VALUES ({}, 'country', 'IN', '[\"de\"]', 0)",
        quoted(group));
    // A hundred regular expressions searched through the "agent" attribute.
    const Uuid costly = add_flag("costly");
    const Uuid costly_criterion = Uuid::v4();
    const Uuid costly_group = Uuid::v4();
    execute(
        "INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode) "
        "VALUES ({}, {}, 0, 'WEIGHTED_SPLIT')",
        quoted(costly_criterion), quoted(stage_of_.at(costly.to_string())));
    execute("INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ({}, {}, 'OR')",
            quoted(costly_group), quoted(costly_criterion));
    execute(
        "INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index) "
        "SELECT {}, 'agent', 'REGEX', to_jsonb('bot-' || n || '$'), n "
        "FROM generate_series(0, 99) n",
        quoted(costly_group));

    const auto expires = format_rfc3339(now() + std::chrono::hours(24), Rfc3339Style::Z);
    auto created =
        app_.request("POST", "/api/v1/teams/" + team_.to_string() + "/system-clients", admin_,
                     json{{"name", "sdk"}, {"expiresAt", expires}, {"scopes", {"evaluate"}}});
    EXPECT_EQ(created.status, 201u) << created.body;
    client_token_ = created.json().value("token", "");
    client_id_ = Uuid::parse(*app_.scalar("SELECT id FROM system_clients WHERE name = 'sdk'"))
                     .value_or(Uuid());
    member_token_ = team_member_fixture::member_token(app_, "reader", team_, false);
    feed().set_live(true);
  }

  template <class... Args>
  void execute(fmt::format_string<Args...> sql, Args&&... args) {
    app_.execute(fmt::format(sql, std::forward<Args>(args)...));
  }

  // A flag of the team with an enabled stage in prod and no criteria.
  Uuid add_flag(std::string_view key) {
    const Uuid id = Uuid::v4();
    const Uuid stage = Uuid::v4();
    execute(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
        "VALUES ({}, '{}', 'Simple', {}, 'active')",
        quoted(id), key, quoted(team_));
    execute(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', 'DEPLOYED', TRUE)",
        quoted(stage), quoted(id), quoted(prod_));
    stage_of_.emplace(id.to_string(), stage);
    return id;
  }

  db::ChangeFeed& feed() { return *app_.wiring().change_feed; }
  void note(const db::ChangeNote& change) { feed().dispatch(std::vector<db::ChangeNote>{change}); }
  // What a committed change of the team's flags would send: the team's snapshot is dropped.
  // A change of one of the team's contexts, which any flag's rules may name: the snapshots read
  // the team again whole (a flag's change would be read in for that flag alone, the snapshot
  // kept).
  void forget_team_flags() {
    note({.table = db::WatchedTable::contexts, .team_id = team_, .row_id = Uuid::v4()});
  }
  bool snapshot_held() const { return app_.state().evaluation_snapshots->holds(team_); }
  BlockingPool& blocking() { return app_.server().runtime().blocking(); }

  json body(std::string_view key, json context = json::object()) const {
    return {{"featureKey", key},
            {"teamId", team_.to_string()},
            {"context", std::move(context)},
            {"targetingKey", "abc"},
            {"environmentId", prod_.to_string()}};
  }

  HttpReply evaluate(const std::string& token, const json& request) {
    return app_.request("POST", "/api/v1/evaluate", token, request);
  }

  // The reply to `send` when it came while the blocking pool could take nothing (so it was
  // answered on the I/O thread); nullopt when it waited for the pool. A token's signing secret
  // is read again on the pool once it has been held a second, so `refresh` runs first to make
  // it fresh, and a slow machine gets more than one try.
  std::optional<HttpReply> answered_without_the_pool(const std::function<void()>& refresh,
                                                     const std::function<HttpReply()>& send) {
    for (int round = 0; round < 3; ++round) {
      refresh();
      HeldPool held(blocking());
      auto reply = std::async(std::launch::async, send);
      const bool came = reply.wait_for(kPatience) == std::future_status::ready;
      held.release();
      HttpReply result = reply.get();
      if (came) return result;
    }
    return std::nullopt;
  }

  std::string client_last_used() {
    return app_
        .scalar(fmt::format("SELECT to_char(last_used_at, 'YYYY-MM-DD HH24:MI:SS.US') FROM "
                            "system_clients WHERE id = {}",
                            quoted(client_id_)))
        .value_or("<null>");
  }

  // The decision records of refusals of `user` in `team` for `resource`.
  std::string denials(const Uuid& user, const Uuid& team, std::string_view resource) {
    return app_
        .scalar(fmt::format("SELECT count(*) FROM activity_log WHERE activity_type = "
                            "'policy_deny' AND actor_id = {} AND metadata->>'team_id' = '{}' "
                            "AND metadata->>'resource' = '{}'",
                            quoted(user), team.to_string(), resource))
        .value_or("<null>");
  }

  TestApp app_;
  std::string admin_;
  Uuid team_;
  Uuid other_team_;
  Uuid prod_ = Uuid::v4();
  Uuid static_on_;
  std::map<std::string, Uuid> stage_of_;
  std::string client_token_;
  Uuid client_id_;
  std::string member_token_;
};

TEST_F(EvaluateInlineTest, AWarmEvaluationIsAnsweredWithoutTheBlockingPoolAndAsTheColdOne) {
  struct Case {
    const char* caller;
    std::string token;
    json request;
  };
  const std::vector<Case> cases = {
      {"system client", client_token_, body("german", {{"country", "de"}})},
      {"system client", client_token_, body("static-on")},
      {"member", member_token_, body("german", {{"country", "fr"}})},
      {"member", member_token_, body("static-on")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.caller) + " " + c.request.dump());
    forget_team_flags();
    ASSERT_FALSE(snapshot_held());
    // Cold: the team's flags are read on the pool.
    const auto cold = evaluate(c.token, c.request);
    ASSERT_EQ(cold.status, 200u) << cold.body;
    EXPECT_TRUE(snapshot_held());

    const auto warm = answered_without_the_pool([&] { evaluate(c.token, c.request); },
                                                [&] { return evaluate(c.token, c.request); });
    ASSERT_TRUE(warm.has_value()) << "a warm evaluation waited for the blocking pool";
    EXPECT_EQ(warm->status, 200u);
    EXPECT_EQ(warm->body, cold.body);
  }
}

// What is not in memory is never read on the I/O thread: with the blocking pool held, an
// evaluation that needs the store waits for the pool, and is answered once it is free.
TEST_F(EvaluateInlineTest, AnEvaluationThatNeedsTheStoreIsLeftToTheBlockingPool) {
  const json request = body("static-on");
  const std::string expected = evaluate(client_token_, request).body;
  struct Case {
    const char* name;
    std::function<void()> before;
  };
  const std::vector<Case> cases = {
      // The caller's credentials are known, the team's flags are not.
      {"cold flags", [&] { forget_team_flags(); }},
      // Nothing in memory may be trusted without the feed.
      {"feed down", [&] { feed().set_live(false); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(evaluate(client_token_, request).status, 200u);  // everything in memory again
    c.before();
    std::future<HttpReply> reply;
    {
      HeldPool held(blocking());
      reply = std::async(std::launch::async, [&] { return evaluate(client_token_, request); });
      EXPECT_EQ(reply.wait_for(std::chrono::seconds(1)), std::future_status::timeout)
          << "answered without the blocking pool";
    }
    const HttpReply answered = reply.get();
    EXPECT_EQ(answered.status, 200u);
    EXPECT_EQ(answered.body, expected);
    feed().set_live(true);
  }
}

// An I/O thread serves many connections, so an answer tried there may only do so much work: an
// evaluation whose rules are costly for its context, or whose body is large to read (sent
// plainly or compressed), waits for the blocking pool like one that needs the store, and is
// answered there as it is anywhere. Meanwhile the server answers what needs no pool.
TEST_F(EvaluateInlineTest, AnEvaluationPastTheWorkBudgetIsLeftToTheBlockingPool) {
  const std::string agent(16 * 1024, 'a');
  json large_context = json::object();
  for (int i = 0; i < 100; ++i) large_context[fmt::format("a{:03}", i)] = std::string(1000, 'v');
  json compressible_context = json::object();
  for (int i = 0; i < 400; ++i) {
    compressible_context[fmt::format("a{:03}", i)] = std::string(1000, 'v');
  }
  struct Case {
    const char* name;
    json request;
    bool gzipped;
  };
  const std::vector<Case> cases = {
      {"costly rules", body("costly", {{"agent", agent}}), false},
      {"large body", body("static-on", large_context), false},
      {"small body that inflates to a large one", body("static-on", compressible_context), true},
  };
  auto send = [&](const Case& c) {
    Headers headers = bearer_header(client_token_);
    headers.emplace_back("Content-Type", "application/json");
    std::string text = c.request.dump();
    if (c.gzipped) {
      headers.emplace_back("Content-Encoding", "gzip");
      text = gzip(text);
    }
    return app_.client().request("POST", "/api/v1/evaluate", headers, text);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Everything the answer needs is in memory.
    const HttpReply expected = send(c);
    ASSERT_EQ(expected.status, 200u) << expected.body;
    ASSERT_EQ(send(c).body, expected.body);

    std::future<HttpReply> reply;
    {
      HeldPool held(blocking());
      reply = std::async(std::launch::async, [&] { return send(c); });
      EXPECT_EQ(reply.wait_for(std::chrono::seconds(1)), std::future_status::timeout)
          << "answered on the I/O thread";
      EXPECT_EQ(app_.client().get("/api/v1/health").status, 200u);
    }
    const HttpReply answered = reply.get();
    EXPECT_EQ(answered.status, 200u);
    EXPECT_EQ(answered.body, expected.body);
  }
  // A cheap evaluation is still answered where it was read.
  const json cheap = body("costly", {{"agent", "curl/8"}});
  const auto warm = answered_without_the_pool([&] { evaluate(client_token_, cheap); },
                                              [&] { return evaluate(client_token_, cheap); });
  ASSERT_TRUE(warm.has_value()) << "a cheap evaluation waited for the blocking pool";
  EXPECT_EQ(warm->status, 200u);
}

// The last use an inline answer hands over is stored once the answer is given.
TEST_F(EvaluateInlineTest, AnInlineAnswerStillRecordsTheClientsLastUse) {
  const json request = body("static-on");
  ASSERT_EQ(evaluate(client_token_, request).status, 200u);
  const std::string before = client_last_used();
  ASSERT_NE(before, "<null>");

  std::string previous = before;
  const auto warm = answered_without_the_pool(
      [&] {
        evaluate(client_token_, request);
        previous = client_last_used();
      },
      [&] { return evaluate(client_token_, request); });
  ASSERT_TRUE(warm.has_value());
  EXPECT_EQ(warm->status, 200u);
  EXPECT_GT(client_last_used(), previous);
}

// A request run again on the pool after its attempt was abandoned (cold flags; a body that was
// decoded before the attempt gave up) answers and is logged exactly as a request run once.
TEST_F(EvaluateInlineTest, ARequestRunAgainOnThePoolAnswersAndIsLoggedOnce) {
  const json request = body("german", {{"country", "de"}});
  const std::string expected = evaluate(client_token_, request).body;
  ASSERT_NE(expected.find("TARGETING_MATCH"), std::string::npos) << expected;

  struct Case {
    const char* name;
    bool cold;
    bool gzipped;
  };
  const std::vector<Case> cases = {
      {"cold", true, false},
      {"warm", false, false},
      {"cold, gzip body", true, true},
      {"warm, gzip body", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.cold) forget_team_flags();
    Headers headers = bearer_header(client_token_);
    headers.emplace_back("Content-Type", "application/json");
    std::string text = request.dump();
    if (c.gzipped) {
      headers.emplace_back("Content-Encoding", "gzip");
      text = gzip(text);
    }
    LogCapture logs;
    const auto reply = app_.client().request("POST", "/api/v1/evaluate", headers, text);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.body, expected);
    std::vector<std::string> access;
    for (const auto& record : logs.records()) {
      if (record.target == middleware::kAccessLogTarget) access.push_back(record.message);
    }
    ASSERT_EQ(access.size(), 1u) << fmt::format("{}", fmt::join(access, " | "));
    EXPECT_NE(access[0].find("POST /api/v1/evaluate -> 200"), std::string::npos) << access[0];
  }
}

// A member evaluating in a team not theirs is refused and the refusal is recorded once, with
// room in the queue or without: a refusal leaves the attempt for the pool before its throttle
// counts it, so the run on the pool does not take it for one already recorded.
TEST_F(EvaluateInlineTest, ARefusalDecidedInAnAbandonedAttemptIsRecordedOnce) {
  constexpr std::size_t kCapacity = 4;
  auto writer = logic::WriteBehind::start(app_.pool(), {.activity_capacity = kCapacity,
                                                        .batch_rows = 500,
                                                        .activity_linger = std::chrono::hours(1),
                                                        .touch_capacity = 1000,
                                                        .touch_interval = std::chrono::hours(1)});
  auto replaced = std::exchange(app_.wiring().write_behind, writer);
  replaced->stop();

  struct Case {
    const char* name;
    bool queue_without_room;
  };
  const std::vector<Case> cases = {
      {"queue with room", false},
      {"queue without room", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "outsider-" + std::to_string(++n);
    const std::string token = team_member_fixture::member_token(app_, name, other_team_, false);
    const Uuid user =
        Uuid::parse(*app_.scalar(fmt::format("SELECT id FROM users WHERE username = '{}'", name)))
            .value();
    const std::string environments = "/api/v1/teams/" + team_.to_string() + "/environments";
    // Brings the caller's session and their (lack of) membership into memory, and leaves the
    // queue as the case wants it.
    auto prepare = [&] {
      ASSERT_EQ(app_.request("GET", environments, token).status, 403u);
      app_.settle();
      if (!c.queue_without_room) return;
      while (writer->waiting().activities + 1 < kCapacity) {
        writer->record(db::NewActivity{.activity_type = "test_filler",
                                       .entity_type = "team",
                                       .entity_id = "filler",
                                       .actor_id = std::nullopt,
                                       .actor_name = std::nullopt,
                                       .description = "filler",
                                       .metadata = std::nullopt},
                       {"test", "filler: "});
      }
    };
    auto send = [&] { return evaluate(token, body("static-on")); };
    prepare();
    team_member_fixture::expect_error(send(), 403, "forbidden", "team_membership_required");
    EXPECT_EQ(denials(user, team_, "feature"), "1");
  }
}

// Requests pipelined on one connection are answered in order, whether each is answered where it
// was read or on the pool: here the first needs the store and the second does not.
TEST_F(EvaluateInlineTest, PipelinedRequestsAreAnsweredInOrder) {
  const json first = body("static-on");
  const json second = body("german", {{"country", "de"}});
  const std::string first_answer = evaluate(client_token_, first).body;
  const std::string second_answer = evaluate(client_token_, second).body;
  ASSERT_NE(first_answer, second_answer);
  auto wire = [&](const json& request) {
    const std::string text = request.dump();
    return fmt::format(
        "POST /api/v1/evaluate HTTP/1.1\r\nHost: localhost\r\nAuthorization: Bearer {}\r\n"
        "Content-Type: application/json\r\nContent-Length: {}\r\n\r\n{}",
        client_token_, text.size(), text);
  };
  forget_team_flags();
  auto client = app_.client();
  // The first fills the team's flags on the pool; the second is read behind it.
  const auto replies = client.raw(wire(first) + wire(second) + wire(first), 3);
  ASSERT_TRUE(replies.has_value()) << replies.error();
  ASSERT_EQ(replies->size(), 3u);
  EXPECT_EQ((*replies)[0].body, first_answer);
  EXPECT_EQ((*replies)[1].body, second_answer);
  EXPECT_EQ((*replies)[2].body, first_answer);
}

// Each I/O thread keeps the snapshot map it read; a change noted afterwards is seen by the next
// evaluation on every thread.
TEST_F(EvaluateInlineTest, AChangeNotedIsSeenByTheNextEvaluationOnEveryThread) {
  const json request = body("static-on");
  auto value_of = [](const HttpReply& reply) { return reply.json()["value"].dump(); };
  // Several connections, spread over the I/O threads, all answered from memory.
  for (int i = 0; i < 6; ++i) ASSERT_EQ(value_of(evaluate(client_token_, request)), "true");

  execute("UPDATE features SET kill_switch_enabled = FALSE WHERE id = {}", quoted(static_on_));
  // Not yet heard of: memory answers.
  EXPECT_EQ(value_of(evaluate(client_token_, request)), "true");
  forget_team_flags();
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(value_of(evaluate(i % 2 == 0 ? client_token_ : member_token_, request)), "false");
  }
  EXPECT_TRUE(snapshot_held());

  execute("UPDATE features SET kill_switch_enabled = TRUE WHERE id = {}", quoted(static_on_));
  forget_team_flags();
  for (int i = 0; i < 6; ++i) EXPECT_EQ(value_of(evaluate(client_token_, request)), "true");
}

}  // namespace
}  // namespace quorvel::testing::evaluate_inline_test
