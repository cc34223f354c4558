// Three server processes on one database joined into a cluster, with mutual TLS certificates of
// an authority the test makes: a flag change made through one reaches the update streams of all
// three once; the links take frames only from holders of a cluster certificate naming a live
// node; a frame too large to hold ends its connection; a node whose row was deleted is heard
// again; and after the links were cut and heal, the streams that missed a change end so that
// their clients read the flags afresh. Every link to a node passes that node's TCP proxy (the
// address it advertises), so cutting the proxies cuts the links.
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "cluster/frame.hpp"
#include "cluster/message.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "proto/cindral.grpc.pb.h"
#include "proto/cluster.pb.h"
#include "support/cluster/tcp_proxy.hpp"
#include "support/held_port.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_certificates.hpp"
#include "support/test_database.hpp"
#include "support/update_stream.hpp"
#include "wire/feature_update.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::cluster_test {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using asio::ip::tcp;
using namespace std::chrono_literals;
using nlohmann::json;

// Generous bounds for a loaded machine; the waits end as soon as what they wait for happened.
constexpr auto kTimeout = 60s;
// How long a test keeps listening after the first arrival, for repeats that should not come.
constexpr auto kSettle = 2s;
// A connector whose link came up ends the streams that subscribed up to a second after it, before
// a change of the window it may have missed; the cases open their streams after that.
constexpr auto kFirstResyncsOver = 1500ms;

// A TLS client of a node's cluster listener, speaking the links' framing by hand. It trusts the
// cluster's authority, so a handshake that fails was refused by the node, and presents
// `identity` when given. Every operation gives up after kTimeout.
class LinkClient {
 public:
  LinkClient(const std::string& ca_file, const std::optional<IssuedCertificate>& identity)
      : tls_(ssl::context::tls_client) {
    SSL_CTX_set_min_proto_version(tls_.native_handle(), TLS1_3_VERSION);
    tls_.load_verify_file(ca_file);
    tls_.set_verify_mode(ssl::verify_peer);
    if (identity) {
      tls_.use_certificate_chain_file(identity->cert_file);
      tls_.use_private_key_file(identity->key_file, ssl::context::pem);
    }
    stream_ = std::make_unique<ssl::stream<tcp::socket>>(io_, tls_);
  }

  // Connects to the node's listener and shakes hands: the error, empty on success.
  std::string connect(std::uint16_t port) {
    boost::system::error_code error;
    stream_->next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), error);
    if (error) return "connect: " + error.message();
    run([&](auto done) { stream_->async_handshake(ssl::stream_base::client, done); }, error);
    return error ? "handshake: " + error.message() : "";
  }

  std::uint16_t local_port() const { return stream_->next_layer().local_endpoint().port(); }

  // Writes `bytes` as they are: true when all were written.
  bool write(const std::vector<std::uint8_t>& bytes) {
    boost::system::error_code error;
    run([&](auto done) { asio::async_write(*stream_, asio::buffer(bytes), done); }, error);
    return !error;
  }

  // Reads until the node ends the connection: true when it did within kTimeout. `read` gets
  // the bytes that arrived meanwhile.
  bool read_until_closed(std::vector<std::uint8_t>& read) {
    const auto until = std::chrono::steady_clock::now() + kTimeout;
    std::array<std::uint8_t, 4096> buffer{};
    while (std::chrono::steady_clock::now() < until) {
      boost::system::error_code error;
      std::size_t got = 0;
      const bool finished = run(
          [&](auto done) {
            stream_->async_read_some(asio::buffer(buffer),
                                     [&, done](boost::system::error_code e, std::size_t n) {
                                       got = n;
                                       done(e);
                                     });
          },
          error);
      read.insert(read.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
      if (!finished) return false;
      if (error) return true;
    }
    return false;
  }

 private:
  // Runs one asynchronous operation to its end or kTimeout; false when the time ran out (the
  // socket is closed then). `start` receives the completion handler.
  template <class Start>
  bool run(Start start, boost::system::error_code& error) {
    bool finished = false;
    io_.restart();
    start([&](boost::system::error_code e, auto&&...) {
      error = e;
      finished = true;
    });
    io_.run_for(kTimeout);
    if (!finished) {
      boost::system::error_code ignored;
      stream_->next_layer().close(ignored);
      io_.restart();
      io_.run();
      error = asio::error::timed_out;
    }
    return finished;
  }

  asio::io_context io_;
  ssl::context tls_;
  std::unique_ptr<ssl::stream<tcp::socket>> stream_;
};

