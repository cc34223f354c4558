// Node recording through real update streams, spoken to with a grpc++ client: the rows a relay
// and a plain SDK leave in `edge_nodes` when they subscribe, the relay's heartbeat status, and
// the children of its report, with the addresses the server saw.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "config/ip_network.hpp"
#include "core/blocking_pool.hpp"
#include "database/delivery/client.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/pool.hpp"
#include "grpc/server.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "proto/cindral.grpc.pb.h"
#include "support/migrated_database.hpp"
#include "wire/feature_update.hpp"

namespace quorvel::grpc_node_report_test {
namespace {

using namespace std::chrono_literals;
using Stream = grpc::ClientReaderWriter<cindral::StreamRequest, cindral::FeatureUpdate>;

// The server owns two of these, one for its calls and one for its writer, so each call builds a
// new one over the shared pool.
std::unique_ptr<logic::FeatureEvaluationLogic> node_test_evaluations(
    std::shared_ptr<db::Pool> pool) {
  return std::make_unique<logic::FeatureEvaluationLogic>(
      std::make_unique<db::FeatureEvaluationRepository>(std::move(pool)), std::nullopt);
}

// Unlike a fixture with suite-wide state, this one gives each test its own database, server, team
// and environment. A test adds clients, opens streams with subscribe and then polls edge_nodes
// through await_column.
class GrpcNodeReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Port 0 makes the system choose a free port, read back for the channel below. The senders
    // come from members of the fixture, so the channels behind them last as long as the server
    // does.
    server_ = rpc::serve_grpc(
        blocking_, rpc::GrpcServerInputs{
                       .tls = std::nullopt,
                       .listen_address = config::parse_socket_address("127.0.0.1:0").value(),
                       .pool = pool_,
                       .updates = updates_.sender(),
                       .revocations = revocations_.sender(),
                       .call_evaluations = node_test_evaluations(pool_),
                       .writer_evaluations = node_test_evaluations(pool_),
                   });
    ASSERT_NE(server_, nullptr);
    channel_ = grpc::CreateChannel("127.0.0.1:" + std::to_string(server_->port()),
                                   grpc::InsecureChannelCredentials());
    run("INSERT INTO teams (id, name, description) VALUES ($1, 'edge', '')", team_);
    run("INSERT INTO environments (id, name, active, team_id) VALUES ($1, 'production', TRUE, "
        "$2)",
        environment_, team_);
  }

  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped at its ASSERT, so the server may be null here.
    // An immediate stop is used because a test that failed early can leave its streams open.
    if (server_) server_->stop_now();
  }

  template <class... Args>
  void run(std::string_view sql, const Args&... args) {
    auto outcome = pool_->exec(sql, args...);
    ASSERT_TRUE(outcome.has_value()) << sql << ": " << outcome.error().debug();
  }

  // Answers the id together with the api_key, the pair that subscribe sends as credentials.
  std::pair<Uuid, std::string> add_client(const std::string& name) {
    db::ClientRepository clients(pool_);
    auto created = clients.create_client(
        team_, db::NewSdkClient{.name = name, .environment_id = environment_});
    EXPECT_TRUE(created.has_value());
    return {created->client.id, created->api_key};
  }

  // The column as text once it reads `wanted` (the writes run apart from the call), or what it
  // last read.
  std::string await_column(const std::string& node_key, std::string_view column,
                           const std::string& wanted) {
    // Tells a row that never appeared from a NULL column or a wrong value when the comparison in
    // the test fails.
    std::string seen = "<no row>";
    // 250 attempts 20 ms apart wait about 5 seconds before giving up. A query that fails counts as
    // not ready and is tried again.
    for (int attempt = 0; attempt < 250; ++attempt) {
      // A column name cannot be bound as a parameter, so it is written into the SQL and must come
      // from the test's own literals. The key is bound. The cast to text makes a boolean read
      // "false" instead of PostgreSQL's short "f".
      auto rows = pool_->exec(
          fmt::format("SELECT {}::text FROM edge_nodes WHERE node_key = $1", column), node_key);
      if (rows && !rows->empty()) {
        seen = (*rows)[0][0].is_null() ? "NULL" : (*rows)[0][0].c_str();
        if (seen == wanted) return seen;
      }
      std::this_thread::sleep_for(20ms);
    }
    return seen;
  }

  // The stream works on the context, so the context is declared first and destroyed last. Holding
  // both by pointer lets the struct be moved while their addresses stay the same.
  struct OpenStream {
    std::unique_ptr<grpc::ClientContext> context;
    std::unique_ptr<Stream> stream;

    // Reads until a message with `action` arrives.
    cindral::FeatureUpdate read_until(int action) {
      cindral::FeatureUpdate update;
      // Messages with other actions are read and dropped, so a caller cannot ask for them
      // afterwards. Read answers false when the stream ends, is cancelled or passes its deadline,
      // which is reported as a failure.
      while (stream->Read(&update)) {
        if (update.action() == action) return update;
      }
      ADD_FAILURE() << "the stream ended before action " << action;
      return update;
    }
  };

  OpenStream subscribe(const std::pair<Uuid, std::string>& client, const std::string& node_id,
                       bool relay) {
    OpenStream open;
    open.context = std::make_unique<grpc::ClientContext>();
    // The deadline covers the whole life of the stream, not just the subscription, so everything a
    // test does with it has to fit into 60 seconds.
    open.context->set_deadline(std::chrono::system_clock::now() + 60s);
    open.stream = cindral::FeatureEvaluation::NewStub(channel_)->StreamUpdates(open.context.get());
    cindral::StreamRequest request;
    auto* subscribe = request.mutable_subscribe();
    subscribe->set_client_id(client.first.to_string());
    subscribe->set_client_secret(client.second);
    subscribe->set_node_id(node_id);
    // Left unset for a plain SDK, which then subscribes with the default role.
    if (relay) subscribe->set_role(cindral::SUBSCRIBER_ROLE_RELAY);
    EXPECT_TRUE(open.stream->Write(request));
    // Waiting for the end of the snapshot shows that the server accepted the subscription, and it
    // leaves the stream at the messages that come after it.
    open.read_until(wire::kUpdateSnapshotComplete);
    return open;
  }

  // The order of these members matters: the pool is opened from the database's address, and
  // destruction runs backwards, so the server goes before the channels and pools it was given.
  testing::MigratedDatabase database_;
  std::shared_ptr<db::Pool> pool_ = db::Pool::connect(database_.url()).value();
  BlockingPool blocking_{8};
  logic::FeatureUpdates updates_{logic::kFeatureUpdatesCapacity};
  logic::ClientRevocations revocations_{logic::kClientRevocationsCapacity};
  std::unique_ptr<rpc::GrpcServer> server_;
  std::shared_ptr<grpc::Channel> channel_;
  Uuid team_ = Uuid::v4();
  Uuid environment_ = Uuid::v4();
};

