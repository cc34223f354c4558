// Evaluate over gRPC answered on the callback thread when the SDK client and the team's flags
// are in memory: a warm call is answered while the blocking pool can take nothing and as the
// cold one was, a cold one waits for the pool, and a change noted is seen by the next call
// answered from memory. The change feed is live and played by hand.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/uuid.hpp"
#include "database/change_feed.hpp"
#include "database/client.hpp"
#include "database/feature_evaluation.hpp"
#include "database/pool.hpp"
#include "grpc/server.hpp"
#include "logic/credential_cache.hpp"
#include "logic/evaluation_snapshot.hpp"
#include "logic/feature_evaluation.hpp"
#include "proto/cindral.grpc.pb.h"
#include "support/migrated_database.hpp"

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

// Holds the only thread of a blocking pool until released (or destroyed).
class HeldPool {
 public:
  explicit HeldPool(BlockingPool& pool) {
    auto started = std::make_shared<std::promise<void>>();
    auto holding = started->get_future();
    pool.post([started, release = release_.get_future().share()] {
      started->set_value();
      release.wait();
    });
    holding.wait();
  }
  ~HeldPool() { release(); }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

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
            .updates = app::FeatureUpdates(app::kFeatureUpdatesCapacity).sender(),
            .revocations = app::ClientRevocations(app::kClientRevocationsCapacity).sender(),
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
    execute("INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode) "
            "VALUES ({}, {}, 0, 'WEIGHTED_SPLIT')",
            quoted(criterion), quoted(stage_of_.at(german.to_string())));
    execute("INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES ({}, {}, 'AND')",
            quoted(group), quoted(criterion));
    execute("INSERT INTO rule_conditions (group_id, context_key, operator, value, order_index) "
            "VALUES ({}, 'country', 'IN', '[\"de\"]', 0)",
            quoted(group));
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
    execute("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
            "VALUES ({}, '{}', 'Simple', {}, 'active')",
            quoted(flag), key, quoted(team_));
    execute("INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
            "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', 'DEPLOYED', TRUE)",
            quoted(stage), quoted(flag), quoted(prod_));
    stage_of_.emplace(flag.to_string(), stage);
    return flag;
  }

  cindral::EvaluateRequest request(std::string_view key,
                                   const std::vector<std::pair<std::string, std::string>>& context =
                                       {}) const {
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

  // What a committed change of the team's flags would send: the team's snapshot is dropped.
  void forget_team_flags() {
    feed_->dispatch(std::vector<db::ChangeNote>{
        {.table = db::WatchedTable::features, .team_id = team_, .row_id = static_on_}});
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
    HeldPool held(blocking_);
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

// Neither the client nor the team's flags are read on the callback thread: with the pool held a
// cold call waits for it, and is answered once it is free.
TEST_F(GrpcEvaluateInlineTest, AColdCallIsLeftToTheBlockingPool) {
  std::future<Outcome> cold;
  {
    HeldPool held(blocking_);
    cold = std::async(std::launch::async, [&] { return evaluate(request("static-on")); });
    EXPECT_EQ(cold.wait_for(1s), std::future_status::timeout)
        << "a cold call was answered without the blocking pool";
  }
  EXPECT_EQ(cold.get(), (Outcome{grpc::StatusCode::OK, "", true}));
  EXPECT_TRUE(snapshots_->holds(team_));
}

TEST_F(GrpcEvaluateInlineTest, TheNextCallFromMemorySeesAChangeNoted) {
  const auto message = request("static-on");
  ASSERT_TRUE(evaluate(message).enabled);
  auto warm = [&] {
    HeldPool held(blocking_);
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

}  // namespace
}  // namespace quorvel::grpc_evaluate_inline_test