// One frame of the links: the 4-byte length, then the message.
std::vector<std::uint8_t> frame_of(const cindral::ClusterMessage& message) {
  const auto bytes = cluster::encode_cluster_message(message).value();
  const auto prefix = cluster::frame_prefix(bytes->size()).value();
  std::vector<std::uint8_t> frame(prefix.begin(), prefix.end());
  frame.insert(frame.end(), bytes->begin(), bytes->end());
  return frame;
}

// An UPSERT of a flag `key` of the team that no node made, claimed to come from `node_id`.
cindral::ClusterMessage claimed_update(const std::string& node_id, const std::string& team_id,
                                       const std::string& key) {
  cindral::ClusterMessage message;
  message.set_node_id(node_id);
  auto* update = message.mutable_feature_update();
  update->set_message_id(Uuid::v4().to_string());
  update->set_action(wire::kUpdateUpsert);
  auto* feature = update->mutable_feature();
  feature->set_id(Uuid::v4().to_string());
  feature->set_key(key);
  feature->set_team_id(team_id);
  feature->set_feature_type("Simple");
  feature->set_kill_switch_enabled(true);
  feature->set_active(true);
  return message;
}

// A flag key no other case uses.
std::string fresh_key(std::string_view prefix) {
  return fmt::format("{}-{}", prefix, Uuid::v4().to_string().substr(0, 8));
}

// The lines of `output` holding `text`.
std::vector<std::string> lines_with(const std::string& output, const std::string& text) {
  std::vector<std::string> found;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) found.push_back(line);
  }
  return found;
}

// One server process of the cluster: its link listener on a fixed loopback port, and in front
// of it the proxy whose address it advertises, so every link to it passes the proxy.
struct Node {
  explicit Node(std::string node_id)
      : id(std::move(node_id)), listen_port(unused_fixed_port()), proxy(listen_port) {}

  std::string cluster_config(const TestCertificateAuthority& ca) const {
    const IssuedCertificate certificate = ca.issue(id);
    return fmt::format(R"(
[cluster]
enabled = true
listen_addr = "127.0.0.1:{}"
advertise_addr = "{}"
node_id = "{}"
reconnect_delay_ms = 250
tls_cert_file = "{}"
tls_key_file = "{}"
tls_ca_file = "{}"

[cluster.discovery]
heartbeat_interval_secs = 1
stale_threshold_secs = 5
cleanup_interval_secs = 1
)",
                       listen_port, proxy.address(), id, certificate.cert_file,
                       certificate.key_file, ca.ca_file());
  }

  void start(const std::string& database_url, const TestCertificateAuthority& ca,
             std::string extra_logging = {}) {
    server =
        std::make_unique<ServerProcess>(QUORVEL_SERVER_BINARY, database_url,
                                        ServerOptions{.extra_config = cluster_config(ca),
                                                      .extra_logging = std::move(extra_logging)});
  }

  bool wait_for(const std::string& text) {
    return server->process().wait_for_output(text, kTimeout);
  }
  std::string output() const { return server->output(); }

  HttpReply send(std::string_view method, std::string_view target, const json& body,
                 std::string_view token) {
    return server->send(method, target, body, token);
  }

  std::shared_ptr<grpc::Channel> grpc_channel() {
    if (!channel) {
      channel = grpc::CreateChannel(fmt::format("127.0.0.1:{}", grpc_listening_port(output())),
                                    grpc::InsecureChannelCredentials());
    }
    return channel;
  }

  const std::string id;
  const std::uint16_t listen_port;
  TcpProxy proxy;
  std::unique_ptr<ServerProcess> server;
  std::shared_ptr<grpc::Channel> channel;
};

