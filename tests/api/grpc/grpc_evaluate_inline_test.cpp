// Evaluate over gRPC answered on the callback thread when the SDK client and the team's flags
// are in memory: a warm call is answered while the blocking pool can take nothing and as the
// cold one was, a cold one waits for the pool, and a change noted is seen by the next call
// answered from memory (the feed played by hand); with the feed's listener running, a change made
// through the API is seen by the next Evaluate and the next REST evaluation alike.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include <cctype>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/uuid.hpp"
#include "crypto/hash.hpp"
#include "database/delivery/change_feed.hpp"
#include "database/delivery/change_feed_listener.hpp"
#include "database/delivery/client.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/pool.hpp"
#include "grpc/server.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "proto/cindral.grpc.pb.h"
#include "support/held_pool.hpp"
#include "support/migrated_database.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::grpc_evaluate_inline_test {
namespace {

using namespace std::chrono_literals;

std::string quoted(const Uuid& id) { return "'" + id.to_string() + "'"; }

std::unique_ptr<logic::FeatureEvaluationLogic> evaluation_logic(std::shared_ptr<db::Pool> pool) {
  return std::make_unique<logic::FeatureEvaluationLogic>(
      std::make_unique<db::FeatureEvaluationRepository>(std::move(pool)), std::nullopt);
}

struct Outcome {
  grpc::StatusCode code;
  std::string message;
  bool enabled = false;
  bool operator==(const Outcome&) const = default;
};

void PrintTo(const Outcome& outcome, std::ostream* os) {
  *os << "{code " << outcome.code << ", \"" << outcome.message << "\", "
      << (outcome.enabled ? "enabled" : "disabled") << "}";
}

// A server whose Evaluate answers from a snapshot of the team's flags and a cache of the SDK
// clients, both following a feed that is live. The team's flags, each with a stage in `prod`:
//   static-on      no criteria              german      country IN ["de"]
//   switched-off   its kill switch is on
class GrpcEvaluateInlineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    pool_ = db::Pool::connect(database_.url()).value();
    feed_->set_live(true);
    snapshots_ = std::make_shared<logic::EvaluationSnapshots>(pool_, feed_);
    server_ = rpc::serve_grpc(
        blocking_,
        rpc::GrpcServerInputs{
            .tls = std::nullopt,
            .listen_address = config::parse_socket_address("127.0.0.1:0").value(),
            .pool = pool_,
            .evaluation_snapshots = snapshots_,
            .updates = logic::FeatureUpdates(logic::kFeatureUpdatesCapacity).sender(),
            .revocations = logic::ClientRevocations(logic::kClientRevocationsCapacity).sender(),
            .clients = std::make_shared<const logic::SdkClientCache>(pool_, feed_),
            .call_evaluations = evaluation_logic(pool_),
            .writer_evaluations = evaluation_logic(pool_),
        });
    ASSERT_NE(server_, nullptr);
    stub_ = cindral::FeatureEvaluation::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));

    execute("INSERT INTO teams (id, name, description) VALUES ({}, 'payments', '')", quoted(team_));
    execute("INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'prod', TRUE, {})",
            quoted(prod_), quoted(team_));
    auto created = db::ClientRepository(pool_).create_client(
        team_, db::NewSdkClient{.name = "sdk",
                                .description = std::nullopt,
                                .web_origins = std::nullopt,
                                .environment_id = prod_,
                                .enabled = true,
                                .client_type = db::ClientType::Backend});
    ASSERT_TRUE(created.has_value());
    client_id_ = created->client.id.to_string();
    secret_ = created->api_key;

    static_on_ = staged_flag("static-on");
    const Uuid switched_off = staged_flag("switched-off");
    execute("UPDATE features SET kill_switch_enabled = FALSE WHERE id = {}", quoted(switched_off));
    const Uuid german = staged_flag("german");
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
    const Uuid costly = staged_flag("costly");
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
  }

  void TearDown() override {
    if (server_) server_->stop_gracefully(5s);
  }

  template <class... Args>
  void execute(fmt::format_string<Args...> sql, Args&&... args) {
    const std::string text = fmt::format(sql, std::forward<Args>(args)...);
    auto outcome = pool_->exec(text);
    ASSERT_TRUE(outcome.has_value()) << text << ": " << outcome.error().debug();
  }

  Uuid staged_flag(std::string_view key) {
    const Uuid flag = Uuid::v4();
    const Uuid stage = Uuid::v4();
    execute(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
        "VALUES ({}, '{}', 'Simple', {}, 'active')",
        quoted(flag), key, quoted(team_));
    execute(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', 'DEPLOYED', TRUE)",
        quoted(stage), quoted(flag), quoted(prod_));
    stage_of_.emplace(flag.to_string(), stage);
    return flag;
  }

  cindral::EvaluateRequest request(
      std::string_view key,
      const std::vector<std::pair<std::string, std::string>>& context = {}) const {
    cindral::EvaluateRequest message;
    message.set_feature_key(std::string(key));
    message.set_client_id(client_id_);
    message.set_client_secret(secret_);
    message.set_environment_id(prod_.to_string());
    for (const auto& [name, value] : context) {
      auto* entry = message.add_context();
      entry->set_key(name);
      entry->set_value(value);
    }
    return message;
  }

  // `deadline`: how long the call may take before it is taken to wait for the held pool.
  Outcome evaluate(const cindral::EvaluateRequest& message,
                   std::chrono::milliseconds deadline = 20s) {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + deadline);
    cindral::EvaluateReply reply;
    const grpc::Status status = stub_->Evaluate(&context, message, &reply);
    return {status.error_code(), status.error_message(), reply.enabled()};
  }

  // A change of one of the team's contexts, which any flag's rules may name: the snapshots read
  // the team again whole (a flag's change would be read in for that flag alone, the snapshot
  // kept).
  void forget_team_flags() {
    feed_->dispatch(std::vector<db::ChangeNote>{
        {.table = db::WatchedTable::contexts, .team_id = team_, .row_id = Uuid::v4()}});
  }

  testing::MigratedDatabase database_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::ChangeFeed> feed_ = std::make_shared<db::ChangeFeed>();
  std::shared_ptr<logic::EvaluationSnapshots> snapshots_;
  BlockingPool blocking_{1};
  std::unique_ptr<rpc::GrpcServer> server_;
  std::unique_ptr<cindral::FeatureEvaluation::Stub> stub_;
  Uuid team_ = Uuid::v4();
  Uuid prod_ = Uuid::v4();
  Uuid static_on_;
  std::map<std::string, Uuid> stage_of_;
  std::string client_id_;
  std::string secret_;
};

