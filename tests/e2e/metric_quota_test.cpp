// The quota of metric events an SDK client may report, as the built server reads it from its
// configuration file: one bucket per client, spent alike over REST and gRPC, which refuses a whole
// report that would go past it and stores nothing of it.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "proto/cindral.grpc.pb.h"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::metric_quota_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;

// Ten events at once, then one a second: a report refused here waits seconds before it could
// pass, far longer than the test takes between its requests.
constexpr std::string_view kQuotaConfig =
    "[metrics]\n"
    "events_per_second = 1\n"
    "events_burst = 10\n";

struct SdkClient {
  std::string id;
  std::string key;
};

json rest_events(int count) {
  json events = json::array();
  for (int i = 0; i < count; ++i) {
    events.push_back({{"metricKey", "clicks"}, {"userContext", fmt::format("u{}", i)}, {"value", 1}});
  }
  return events;
}

TEST(MetricQuota, OneBucketPerClientIsSpentOverRestAndGrpcAlike) {
  TestDatabase database;
  ServerProcess server(QUORVEL_SERVER_BINARY, database.url(),
                       ServerOptions{.extra_config = std::string(kQuotaConfig)});
  ASSERT_TRUE(server.wait_for_http(kTimeout)) << server.output();
  auto admin = sign_in_first_admin(server);
  ASSERT_TRUE(admin) << admin.error();
  const auto team = server.send("POST", "/api/v1/teams", json{{"name", "Shop"}}, *admin);
  ASSERT_EQ(team.status, 201u) << team.body;
  const std::string team_id = team.json()["id"];

  auto pool = db::Pool::connect(database.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().debug();
  const std::string environment = Uuid::v4().to_string();
  ASSERT_TRUE((*pool)->exec("INSERT INTO environments (id, name, active, team_id) "
                            "VALUES ($1, 'production', TRUE, $2)",
                            environment, team_id));
  ASSERT_TRUE((*pool)->exec("INSERT INTO metrics (team_id, key, name, metric_type) "
                            "VALUES ($1, 'clicks', 'Clicks', 'numeric')",
                            team_id));
  const auto add_client = [&](std::string_view name) {
    const auto made = server.send(
        "POST", "/api/v1/teams/" + team_id + "/clients",
        json{{"name", name},
             {"environmentId", environment},
             {"clientType", "WEB"},
             {"webOrigins", {"https://shop.example.com"}}},
        *admin);
    EXPECT_EQ(made.status, 201u) << made.body;
    return SdkClient{made.json().value("id", ""), made.json().value("apiKey", "")};
  };
  const SdkClient shop = add_client("shop");
  const SdkClient other = add_client("other");
  const auto stored = [&] {
    auto rows = (*pool)->exec("SELECT count(*) FROM metric_events");
    return rows ? (*rows)[0][0].as<long>() : -1;
  };

  const auto over_rest = [&](const SdkClient& client, int count) {
    return server.send("POST", "/api/v1/metrics/track",
                       json{{"clientId", client.id},
                            {"clientSecret", client.key},
                            {"events", rest_events(count)}});
  };
  auto stub = cindral::FeatureEvaluation::NewStub(
      grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpc_listening_port(server.output())),
                          grpc::InsecureChannelCredentials()));
  const auto over_grpc = [&](const SdkClient& client, int count, cindral::TrackMetricReply& reply) {
    cindral::TrackMetricRequest request;
    request.set_client_id(client.id);
    request.set_client_secret(client.key);
    for (int i = 0; i < count; ++i) {
      auto* event = request.add_events();
      event->set_metric_key("clicks");
      event->set_user_context(fmt::format("g{}", i));
      event->set_value(1);
    }
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + 20s);
    return stub->TrackMetrics(&context, request, &reply);
  };

  // Six events over REST and four over gRPC take the whole burst of one bucket.
  auto first = over_rest(shop, 6);
  ASSERT_EQ(first.status, 200u) << first.body;
  EXPECT_EQ(first.body, R"({"processed":6})");
  cindral::TrackMetricReply reply;
  const auto second = over_grpc(shop, 4, reply);
  ASSERT_TRUE(second.ok()) << second.error_message();
  EXPECT_EQ(reply.processed(), 4u);

  // The next reports would go past it: refused whole on either path, nothing of them stored.
  const auto refused = over_rest(shop, 8);
  EXPECT_EQ(refused.status, 429u) << refused.body;
  EXPECT_EQ(json::parse(refused.body, nullptr, false),
            (json{{"error", "rate_limited"},
                  {"message", "Too many requests"},
                  {"code", nullptr},
                  {"details", nullptr}}))
      << refused.body;
  const auto retry_after = refused.header("retry-after");
  ASSERT_TRUE(retry_after.has_value());
  EXPECT_GE(std::stoi(*retry_after), 1);
  const auto refused_call = over_grpc(shop, 8, reply);
  EXPECT_EQ(refused_call.error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
      << refused_call.error_message();
  EXPECT_EQ(refused_call.error_message(), "metric event quota exceeded; retry later");
  EXPECT_EQ(stored(), 10);

  // Another client of the same team has a bucket of its own.
  const auto others = over_rest(other, 10);
  EXPECT_EQ(others.status, 200u) << others.body;
  EXPECT_EQ(stored(), 20);
}

}  // namespace
}  // namespace quorvel::testing::metric_quota_test