// Node A logs its links' debug lines: how a connection ended shows there.
constexpr char kClusterDebugLogging[] = R"(loggers:
  cindral_backend::cluster:
    level: debug
)";

// The three nodes, started once for the whole file: the cases do not disturb each other (each
// has flags of its own), and the one that cuts the links comes last.
class ClusterTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    problem_ = new std::string();
    database_ = new TestDatabase();
    certificates_ = new TempDir();
    ca_ = new TestCertificateAuthority(certificates_->path(), "quorvel cluster");
    for (const char* id : {"node-a", "node-b", "node-c"}) nodes_.push_back(new Node(id));
    *problem_ = start_cluster();
  }

  static void TearDownTestSuite() {
    for (Node* node : nodes_) delete node;
    nodes_.clear();
    delete pool_;
    delete ca_;
    delete certificates_;
    delete database_;
    delete problem_;
  }

  void SetUp() override { ASSERT_EQ(*problem_, "") << "the cluster did not start"; }

  // Empty when all three serve and every node is linked to both others; else what failed.
  static std::string start_cluster() {
    // The first applies the migrations before the others start.
    a().start(database_->url(), *ca_, kClusterDebugLogging);
    if (!a().server->wait_for_http(kTimeout)) return "node-a did not serve:\n" + a().output();
    b().start(database_->url(), *ca_);
    c().start(database_->url(), *ca_);
    for (Node* node : nodes_) {
      if (!node->server->wait_for_http(kTimeout) ||
          !node->wait_for(fmt::format("Cluster node {} listening for peers on ", node->id))) {
        return node->id + " did not listen for peers:\n" + node->output();
      }
    }
    for (Node* node : nodes_) {
      for (Node* peer : nodes_) {
        if (peer == node) continue;
        if (!node->wait_for(fmt::format("Cluster node {} successfully connected to peer {}",
                                        node->id, peer->proxy.address()))) {
          return node->id + " did not connect to " + peer->id + ":\n" + node->output();
        }
      }
    }

    std::this_thread::sleep_for(kFirstResyncsOver);

    auto made = set_up_evaluating_team(*a().server, "Payments");
    if (!made) return made.error();
    team_ = *made;
    auto pool = db::Pool::connect(database_->url());
    if (!pool) return pool.error().debug();
    pool_ = new std::shared_ptr<db::Pool>(std::move(*pool));
    client_.environment_id = Uuid::v4().to_string();
    if (auto inserted = (*pool_)->exec(
            "INSERT INTO environments (id, name, active, team_id) VALUES ($1, 'prod', TRUE, $2)",
            client_.environment_id, team_.team_id);
        !inserted) {
      return inserted.error().debug();
    }
    const auto client = a().send("POST", "/api/v1/teams/" + team_.team_id + "/clients",
                                 json{{"name", "web-shop"},
                                      {"environmentId", client_.environment_id},
                                      {"clientType", "BACKEND"}},
                                 team_.admin_token);
    if (client.status != 201) return "creating the SDK client: " + client.body;
    client_.id = client.json()["id"];
    client_.secret = client.json()["apiKey"];
    return "";
  }

  static Node& a() { return *nodes_[0]; }
  static Node& b() { return *nodes_[1]; }
  static Node& c() { return *nodes_[2]; }

  // A stream of the team on `node` whose snapshot has been read.
  static std::unique_ptr<UpdateStream> subscribed(Node& node) {
    auto stream = std::make_unique<UpdateStream>(node.grpc_channel(), client_);
    EXPECT_TRUE(stream->wait_for_snapshot()) << node.id << ": " << stream->describe();
    return stream;
  }

  // A flag of the team written straight into the table: its id.
  static std::string add_flag(const std::string& key) {
    const std::string id = Uuid::v4().to_string();
    const auto inserted = (*pool_)->exec(
        "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
        "VALUES ($1, $2, 'Simple', $3, 'active')",
        id, key, team_.team_id);
    EXPECT_TRUE(inserted.has_value()) << inserted.error().debug();
    return id;
  }

  // The flag's kill switch turned on through `node`'s REST API: a committed change.
  static HttpReply switch_off(Node& node, const std::string& flag_id) {
    return node.send("POST", "/api/v1/features/" + flag_id + "/emergency-disable",
                     json{{"reason", "checkout incident"}}, team_.admin_token);
  }

  static inline std::string* problem_ = nullptr;
  static inline TestDatabase* database_ = nullptr;
  static inline TempDir* certificates_ = nullptr;
  static inline TestCertificateAuthority* ca_ = nullptr;
  static inline std::vector<Node*> nodes_;
  static inline std::shared_ptr<db::Pool>* pool_ = nullptr;
  static inline EvaluatingTeam team_;
  static inline SdkClient client_;
};