TEST_F(GrpcEvaluateInlineTest, AWarmCallIsAnsweredWithoutTheBlockingPoolAndAsTheColdOne) {
  auto wrong_secret = request("static-on");
  wrong_secret.set_client_secret("not the secret");
  struct Case {
    const char* name;
    cindral::EvaluateRequest message;
  };
  const std::vector<Case> cases = {
      {"stage without criteria", request("static-on")},
      {"kill switch on", request("switched-off")},
      {"rule matches", request("german", {{"country", "de"}})},
      {"rule does not match", request("german", {{"country", "fr"}})},
      {"unknown key", request("nope")},
      {"wrong secret", wrong_secret},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    forget_team_flags();
    const Outcome cold = evaluate(c.message);
    testing::HeldPool held(blocking_);
    const Outcome warm = evaluate(c.message);
    held.release();
    EXPECT_NE(warm.code, grpc::StatusCode::DEADLINE_EXCEEDED)
        << "a warm call waited for the blocking pool";
    EXPECT_EQ(warm, cold);
  }
  EXPECT_EQ(evaluate(request("static-on")), (Outcome{grpc::StatusCode::OK, "", true}));
  EXPECT_EQ(evaluate(request("german", {{"country", "de"}})),
            (Outcome{grpc::StatusCode::OK, "", true}));
}