TEST_F(GrpcNodeReportTest, SubscribersHeartbeatsAndRelayChildrenReachTheNodeStore) {
  const auto relay_client = add_client("relay");
  const auto child_client = add_client("child");
  const auto sdk_client = add_client("sdk");
  // The client's id, a colon and the node id. The checks below find the relay's row by this text,
  // so it has to match the key the server builds.
  const std::string relay_key = relay_client.first.to_string() + ":relay-1";
  run("INSERT INTO edge_relays (node_key, client_id, node_id, team_id) "
      "VALUES ($1, $2, 'relay-1', $3)",
      relay_key, relay_client.first, team_);

  // An SDK without a node id is keyed by the address the server saw.
  OpenStream sdk = subscribe(sdk_client, " ", false);
  // A node id of one space counts as none. The key then holds the address without the port, so it
  // can be written here although the client's port is not known.
  const std::string sdk_key = "addr:" + sdk_client.first.to_string() + ":127.0.0.1";
  EXPECT_EQ(await_column(sdk_key, "last_addr", "127.0.0.1"), "127.0.0.1");

  OpenStream relay = subscribe(relay_client, "relay-1", true);
  EXPECT_EQ(await_column(relay_key, "role", "relay"), "relay");
  EXPECT_EQ(await_column(relay_key, "last_addr", "127.0.0.1"), "127.0.0.1");

  // A registered pure relay serves no HTTP evaluations.
  cindral::StreamRequest heartbeat;
  heartbeat.mutable_heartbeat()->set_config_age_ms(1000);
  heartbeat.mutable_heartbeat()->set_config_source("stream");
  heartbeat.mutable_heartbeat()->set_edge_version("9.9.0");
  heartbeat.mutable_heartbeat()->set_pure_relay(true);
  ASSERT_TRUE(relay.stream->Write(heartbeat));
  relay.read_until(wire::kUpdateHeartbeat);
  EXPECT_EQ(await_column(relay_key, "serves_http", "false"), "false");
  EXPECT_EQ(await_column(relay_key, "config_source", "stream"), "stream");

  cindral::StreamRequest report;
  // The child opens no stream of its own: its row comes from the relay's report alone. It is named
  // by the id of its own client, not the relay's.
  auto* child = report.mutable_node_report()->add_children();
  child->set_client_id(child_client.first.to_string());
  child->set_node_id("child-1");
  child->set_peer_addr("10.0.0.7:4711");
  ASSERT_TRUE(relay.stream->Write(report));
  const std::string child_key = child_client.first.to_string() + ":child-1";
  EXPECT_EQ(await_column(child_key, "via_node_key", relay_key), relay_key);
  EXPECT_EQ(await_column(child_key, "last_addr", "10.0.0.7"), "10.0.0.7");

  // Both streams are still open at this point, and cancelling ends them before TearDown stops the
  // server.
  relay.context->TryCancel();
  sdk.context->TryCancel();
}

}  // namespace
}  // namespace quorvel::grpc_node_report_test