TEST_F(ClusterTest, AChangeThroughOneNodeReachesTheStreamsOfEveryNodeOnce) {
  std::vector<std::unique_ptr<UpdateStream>> streams;
  for (Node* node : nodes_) streams.push_back(subscribed(*node));
  const std::string key = fresh_key("checkout");
  const std::string flag = add_flag(key);

  const auto changed = switch_off(a(), flag);
  ASSERT_EQ(changed.status, 200u) << changed.body;

  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    EXPECT_TRUE(streams[i]->wait_for_upsert(key))
        << nodes_[i]->id << ": " << streams[i]->describe();
  }
  // Each node hears of it on several links (both of its own with the writer, and relayed by
  // the third node); the writer hears its own change relayed back.
  std::this_thread::sleep_for(kSettle);
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    SCOPED_TRACE(nodes_[i]->id);
    EXPECT_EQ(streams[i]->upserts(key), 1u) << streams[i]->describe();
    const auto flag_seen = streams[i]->upserted(key);
    ASSERT_TRUE(flag_seen.has_value());
    EXPECT_EQ(flag_seen->id(), flag);
    EXPECT_FALSE(flag_seen->kill_switch_enabled()) << "the flag as it stands after the change";
  }
}

TEST_F(ClusterTest, OnlyAClusterCertificateNamingALiveNodeHandsOverAFrame) {
  const auto stream = subscribed(a());
  const IssuedCertificate foreign =
      TestCertificateAuthority(certificates_->path(), "elsewhere").issue("node-b");
  struct Refused {
    std::string name;
    std::optional<IssuedCertificate> identity;
    std::string key = fresh_key("injected");
  };
  std::vector<Refused> refused = {
      {.name = "no certificate", .identity = std::nullopt},
      {.name = "a certificate of another authority", .identity = foreign},
      // The cluster's own authority, but no node goes by the certificate's name: it may not
      // speak as node-b.
      {.name = "a cluster certificate naming no live node", .identity = ca_->issue("intruder")},
  };
  for (const Refused& attempt : refused) {
    SCOPED_TRACE(attempt.name);
    LinkClient client(ca_->ca_file(), attempt.identity);
    // TLS 1.3 lets a client finish its side of the handshake before the server has judged
    // its certificate; then the refusal ends the connection at the first read.
    const std::string handshake = client.connect(a().listen_port);
    if (handshake.empty()) {
      client.write(frame_of(claimed_update("node-b", team_.team_id, attempt.key)));
      std::vector<std::uint8_t> read;
      EXPECT_TRUE(client.read_until_closed(read)) << "the node kept the connection open";
      EXPECT_TRUE(read.empty()) << read.size() << " bytes arrived";
    }
  }

  // The refusal names the certificate's names.
  ASSERT_TRUE(a().wait_for("\"intruder\"")) << a().output();
  const auto refusals = lines_with(a().output(), "\"intruder\"");
  EXPECT_TRUE(std::ranges::any_of(refusals, [](const std::string& line) {
    return line.starts_with("warning cindral_backend::cluster") &&
           line.find("names no live node") != std::string::npos;
  })) << fmt::format("{}", fmt::join(refusals, "\n"));

  // A cluster certificate naming a live node (here by a DNS name) links; then the sender check
  // decides about each frame.
  LinkClient client(ca_->ca_file(), ca_->issue("probe.example", {"DNS:node-b"}));
  ASSERT_EQ(client.connect(a().listen_port), "");
  const std::string nameless_key = fresh_key("nameless-sender");
  ASSERT_TRUE(client.write(frame_of(claimed_update("", team_.team_id, nameless_key))));
  const std::string unknown_node = "node-" + Uuid::v4().to_string();
  const std::string unknown_key = fresh_key("unknown-sender");
  ASSERT_TRUE(client.write(frame_of(claimed_update(unknown_node, team_.team_id, unknown_key))));
  ASSERT_TRUE(a().wait_for(unknown_node)) << a().output();
  const auto named = lines_with(a().output(), unknown_node);
  EXPECT_TRUE(std::ranges::any_of(
      named,
      [](const std::string& line) { return line.starts_with("warning cindral_backend::cluster"); }))
      << "no warning names the sender: " << fmt::format("{}", fmt::join(named, "\n"));

  // The same connection goes on, and a frame naming a live node is published: the check, not
  // a broken client, kept the others out. Its frames are handled in order, so the ones before
  // it were dropped, not merely late.
  const std::string live_key = fresh_key("live-sender");
  ASSERT_TRUE(client.write(frame_of(claimed_update("node-b", team_.team_id, live_key))));
  EXPECT_TRUE(stream->wait_for_upsert(live_key)) << stream->describe();
  // A live member relays what other live nodes built: those frames name their builder.
  const std::string relayed_key = fresh_key("relayed");
  ASSERT_TRUE(client.write(frame_of(claimed_update("node-c", team_.team_id, relayed_key))));
  EXPECT_TRUE(stream->wait_for_upsert(relayed_key)) << stream->describe();
  std::this_thread::sleep_for(kSettle);
  for (const std::string& key : {nameless_key, unknown_key}) {
    EXPECT_EQ(stream->upserts(key), 0u) << key << ": " << stream->describe();
    EXPECT_EQ(lines_with(a().output(), key).size(), 0u) << key;
  }
  for (const Refused& attempt : refused) {
    EXPECT_EQ(stream->upserts(attempt.key), 0u) << attempt.name << ": " << stream->describe();
  }
}