// A request read where it arrived (plain, of ASCII text) answers as the same request decoded:
// sent gzip-compressed, or with a text past ASCII, it is decoded in full.
TEST_F(GrpcEvaluateInlineTest, ARequestReadWhereItArrivedAnswersAsTheSameDecoded) {
  const std::string note(2000, 'n');  // so that gzip pays off and the message goes compressed
  auto without_client = request("static-on", {{"note", note}});
  without_client.clear_client_id();
  auto other_environment = request("static-on", {{"note", note}});
  other_environment.set_environment_id(Uuid::v4().to_string());
  struct Case {
    const char* name;
    cindral::EvaluateRequest message;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"stage without criteria", request("static-on", {{"note", note}}),
       {grpc::StatusCode::OK, "", true}},
      {"rule matches", request("german", {{"note", note}, {"country", "de"}}),
       {grpc::StatusCode::OK, "", true}},
      {"rule does not match", request("german", {{"country", "fr"}, {"note", note}}),
       {grpc::StatusCode::OK, "", false}},
      {"the last of a key wins",
       request("german", {{"country", "fr"}, {"note", note}, {"country", "de"}}),
       {grpc::StatusCode::OK, "", true}},
      {"no client id", without_client,
       {grpc::StatusCode::INVALID_ARGUMENT, "client_id is required", false}},
      {"another environment", other_environment,
       {grpc::StatusCode::PERMISSION_DENIED,
        "environment_id does not match the client's environment", false}},
      {"unknown key", request("nope", {{"note", note}}),
       {grpc::StatusCode::NOT_FOUND, "feature with given key not found for client's team",
        false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(evaluate(c.message), c.expected);
    grpc::ClientContext context;
    context.set_compression_algorithm(GRPC_COMPRESS_GZIP);
    cindral::EvaluateReply reply;
    const grpc::Status status = stub_->Evaluate(&context, c.message, &reply);
    EXPECT_EQ((Outcome{status.error_code(), status.error_message(), reply.enabled()}), c.expected)
        << "sent gzip-compressed";
    auto past_ascii = c.message;
    auto* entry = past_ascii.add_context();
    entry->set_key("city");
    entry->set_value("K\u00f6ln");
    EXPECT_EQ(evaluate(past_ascii), c.expected) << "with a text past ASCII";
  }
}

// Neither the client nor the team's flags are read on the callback thread: with the pool held a
// cold call waits for it, and is answered once it is free.
TEST_F(GrpcEvaluateInlineTest, AColdCallIsLeftToTheBlockingPool) {
  std::future<Outcome> cold;
  {
    testing::HeldPool held(blocking_);
    cold = std::async(std::launch::async, [&] { return evaluate(request("static-on")); });
    EXPECT_EQ(cold.wait_for(1s), std::future_status::timeout)
        << "a cold call was answered without the blocking pool";
  }
  EXPECT_EQ(cold.get(), (Outcome{grpc::StatusCode::OK, "", true}));
  EXPECT_TRUE(snapshots_->holds(team_));
}

// A call whose rules are costly for its context, or whose message is large to read, is left to
// the blocking pool although everything it needs is in memory, and answered there as anywhere.
TEST_F(GrpcEvaluateInlineTest, ACallPastTheWorkBudgetIsLeftToTheBlockingPool) {
  std::vector<std::pair<std::string, std::string>> large_context;
  for (int i = 0; i < 100; ++i) {
    large_context.emplace_back("a" + std::to_string(i), std::string(10'000, 'v'));
  }
  large_context.emplace_back("agent", "bot-7");
  struct Case {
    const char* name;
    cindral::EvaluateRequest message;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"costly rules", request("costly", {{"agent", std::string(16 * 1024, 'a')}}), false},
      {"large message", request("costly", large_context), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(evaluate(c.message), (Outcome{grpc::StatusCode::OK, "", c.enabled}));
    std::future<Outcome> answer;
    {
      testing::HeldPool held(blocking_);
      answer = std::async(std::launch::async, [&] { return evaluate(c.message); });
      EXPECT_EQ(answer.wait_for(1s), std::future_status::timeout)
          << "answered on the callback thread";
    }
    EXPECT_EQ(answer.get(), (Outcome{grpc::StatusCode::OK, "", c.enabled}));
  }
  // A cheap call is still answered where it arrived.
  testing::HeldPool held(blocking_);
  EXPECT_EQ(evaluate(request("costly", {{"agent", "bot-7"}})),
            (Outcome{grpc::StatusCode::OK, "", true}));
}

TEST_F(GrpcEvaluateInlineTest, TheNextCallFromMemorySeesAChangeNoted) {
  const auto message = request("static-on");
  ASSERT_TRUE(evaluate(message).enabled);
  auto warm = [&] {
    testing::HeldPool held(blocking_);
    return evaluate(message);
  };
  ASSERT_EQ(warm(), (Outcome{grpc::StatusCode::OK, "", true}));

  execute("UPDATE features SET kill_switch_enabled = FALSE WHERE id = {}", quoted(static_on_));
  // Not yet heard of: memory answers.
  EXPECT_TRUE(warm().enabled);
  forget_team_flags();
  // Read on the pool once, then from memory on every callback thread.
  EXPECT_FALSE(evaluate(message).enabled);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(warm(), (Outcome{grpc::StatusCode::OK, "", false}));
}

// A callback thread keeps what it read of its last call (the environment id it parsed, the
// context's input) for the next: calls that differ in flag, environment id or context, one after
// the other, each get their own answer (or refusal) on every callback thread, and so does the
// same call once the flag has changed.
TEST_F(GrpcEvaluateInlineTest, CallsThatDifferInFlagEnvironmentOrContextEachGetTheirOwnAnswer) {
  const auto in_environment = [&](std::string environment) {
    auto message = request("german", {{"country", "de"}});
    message.set_environment_id(std::move(environment));
    return message;
  };
  std::string upper = prod_.to_string();
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const Outcome on{grpc::StatusCode::OK, "", true};
  const Outcome off{grpc::StatusCode::OK, "", false};
  const Outcome other_environment{grpc::StatusCode::PERMISSION_DENIED,
                                  "environment_id does not match the client's environment", false};
  struct Case {
    const char* name;
    cindral::EvaluateRequest message;
    Outcome expected;
  };
  const std::vector<Case> cases = {
      {"rule matches", request("german", {{"country", "de"}}), on},
      {"another value", request("german", {{"country", "fr"}}), off},
      {"the environment spelt otherwise", in_environment(upper), off},
      {"another environment", in_environment(Uuid::v4().to_string()), other_environment},
      {"no environment id", in_environment("not an id"), other_environment},
      {"the rule matches again", request("german", {{"country", "de"}}), on},
      {"the last of a key wins", request("german", {{"country", "de"}, {"country", "fr"}}), off},
      {"in the other order", request("german", {{"country", "fr"}, {"country", "de"}}), on},
      {"another key", request("german", {{"kountry", "de"}}), off},
      {"no context", request("german"), off},
      {"another flag", request("static-on", {{"country", "fr"}}), on},
      {"a flag that is off", request("switched-off", {{"country", "fr"}}), off},
  };
  ASSERT_TRUE(evaluate(request("static-on")).enabled);  // the client and the flags read in
  testing::HeldPool held(blocking_);
  // Enough rounds to take each change of call to each of the server's callback threads.
  for (int round = 0; round < 16; ++round) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_EQ(evaluate(c.message, 5s), c.expected);
    }
  }
  held.release();

  const auto message = request("static-on", {{"country", "fr"}});
  execute("UPDATE features SET kill_switch_enabled = FALSE WHERE id = {}", quoted(static_on_));
  forget_team_flags();
  EXPECT_FALSE(evaluate(message).enabled);  // read on the pool
  testing::HeldPool held_again(blocking_);
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(evaluate(message, 5s), (Outcome{grpc::StatusCode::OK, "", false}));
  }
}

