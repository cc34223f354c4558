// A server process under load from REST and gRPC evaluations and flag changes while its
// database refuses every connection for ten seconds (open connections ended, new ones refused,
// as when PostgreSQL stops): the process stays up, the log tells when the database went away
// and when it came back, and each kind of failure is written once with a count of its repeats
// rather than once per request.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "proto/cindral.grpc.pb.h"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::database_outage_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;
constexpr auto kOutage = 10s;
// What a process may write at warning level and above for the whole outage.
constexpr std::size_t kMostFailureLines = 20;

// The lines of `text` at warning level or above (the test logging starts each line with it).
std::vector<std::string> failure_lines(const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("warning ") || line.starts_with("error ") ||
        line.starts_with("critical ")) {
      found.push_back(line);
    }
  }
  return found;
}

bool any_holds(const std::vector<std::string>& lines, std::string_view text) {
  for (const auto& line : lines) {
    if (line.find(text) != std::string::npos) return true;
  }
  return false;
}

// Calls `step` again and again on a thread of its own until stopped, counting its successes.
class Load {
 public:
  explicit Load(std::function<bool()> step)
      : thread_([this, step = std::move(step)] {
          while (!stopping_) {
            if (step()) ++succeeded_;
            std::this_thread::sleep_for(5ms);
          }
        }) {}
  ~Load() { stop(); }
  void stop() {
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }
  std::size_t succeeded() const { return succeeded_; }

 private:
  std::atomic<bool> stopping_{false};
  std::atomic<std::size_t> succeeded_{0};
  std::thread thread_;
};

TEST(DatabaseOutage, TheLogSaysWhenTheDatabaseWentAndCameBackAndEachFailureOnce) {
  TestDatabase database;
  ServerProcess server(QUORVEL_SERVER_BINARY, database.url());
  ASSERT_TRUE(server.wait_for_http(kTimeout)) << server.output();
  ASSERT_TRUE(server.process().wait_for_output("Change listener is listening", kTimeout))
      << server.output();

  const auto made = set_up_evaluating_team(server, "Payments");
  ASSERT_TRUE(made) << made.error();
  const std::string environment = Uuid::v4().to_string();
  const std::string flag = Uuid::v4().to_string();
  {
    auto pool = db::Pool::connect(database.url());
    ASSERT_TRUE(pool.has_value()) << pool.error().debug();
    ASSERT_TRUE((*pool)->exec(
        "INSERT INTO environments (id, name, active, team_id) VALUES ($1, 'prod', TRUE, $2)",
        environment, made->team_id));
    ASSERT_TRUE(
        (*pool)->exec("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                      "VALUES ($1, 'checkout-banner', 'Simple', $2, 'active')",
                      flag, made->team_id));
  }
  const auto sdk_client = server.send(
      "POST", "/api/v1/teams/" + made->team_id + "/clients",
      json{{"name", "web-shop"}, {"environmentId", environment}, {"clientType", "BACKEND"}},
      made->admin_token);
  ASSERT_EQ(sdk_client.status, 201u) << sdk_client.body;
  const std::string client_id = sdk_client.json()["id"];
  const std::string client_secret = sdk_client.json()["apiKey"];

  const auto http_port = http_listening_port(server.output());
  const auto rest_evaluation = [&, client = std::make_shared<HttpClient>("127.0.0.1", http_port)] {
    const json body = {{"featureKey", "checkout-banner"},
                       {"context", json::object()},
                       {"targetingKey", "user-7"},
                       {"environmentId", environment}};
    const auto reply = client->send(
        "POST", "/api/v1/evaluate",
        {{"Authorization", "Bearer " + made->client_token}, {"Content-Type", "application/json"}},
        body.dump());
    return reply && reply->status == 200;
  };
  const auto channel =
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpc_listening_port(server.output())),
                          grpc::InsecureChannelCredentials());
  const auto grpc_evaluation =
      [&, stub = std::shared_ptr(cindral::FeatureEvaluation::NewStub(channel))] {
        cindral::EvaluateRequest request;
        request.set_client_id(client_id);
        request.set_client_secret(client_secret);
        request.set_feature_key("checkout-banner");
        cindral::EvaluateReply reply;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 5s);
        return stub->Evaluate(&context, request, &reply).ok();
      };
  // The kill switch on and off, through the flag routes.
  const auto flag_change = [&, client = std::make_shared<HttpClient>("127.0.0.1", http_port),
                            off = std::make_shared<bool>(false)] {
    *off = !*off;
    const auto reply = client->send(
        "POST", "/api/v1/features/" + flag + (*off ? "/emergency-disable" : "/emergency-enable"),
        {{"Authorization", "Bearer " + made->admin_token}, {"Content-Type", "application/json"}},
        json{{"reason", "outage drill"}}.dump());
    return reply && reply->status == 200;
  };
  ASSERT_TRUE(rest_evaluation());
  ASSERT_TRUE(grpc_evaluation());

  Load rest(rest_evaluation);
  Load grpc_calls(grpc_evaluation);
  Load changes(flag_change);
  std::this_thread::sleep_for(1s);
  const std::size_t before = server.output().size();
  database.refuse_connections(true);
  const auto failed_at = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kOutage);
  database.refuse_connections(false);
  const std::size_t rest_in_outage = rest.succeeded();

  // Back, while the load goes on: a REST and a gRPC evaluation and a flag change succeed again.
  const auto back = [&](Load& load) {
    const auto seen = load.succeeded();
    const auto until = std::chrono::steady_clock::now() + kTimeout;
    while (load.succeeded() == seen && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    return load.succeeded() > seen;
  };
  EXPECT_TRUE(back(rest)) << server.output().substr(before);
  EXPECT_TRUE(back(grpc_calls)) << server.output().substr(before);
  EXPECT_TRUE(back(changes)) << server.output().substr(before);
  EXPECT_TRUE(server.process().wait_for_output("Database reachable again", kTimeout));
  // The change listener, which retries with a growing pause, listens again.
  const auto until = std::chrono::steady_clock::now() + kTimeout;
  while (server.output().find("Change listener is listening", before) == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  // The load goes on a little after the recovery: what the outage left behind shows by then.
  std::this_thread::sleep_for(1s);
  rest.stop();
  grpc_calls.stop();
  changes.stop();
  EXPECT_FALSE(server.process().wait_for_exit(0ms).has_value()) << "the server stopped";
  EXPECT_GT(rest_in_outage, 0u) << "the load ran";
  EXPECT_GE(std::chrono::steady_clock::now() - failed_at, kOutage);

  const std::string during = server.output().substr(before);
  const auto lines = failure_lines(during);
  const std::string all_lines = fmt::format("{}", fmt::join(lines, "\n"));
  EXPECT_LE(lines.size(), kMostFailureLines) << all_lines;
  // When it went away, and when it came back.
  EXPECT_TRUE(any_holds(lines, "Change listener lost its connection")) << all_lines;
  EXPECT_TRUE(any_holds(lines, "Database reachable again after ")) << all_lines;
  EXPECT_NE(during.find("Change listener is listening"), std::string::npos) << during;
}

}  // namespace
}  // namespace quorvel::testing::database_outage_test