TEST_F(ClusterTest, AHugeLengthPrefixEndsTheConnectionAndTheNodeServesOn) {
  LinkClient greedy(ca_->ca_file(), ca_->issue("greedy.example", {"DNS:node-c"}));
  ASSERT_EQ(greedy.connect(a().listen_port), "");
  const std::string label_port = fmt::format(":{}", greedy.local_port());
  ASSERT_TRUE(greedy.write({0xFF, 0xFF, 0xFF, 0xFF}));
  std::vector<std::uint8_t> read;
  EXPECT_TRUE(greedy.read_until_closed(read)) << "the node kept the connection open";
  // The end came from the length, not from a quiet link running out of time.
  ASSERT_TRUE(a().wait_for("4294967295")) << a().output();
  const auto ended = lines_with(a().output(), "4294967295");
  ASSERT_FALSE(ended.empty());
  EXPECT_NE(ended.front().find(label_port), std::string::npos) << ended.front();

  const auto stream = subscribed(a());
  LinkClient next(ca_->ca_file(), ca_->issue("next.example", {"DNS:node-c"}));
  ASSERT_EQ(next.connect(a().listen_port), "");
  const std::string key = fresh_key("after-huge");
  ASSERT_TRUE(next.write(frame_of(claimed_update("node-c", team_.team_id, key))));
  EXPECT_TRUE(stream->wait_for_upsert(key)) << stream->describe();
}