// A caller that passed many times, on every callback thread, is refused by its next call once
// the change of its client is noted (its key rotated, the client disabled or deleted), as a caller
// never seen before is; a near miss of its secret never passes meanwhile.
TEST_F(GrpcEvaluateInlineTest, ARepeatedCallerIsRefusedFromTheNoteOfItsClientsChangeOn) {
  const Uuid client = Uuid::parse(client_id_).value();
  const auto note_client = [&] {
    feed_->dispatch(std::vector<db::ChangeNote>{
        {.table = db::WatchedTable::clients, .team_id = team_, .row_id = client}});
  };
  // Enough calls to reach each of the server's callback threads, answered from memory.
  const auto calls = [&](const std::string& secret) {
    auto message = request("static-on");
    message.set_client_secret(secret);
    testing::HeldPool held(blocking_);
    std::vector<Outcome> outcomes;
    for (int i = 0; i < 16; ++i) outcomes.push_back(evaluate(message, 5s));
    return outcomes;
  };
  const auto all = [](const Outcome& outcome) { return std::vector<Outcome>(16, outcome); };
  const Outcome on{grpc::StatusCode::OK, "", true};
  const Outcome invalid{grpc::StatusCode::UNAUTHENTICATED, "invalid client_secret", false};
  ASSERT_TRUE(evaluate(request("static-on")).enabled);  // the client and the flags read in
  ASSERT_EQ(calls(secret_), all(on));

  std::string near_miss = secret_;
  near_miss.back() = near_miss.back() == 'a' ? 'b' : 'a';
  EXPECT_EQ(calls(near_miss), all(invalid));

  const std::string new_key = db::random_alphanumeric_48();
  execute("UPDATE clients SET api_key_hash = '{}' WHERE id = {}", crypto::sha256_hex(new_key),
          quoted(client));
  note_client();
  EXPECT_EQ(evaluate(request("static-on")), invalid);  // the client read again on the pool
  EXPECT_EQ(calls(secret_), all(invalid));
  EXPECT_EQ(calls(new_key), all(on));

  execute("UPDATE clients SET enabled = FALSE WHERE id = {}", quoted(client));
  note_client();
  auto with_new_key = request("static-on");
  with_new_key.set_client_secret(new_key);
  const Outcome disabled{grpc::StatusCode::PERMISSION_DENIED, "client is disabled", false};
  EXPECT_EQ(evaluate(with_new_key), disabled);
  EXPECT_EQ(calls(new_key), all(disabled));

  execute("UPDATE clients SET enabled = TRUE WHERE id = {}", quoted(client));
  note_client();
  EXPECT_EQ(evaluate(with_new_key), on);
  ASSERT_EQ(calls(new_key), all(on));
  execute("DELETE FROM clients WHERE id = {}", quoted(client));
  note_client();
  EXPECT_EQ(evaluate(with_new_key),
            (Outcome{grpc::StatusCode::NOT_FOUND, "client not found", false}));
}