TEST_F(ClusterTest, ANodeWhoseRowWasDeletedIsHeardAgain) {
  const auto count_rows = [] {
    const auto rows = (*pool_)->exec("SELECT 1 FROM cluster_nodes WHERE node_id = 'node-b'");
    EXPECT_TRUE(rows.has_value()) << rows.error().debug();
    return rows ? rows->size() : 0;
  };
  ASSERT_EQ(count_rows(), 1u);
  ASSERT_TRUE((*pool_)->exec("DELETE FROM cluster_nodes WHERE node_id = 'node-b'").has_value());

  const auto until = std::chrono::steady_clock::now() + kTimeout;
  while (count_rows() == 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(count_rows(), 1u) << b().output();

  // The peers learn of the row again within their own periods, and a link that A opens to B
  // anew may end the streams of A that a change of the team preceded: each attempt takes a
  // fresh flag and, when needed, a fresh stream, until A hears of B's change.
  std::unique_ptr<UpdateStream> stream;
  bool heard = false;
  while (!heard && std::chrono::steady_clock::now() < until + kTimeout) {
    if (!stream || stream->status()) stream = subscribed(a());
    const std::string key = fresh_key("from-b");
    const auto changed = switch_off(b(), add_flag(key));
    ASSERT_EQ(changed.status, 200u) << changed.body;
    heard = stream->wait_for_upsert(key, 5s);
  }
  EXPECT_TRUE(heard) << (stream ? stream->describe() : "") << "\n" << a().output();
}

// Last in the file: the cut ends links and streams that the other cases rely on.
TEST_F(ClusterTest, AfterACutHealsTheStreamsThatMissedAChangeEndAndServeItAfresh) {
  const std::vector<Node*> cut_off = {&b(), &c()};
  std::vector<std::unique_ptr<UpdateStream>> streams;
  for (Node* node : cut_off) streams.push_back(subscribed(*node));
  const std::string key = fresh_key("during-cut");
  const std::string flag = add_flag(key);

  // Every link passes the proxy of the node it was opened to, so all three proxies must go to
  // cut B off from both others, both ways.
  for (Node* node : nodes_) node->proxy.cut();
  const auto changed = switch_off(a(), flag);
  ASSERT_EQ(changed.status, 200u) << changed.body;
  std::this_thread::sleep_for(kSettle);
  for (std::size_t i = 0; i < cut_off.size(); ++i) {
    EXPECT_EQ(streams[i]->upserts(key), 0u) << cut_off[i]->id << ": " << streams[i]->describe();
  }
  for (Node* node : nodes_) node->proxy.heal();

  for (std::size_t i = 0; i < cut_off.size(); ++i) {
    SCOPED_TRACE(cut_off[i]->id);
    ASSERT_TRUE(streams[i]->wait_for_end()) << streams[i]->describe();
    const auto updates = streams[i]->updates();
    ASSERT_FALSE(updates.empty());
    EXPECT_EQ(updates.back().action(), wire::kUpdateLagged) << streams[i]->describe();
    EXPECT_EQ(updates.back().error(), "lagged");
    EXPECT_EQ(streams[i]->status()->error_code(), grpc::StatusCode::RESOURCE_EXHAUSTED)
        << streams[i]->describe();

    const auto fresh = subscribed(*cut_off[i]);
    const auto served = fresh->in_snapshot(key);
    ASSERT_TRUE(served.has_value()) << fresh->describe();
    EXPECT_FALSE(served->kill_switch_enabled()) << "the flag as it stands after the change";
  }
}

}  // namespace
}  // namespace quorvel::testing::cluster_test