// The whole server as start-up wires it, with the change feed's listener running: a change
// made through the API is seen by the next Evaluate over gRPC and the next REST evaluation, and
// once it is read into the team's snapshot both are answered from memory without the blocking
// pool.
class EvaluateAfterApiChangeTest : public ::testing::Test {
 protected:
  EvaluateAfterApiChangeTest() : app_(testing::TestAppOptions{.blocking_threads = 1}) {}

  void SetUp() override {
    admin_ = app_.admin_token();
    auto& wiring = app_.wiring();
    listener_ = std::make_shared<db::ChangeListener>(app_.database().url(), wiring.change_feed);
    app_.pool()->set_commit_fence(listener_);
    listener_->start();
    for (int i = 0; i < 1000 && !wiring.change_feed->live(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    ASSERT_TRUE(wiring.change_feed->live()) << "the listener never listened";

    server_ = rpc::serve_grpc(
        blocking(), rpc::GrpcServerInputs{
                        .tls = std::nullopt,
                        .listen_address = config::parse_socket_address("127.0.0.1:0").value(),
                        .pool = app_.pool(),
                        .evaluation_snapshots = wiring.evaluation->evaluation_snapshots,
                        .updates = wiring.services->feature_updates.sender(),
                        .revocations = wiring.revocations->client_revocations.sender(),
                        .clients = wiring.revocations->sdk_clients,
                        .call_evaluations = wiring.evaluation->feature_evaluations->rebind(),
                        .writer_evaluations = wiring.evaluation->feature_evaluations->rebind(),
                    });
    ASSERT_NE(server_, nullptr);
    stub_ = cindral::FeatureEvaluation::NewStub(grpc::CreateChannel(
        "127.0.0.1:" + std::to_string(server_->port()), grpc::InsecureChannelCredentials()));

    app_.execute(fmt::format(
        "INSERT INTO teams (id, name, description) VALUES ({}, 'payments', '')", quoted(team_)));
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, 'prod', TRUE, {})",
        quoted(prod_), quoted(team_)));
    app_.execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, "
                    "lifecycle_stage) VALUES ({}, 'checkout', 'Simple', {}, 'active')",
                    quoted(flag_), quoted(team_)));
    app_.execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES (gen_random_uuid(), {}, {}, 0, 'pos-0', 'DEPLOYED', "
        "TRUE)",
        quoted(flag_), quoted(prod_)));
    auto created =
        db::ClientRepository(app_.pool())
            .create_client(team_, db::NewSdkClient{.name = "sdk",
                                                   .description = std::nullopt,
                                                   .web_origins = std::nullopt,
                                                   .environment_id = prod_,
                                                   .enabled = true,
                                                   .client_type = db::ClientType::Backend});
    ASSERT_TRUE(created.has_value());
    message_.set_feature_key("checkout");
    message_.set_client_id(created->client.id.to_string());
    message_.set_client_secret(created->api_key);
    message_.set_environment_id(prod_.to_string());

    const auto expires = format_rfc3339(now() + std::chrono::hours(24), Rfc3339Style::Z);
    auto token = app_.request(
        "POST", "/api/v1/teams/" + team_.to_string() + "/system-clients", admin_,
        nlohmann::json{{"name", "sdk"}, {"expiresAt", expires}, {"scopes", {"evaluate"}}});
    ASSERT_EQ(token.status, 201u) << token.body;
    token_ = token.json().value("token", "");
  }

  void TearDown() override {
    if (server_) server_->stop_gracefully(5s);
    app_.pool()->set_commit_fence(nullptr);
    if (listener_) listener_->stop();
  }

  BlockingPool& blocking() { return app_.server().runtime().blocking(); }

  Outcome grpc_evaluate() {
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    cindral::EvaluateReply reply;
    const grpc::Status status = stub_->Evaluate(&context, message_, &reply);
    return {status.error_code(), status.error_message(), reply.enabled()};
  }

  // The REST answer's value, or the status when it is not 200.
  std::string rest_evaluate() {
    const auto reply = app_.request("POST", "/api/v1/evaluate", token_,
                                    nlohmann::json{{"featureKey", "checkout"},
                                                   {"context", nlohmann::json::object()},
                                                   {"targetingKey", "abc"},
                                                   {"environmentId", prod_.to_string()}});
    if (reply.status != 200) return "status " + std::to_string(reply.status) + ": " + reply.body;
    return reply.json()["value"].dump();
  }

  // Both callers see `enabled`: first as they come (a flag whose change is still being read into
  // the team's snapshot is read from the store), then, once the change is read in, while the
  // blocking pool is held (the gRPC call from memory; the REST one is retried, as its token's
  // signing secret is read again on the pool after a second).
  void expect_everyone_sees(bool enabled) {
    const Outcome served{grpc::StatusCode::OK, "", enabled};
    const std::string value = enabled ? "true" : "false";
    EXPECT_EQ(grpc_evaluate(), served);
    EXPECT_EQ(rest_evaluate(), value);
    const auto& snapshots = *app_.wiring().evaluation->evaluation_snapshots;
    for (int i = 0; i < 2000 && !snapshots.settled(team_); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(snapshots.settled(team_)) << "the change was never read into the snapshot";
    {
      testing::HeldPool held(blocking());
      EXPECT_EQ(grpc_evaluate(), served) << "or the call waited for the blocking pool";
    }
    bool inline_answer = false;
    for (int round = 0; round < 3 && !inline_answer; ++round) {
      EXPECT_EQ(rest_evaluate(), value);
      testing::HeldPool held(blocking());
      auto reply = std::async(std::launch::async, [&] { return rest_evaluate(); });
      inline_answer = reply.wait_for(20s) == std::future_status::ready;
      held.release();
      EXPECT_EQ(reply.get(), value);
    }
    EXPECT_TRUE(inline_answer) << "a warm evaluation waited for the blocking pool";
  }

  testing::HttpReply emergency(std::string_view action, std::string_view reason) {
    return app_.request("POST", "/api/v1/features/" + flag_.to_string() + "/" + std::string(action),
                        admin_, nlohmann::json{{"reason", reason}});
  }

  testing::TestApp app_;
  std::string admin_;
  std::shared_ptr<db::ChangeListener> listener_;
  std::unique_ptr<rpc::GrpcServer> server_;
  std::unique_ptr<cindral::FeatureEvaluation::Stub> stub_;
  Uuid team_ = Uuid::v4();
  Uuid prod_ = Uuid::v4();
  Uuid flag_ = Uuid::v4();
  cindral::EvaluateRequest message_;
  std::string token_;
};

TEST_F(EvaluateAfterApiChangeTest, AChangeThroughTheApiIsSeenByTheNextEvaluationOfEitherKind) {
  expect_everyone_sees(true);

  auto reply = emergency("emergency-disable", "payment outage");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  expect_everyone_sees(false);

  reply = emergency("emergency-enable", "all clear");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  expect_everyone_sees(true);
}

}  // namespace
}  // namespace quorvel::grpc_evaluate_inline_test
