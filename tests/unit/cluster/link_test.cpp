// The cluster links over loopback: the TLS set-up, frames both ways, who is refused (by the
// authority, and by the names its certificate gives a peer), the listener's bounds and its
// accepts out of descriptors, the frames all links may hold, how a link ends, keep-alives, the
// connector's cycle with its resync window, and lag. The far end is either a real listener or
// connector, or a raw peer of the test that sends what no node would.
#include <gtest/gtest.h>

#include <cstdlib>

// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cluster/connector.hpp"
#include "cluster/context.hpp"
#include "cluster/link.hpp"
#include "cluster/listener.hpp"
#include "cluster/tls.hpp"
#include "support/cluster/cluster_link_peer.hpp"
#include "support/descriptor_shortage.hpp"
#include "support/held_port.hpp"
#include "support/log_capture.hpp"
#include "support/test_certificates.hpp"
#include "unit/temp_tree.hpp"
#include "support/eventually.hpp"

namespace quorvel::cluster::link_test {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;
using quorvel::testing::ClusterLinkPeer;
using quorvel::testing::ClusterLinkPeerServer;
using quorvel::testing::IssuedCertificate;
using quorvel::testing::TestCertificateAuthority;

Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }

FrameBytes shared(Bytes data) { return std::make_shared<const Bytes>(std::move(data)); }

// openssl is slow: the authorities and certificates are made once for every test here.
struct Certificates {
  quorvel::testing::TempTree dir;
  TestCertificateAuthority cluster{dir.root().string(), "cluster"};
  TestCertificateAuthority foreign{dir.root().string(), "foreign"};
  IssuedCertificate node_a = cluster.issue("node-a");
  IssuedCertificate node_b = cluster.issue("node-b");
  IssuedCertificate stranger = foreign.issue("stranger");
  // Of the cluster's authority, but naming no live node (kLiveNodes).
  IssuedCertificate retired = cluster.issue("node-retired");
  // A live node named by a DNS name only, its subject naming a host.
  IssuedCertificate dns_named = cluster.issue("host-7.example", {"DNS:node-c", "DNS:node-c.lan"});
};

// The nodes the fixture's admission takes for live ones.
const std::set<std::string> kLiveNodes = {"node-a", "node-b", "node-c"};

const Certificates& certificates() {
  static const Certificates made;
  return made;
}

using quorvel::testing::eventually;

// What a node's handler was given. With hold_next() the next frame's handler blocks its link's
// strand until release(), as a handler stuck on a lookup would hold the link.
class Inbox {
 public:
  void handle(const std::string& label, FrameBytes frame, std::function<void()> resume) {
    std::unique_lock lock(mutex_);
    frames_.push_back(*frame);
    labels_.push_back(label);
    if (hold_) {
      hold_ = false;
      held_ = true;
      changed_.wait(lock, [&] { return !held_; });
    }
    if (defer_) {
      defer_ = false;
      deferred_ = std::move(resume);
      return;
    }
    lock.unlock();
    resume();
  }

  std::vector<Bytes> frames() const {
    std::lock_guard lock(mutex_);
    return frames_;
  }
  std::vector<std::string> labels() const {
    std::lock_guard lock(mutex_);
    return labels_;
  }
  std::size_t size() const { return frames().size(); }
  bool wait_for(std::size_t n) {
    return eventually([&] { return size() >= n; });
  }

  void hold_next() {
    std::lock_guard lock(mutex_);
    hold_ = true;
  }
  bool holding() const {
    std::lock_guard lock(mutex_);
    return held_;
  }
  // The next frame's handler returns at once but resumes the link only at resume_deferred(),
  // as a handler waiting on the database does.
  void defer_next() {
    std::lock_guard lock(mutex_);
    defer_ = true;
  }
  bool deferring() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(deferred_);
  }
  void resume_deferred() {
    std::function<void()> resume;
    {
      std::lock_guard lock(mutex_);
      resume = std::move(deferred_);
      deferred_ = nullptr;
    }
    if (resume) resume();
  }

  void release() {
    {
      std::lock_guard lock(mutex_);
      held_ = false;
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> frames_;
  std::vector<std::string> labels_;
  bool hold_ = false;
  bool held_ = false;
  bool defer_ = false;
  std::function<void()> deferred_;
};

struct Node {
  std::shared_ptr<ClusterContext> context;
  Inbox inbox;
  mutable std::mutex resync_mutex;
  std::vector<Clock::time_point> resyncs;

  std::vector<Clock::time_point> resync_windows() const {
    std::lock_guard lock(resync_mutex);
    return resyncs;
  }
  void send(Bytes data) const { context->outbound_frames.send(shared(std::move(data))); }
};

class ClusterLinkTest : public ::testing::Test {
 protected:
  ClusterLinkTest() : work_(net::make_work_guard(io_)) {
    certificates();
    for (int i = 0; i < 3; ++i) threads_.emplace_back([this] { io_.run(); });
  }

  ~ClusterLinkTest() override {
    for (auto& node : nodes_) node->inbox.release();
    for (auto& task : tasks_) task->abort();
    // Aborted tasks release their sockets and timers: the I/O loop runs out of work.
    work_.reset();
    EXPECT_TRUE(eventually([&] { return io_.stopped(); }));
    io_.stop();
    for (auto& thread : threads_) thread.join();
  }

  Node& node(const std::string& id, const IssuedCertificate& certificate,
             LinkTimings timings = {}, LinkLimits limits = {}) {
    auto& made = *nodes_.emplace_back(std::make_unique<Node>());
    made.context = std::make_shared<ClusterContext>(id, std::nullopt, updates_.sender(),
                                                    evaluations_.sender());
    made.context->executor = io_.get_executor();
    auto tls = load_cluster_tls(certificate.cert_file, certificate.key_file,
                                certificates().cluster.ca_file());
    EXPECT_TRUE(tls) << tls.error();
    made.context->tls = *tls;
    made.context->timings = timings;
    made.context->limits = limits;
    // As the sender check's registry would answer: a peer links when its certificate names a
    // node of kLiveNodes.
    made.context->admit_peer = [this](std::vector<std::string> names,
                                      std::function<void(std::optional<std::string>)> done) {
      std::unique_lock lock(admission_mutex_);
      admitted_names_.push_back(names);
      if (withhold_admission_) {
        withheld_.push_back(std::move(done));
        return;
      }
      lock.unlock();
      for (const auto& name : names) {
        if (kLiveNodes.contains(name)) return done(std::nullopt);
      }
      done("its certificate names no live node");
    };
    made.context->handle_frame = [&made](const std::string& label, FrameBytes frame,
                                         std::function<void()> resume) {
      made.inbox.handle(label, std::move(frame), std::move(resume));
    };
    made.context->resync = [&made](Clock::time_point window_start) {
      std::lock_guard lock(made.resync_mutex);
      made.resyncs.push_back(window_start);
    };
    return made;
  }

  std::uint16_t listen(Node& node) {
    const auto port = quorvel::testing::unused_fixed_port();
    tasks_.push_back(run_cluster_listener("127.0.0.1:" + std::to_string(port), node.context));
    const auto line = fmt::format("Cluster node {} listening for peers on 127.0.0.1:{}",
                                  node.context->node_id, port);
    EXPECT_TRUE(eventually([&] { return logs_.contains(spdlog::level::info, line); }));
    return port;
  }

  std::shared_ptr<ClusterTask> connect(Node& node, const std::string& address,
                                       std::chrono::milliseconds delay = 250ms) {
    return tasks_.emplace_back(run_peer_connector(address, delay, node.context));
  }

  // A cluster member's raw client, its handshake done.
  std::unique_ptr<ClusterLinkPeer> member_peer(std::uint16_t port,
                                               const std::string& source = "127.0.0.1") {
    auto peer = ClusterLinkPeer::connect_tls(port, certificates().node_a,
                                             certificates().cluster.ca_file(), source);
    EXPECT_TRUE(peer->handshake_ok());
    return peer;
  }

  // A log line whose message starts and ends as given (the port of an inbound label is the
  // peer's, unknown to the test).
  bool logged(spdlog::level::level_enum level, std::string_view start,
              std::string_view end = "") const {
    for (const auto& record : logs_.records()) {
      if (record.level == level && record.message.starts_with(start) &&
          record.message.ends_with(end)) {
        return true;
      }
    }
    return false;
  }
  bool eventually_logged(spdlog::level::level_enum level, std::string_view start,
                         std::string_view end = "") const {
    return eventually([&] { return logged(level, start, end); });
  }

  std::vector<std::vector<std::string>> admitted_names() const {
    std::lock_guard lock(admission_mutex_);
    return admitted_names_;
  }

  quorvel::testing::LogCapture logs_;
  net::io_context io_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
  logic::FeatureUpdates updates_{logic::kFeatureUpdatesCapacity};
  logic::EvaluationEvents evaluations_{logic::kEvaluationEventsCapacity};
  std::vector<std::unique_ptr<Node>> nodes_;
  std::vector<std::shared_ptr<ClusterTask>> tasks_;

  // What the admission was asked, and the answers it holds back while withhold_admission_ is
  // set, as a registry that does not answer would.
  mutable std::mutex admission_mutex_;
  std::vector<std::vector<std::string>> admitted_names_;
  bool withhold_admission_ = false;
  std::vector<std::function<void(std::optional<std::string>)>> withheld_;
};

TEST(ClusterTls, LoadsANodesFiles) {
  const auto& made = certificates();
  auto tls = load_cluster_tls(made.node_a.cert_file, made.node_a.key_file, made.cluster.ca_file());
  ASSERT_TRUE(tls) << tls.error();
  EXPECT_NE(*tls, nullptr);
}

TEST(ClusterTls, NamesTheFileThatFails) {
  const auto& made = certificates();
  const auto not_pem = made.dir.write("not-pem.pem", "no certificate here\n").string();
  const auto missing = (made.dir.root() / "missing.pem").string();
  // Refused, not asked for: a server has no terminal to type a passphrase on.
  const auto encrypted = (made.dir.root() / "encrypted.key").string();
  ASSERT_EQ(std::system(("openssl pkey -in '" + made.node_a.key_file + "' -aes256 -passout " +
                         "pass:secret -out '" + encrypted + "'")
                            .c_str()),
            0);
  struct Case {
    std::string what;
    std::string cert, key, ca;
    std::string named;  // the file the error must name
  };
  const Case cases[] = {
      {"missing certificate", missing, made.node_a.key_file, made.cluster.ca_file(), missing},
      {"certificate not PEM", not_pem, made.node_a.key_file, made.cluster.ca_file(), not_pem},
      {"missing key", made.node_a.cert_file, missing, made.cluster.ca_file(), missing},
      {"encrypted key", made.node_a.cert_file, encrypted, made.cluster.ca_file(), encrypted},
      {"key of another certificate", made.node_a.cert_file, made.node_b.key_file,
       made.cluster.ca_file(), made.node_b.key_file},
      {"missing authority", made.node_a.cert_file, made.node_a.key_file, missing, missing},
      {"authority not PEM", made.node_a.cert_file, made.node_a.key_file, not_pem, not_pem},
  };
  for (const auto& c : cases) {
    auto tls = load_cluster_tls(c.cert, c.key, c.ca);
    ASSERT_FALSE(tls) << c.what;
    EXPECT_NE(tls.error().find(c.named), std::string::npos) << c.what << ": " << tls.error();
  }
}

TEST(ClusterPeerAddress, SplitsHostAndPort) {
  struct Case {
    std::string text;
    std::optional<HostPort> expected;
  };
  const Case cases[] = {
      {"10.0.0.1:6000", HostPort{"10.0.0.1", "6000"}},
      {"node-b.internal:6000", HostPort{"node-b.internal", "6000"}},
      {"[::1]:6000", HostPort{"::1", "6000"}},
      {"[fe80::1]:7", HostPort{"fe80::1", "7"}},
      {"10.0.0.1", std::nullopt},
      {"10.0.0.1:", std::nullopt},
      {":6000", std::nullopt},
      {"::1:6000", std::nullopt},  // IPv6 without brackets is ambiguous
      {"[::1]6000", std::nullopt},
      {"[::1:6000", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto split = split_host_port(c.text);
    ASSERT_EQ(split.has_value(), c.expected.has_value()) << c.text;
    if (!split) continue;
    EXPECT_EQ(split->host, c.expected->host) << c.text;
    EXPECT_EQ(split->port, c.expected->port) << c.text;
  }
  EXPECT_EQ(endpoint_text({net::ip::make_address("127.0.0.1"), 6000}), "127.0.0.1:6000");
  EXPECT_EQ(endpoint_text({net::ip::make_address("::1"), 6000}), "[::1]:6000");
}

TEST_F(ClusterLinkTest, FramesCrossBothWaysUnchangedAndInOrder) {
  Node& a = node("node-a", certificates().node_a);
  Node& b = node("node-b", certificates().node_b);
  const auto port = listen(b);
  const auto address = "127.0.0.1:" + std::to_string(port);
  connect(a, address);
  ASSERT_TRUE(
      eventually([&] { return a.context->connection_ready && b.context->connection_ready; }));

  // A large frame between small ones, and many small ones behind it.
  Bytes large(3 * 1024 * 1024);
  for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<std::uint8_t>(i * 7 + 3);
  std::vector<Bytes> from_a{bytes("first"), large};
  for (int i = 0; i < 300; ++i) from_a.push_back(bytes("a" + std::to_string(i)));
  std::vector<Bytes> from_b;
  for (int i = 0; i < 50; ++i) from_b.push_back(bytes("b" + std::to_string(i)));
  from_b.push_back(large);

  for (const auto& frame : from_a) a.send(frame);
  for (const auto& frame : from_b) b.send(frame);

  ASSERT_TRUE(b.inbox.wait_for(from_a.size()));
  ASSERT_TRUE(a.inbox.wait_for(from_b.size()));
  EXPECT_TRUE(b.inbox.frames() == from_a);
  EXPECT_TRUE(a.inbox.frames() == from_b);
  EXPECT_EQ(a.inbox.labels().front(), "outbound:" + address);
  EXPECT_TRUE(b.inbox.labels().front().starts_with("inbound:127.0.0.1:"))
      << b.inbox.labels().front();
  EXPECT_TRUE(
      logged(spdlog::level::info, "Cluster node node-a successfully connected to peer " + address));
}

TEST_F(ClusterLinkTest, HandsNothingOverFromAPeerOutsideTheCluster) {
  LinkTimings timings;
  timings.handshake_limit = 300ms;
  Node& b = node("node-b", certificates().node_b, timings);
  const auto port = listen(b);

  const auto& ca_file = certificates().cluster.ca_file();
  struct Case {
    std::string what;
    std::function<std::unique_ptr<ClusterLinkPeer>()> connect;
  };
  const Case cases[] = {
      {"certificate of another authority",
       [&] { return ClusterLinkPeer::connect_tls(port, certificates().stranger, ca_file); }},
      {"no certificate", [&] { return ClusterLinkPeer::connect_tls(port, std::nullopt, ca_file); }},
      // A member's certificate does not make an older protocol acceptable.
      {"TLS 1.2",
       [&] { return ClusterLinkPeer::connect_tls12(port, certificates().node_a, ca_file); }},
  };
  for (const auto& c : cases) {
    auto peer = c.connect();
    peer->write_frame(bytes("injected"));
    EXPECT_TRUE(peer->wait_closed()) << c.what;
    EXPECT_TRUE(eventually_logged(spdlog::level::debug, "Cluster TLS handshake with inbound:"))
        << c.what;
  }
  // A plain TCP client that never starts a handshake is cut after the limit.
  auto silent = ClusterLinkPeer::connect_plain(port);
  EXPECT_TRUE(silent->wait_closed());
  EXPECT_TRUE(eventually_logged(
      spdlog::level::debug, "Cluster TLS handshake with inbound:", ": unfinished after 300 ms"));
  EXPECT_EQ(b.inbox.size(), 0u);
  EXPECT_FALSE(b.context->connection_ready);
}

TEST_F(ClusterLinkTest, ConnectorRefusesAServerOutsideTheCluster) {
  Node& a = node("node-a", certificates().node_a);
  ClusterLinkPeerServer server(certificates().stranger, certificates().foreign.ca_file());
  connect(a, server.address());
  EXPECT_EQ(server.accept(), nullptr);
  EXPECT_TRUE(eventually_logged(spdlog::level::warn,
                                "Cluster node node-a failed to connect to " + server.address()));
  EXPECT_TRUE(a.resync_windows().empty());
  EXPECT_FALSE(a.context->connection_ready);

  // A server of the cluster's authority whose certificate names no live node: the handshake
  // passes, the link does not.
  ClusterLinkPeerServer retired(certificates().retired, certificates().cluster.ca_file());
  connect(a, retired.address());
  auto refused = retired.accept();
  ASSERT_NE(refused, nullptr);
  refused->write_frame(bytes("from a retired node"));
  EXPECT_TRUE(refused->wait_closed());
  EXPECT_TRUE(eventually_logged(spdlog::level::warn,
                                "Cluster node node-a failed to connect to " + retired.address(),
                                ": its certificate names no live node"));
  EXPECT_EQ(a.inbox.size(), 0u);
  EXPECT_TRUE(a.resync_windows().empty());
  EXPECT_FALSE(a.context->connection_ready);
}

TEST_F(ClusterLinkTest, LinksOnlyAPeerWhoseCertificateNamesALiveNode) {
  Node& b = node("node-b", certificates().node_b);
  const auto port = listen(b);
  const auto& ca_file = certificates().cluster.ca_file();

  // Of the cluster's authority, so past the handshake; but no live node goes by its name.
  auto retired = ClusterLinkPeer::connect_tls(port, certificates().retired, ca_file);
  retired->write_frame(bytes("from a retired node"));
  EXPECT_TRUE(retired->wait_closed());
  EXPECT_TRUE(eventually_logged(spdlog::level::warn, "Cluster node node-b refused the link inbound:",
                                ": its certificate names no live node"));
  EXPECT_EQ(b.inbox.size(), 0u);
  EXPECT_FALSE(b.context->connection_ready);

  // A live node named by a DNS name, not by the subject.
  auto named = ClusterLinkPeer::connect_tls(port, certificates().dns_named, ca_file);
  ASSERT_TRUE(named->handshake_ok());
  named->write_frame(bytes("from node-c"));
  ASSERT_TRUE(b.inbox.wait_for(1));
  EXPECT_TRUE(b.inbox.frames() == std::vector<Bytes>{bytes("from node-c")});
  EXPECT_TRUE(b.context->connection_ready);
  // The subject's common name first, then the DNS names in their order.
  const std::vector<std::vector<std::string>> asked = {
      {"node-retired"}, {"host-7.example", "node-c", "node-c.lan"}};
  EXPECT_EQ(admitted_names(), asked);
}

TEST_F(ClusterLinkTest, AnAdmissionThatNeverAnswersEndsAtTheHandshakeLimit) {
  LinkTimings timings;
  timings.handshake_limit = 300ms;
  Node& b = node("node-b", certificates().node_b, timings);
  withhold_admission_ = true;
  auto peer = member_peer(listen(b));
  peer->write_frame(bytes("unchecked"));
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_TRUE(eventually_logged(
      spdlog::level::debug, "Cluster TLS handshake with inbound:", ": unfinished after 300 ms"));
  EXPECT_EQ(b.inbox.size(), 0u);
}

TEST_F(ClusterLinkTest, BoundsTheHandshakesOfAnAddressAndTheInboundLinksInAll) {
  LinkLimits limits;
  limits.handshakes_per_address = 2;
  limits.inbound_links = 4;
  Node& b = node("node-b", certificates().node_b, {}, limits);
  const auto port = listen(b);
  const auto refused_line = [](std::string_view source, std::string_view why) {
    return std::pair(fmt::format("Cluster listener refused a connection from {}:", source),
                     fmt::format(": {}", why));
  };

  // Two sockets that never start a handshake hold their address's share; a third from that
  // address is closed at once, long before the handshake limit.
  std::vector<std::unique_ptr<ClusterLinkPeer>> silent;
  for (int i = 0; i < 2; ++i) silent.push_back(ClusterLinkPeer::connect_plain(port, "127.0.0.2"));
  auto third = ClusterLinkPeer::connect_plain(port, "127.0.0.2");
  EXPECT_TRUE(third->wait_closed(2s));
  const auto [per_address, per_address_end] =
      refused_line("127.0.0.2", "2 handshakes in progress from that address, at most 2");
  EXPECT_TRUE(eventually_logged(spdlog::level::warn, per_address, per_address_end));

  // Other addresses are not held up by them, up to the bound of all inbound links.
  auto member = member_peer(port, "127.0.0.3");
  ASSERT_TRUE(member->write_frame(bytes("linked")));
  ASSERT_TRUE(b.inbox.wait_for(1));
  auto fourth = ClusterLinkPeer::connect_plain(port, "127.0.0.4");
  auto fifth = ClusterLinkPeer::connect_plain(port, "127.0.0.5");
  EXPECT_TRUE(fifth->wait_closed(2s));
  const auto [in_all, in_all_end] = refused_line("127.0.0.5", "4 inbound links open, at most 4");
  EXPECT_TRUE(eventually_logged(spdlog::level::warn, in_all, in_all_end));

  // A handshake that ends gives its place back.
  silent.front()->drop();
  ASSERT_TRUE(eventually_logged(spdlog::level::debug, "Cluster TLS handshake with inbound:127.0.0.2:"));
  auto again = member_peer(port, "127.0.0.2");
  ASSERT_TRUE(again->write_frame(bytes("linked again")));
  ASSERT_TRUE(b.inbox.wait_for(2));
  EXPECT_FALSE(fourth->wait_closed(100ms));
}

TEST_F(ClusterLinkTest, OutOfDescriptorsTheListenerWarnsOnceAndAcceptsAgain) {
  Node& b = node("node-b", certificates().node_b);
  const auto port = listen(b);

  // Only the listener's accepts fail: three connections wait in its backlog meanwhile.
  quorvel::testing::DescriptorShortage shortage(port, 3);
  std::this_thread::sleep_for(500ms);  // several tries of the listener
  shortage.end();
  std::size_t warnings = 0;
  for (const auto& record : logs_.records()) {
    warnings += record.level == spdlog::level::warn &&
                record.message.starts_with("Cluster listener accept error: Too many open files");
  }
  EXPECT_EQ(warnings, 1u);

  // The listener goes on: a member links.
  auto peer = member_peer(port);
  ASSERT_TRUE(peer->write_frame(bytes("after the shortage")));
  ASSERT_TRUE(b.inbox.wait_for(1));
}

TEST_F(ClusterLinkTest, TheFramesTheLinksHoldStayWithinOneBoundForAllLinks) {
  LinkLimits limits;
  limits.held_frame_bytes = 3 * 1024 * 1024;
  Node& b = node("node-b", certificates().node_b, {}, limits);
  const auto port = listen(b);
  const std::size_t announced = 2 * 1024 * 1024;
  const Bytes body(announced, 0x2B);
  const auto prefix = frame_prefix(announced);
  const Bytes begun = [&] {
    Bytes out(prefix->begin(), prefix->end());
    out.insert(out.end(), body.begin(), body.begin() + announced / 2);
    return out;
  }();

  // Two links begin a frame of 2 MiB each: both would hold more than 3 MiB in all, so the one
  // whose frame came second ends before its frame is read.
  std::vector<std::unique_ptr<ClusterLinkPeer>> peers;
  // The second write may fail half-way: its link can be ended as soon as its prefix is read.
  for (const char* source : {"127.0.0.2", "127.0.0.3"}) {
    peers.push_back(member_peer(port, source));
    static_cast<void>(peers.back()->write_raw(begun));
  }
  std::optional<std::size_t> ended;
  ASSERT_TRUE(eventually([&] {
    for (std::size_t i = 0; i < peers.size(); ++i) {
      if (peers[i]->wait_closed(20ms)) ended = i;
    }
    return ended.has_value();
  })) << "both links were let hold their frames";
  auto& survivor = peers[1 - *ended];
  EXPECT_FALSE(survivor->wait_closed(200ms));
  EXPECT_TRUE(eventually_logged(spdlog::level::warn, "Cluster read error on inbound:",
                                ", at most 3145728 in all"));

  // Small frames pass beside the one held.
  auto small = member_peer(port, "127.0.0.4");
  ASSERT_TRUE(small->write_frame(bytes("small")));
  ASSERT_TRUE(b.inbox.wait_for(1));

  // Completed and handled, the frame gives its bytes back: another of its size passes.
  ASSERT_TRUE(survivor->write_raw(Bytes(body.begin() + announced / 2, body.end())));
  ASSERT_TRUE(b.inbox.wait_for(2));
  // The inbox has the frame while its handler still runs; the bytes come back as it returns.
  ASSERT_TRUE(eventually([&] { return b.context->frame_budget.held() == 0; }));
  ASSERT_TRUE(small->write_frame(body));
  ASSERT_TRUE(b.inbox.wait_for(3));
  EXPECT_TRUE(b.inbox.frames() == (std::vector<Bytes>{bytes("small"), body, body}));
}

TEST_F(ClusterLinkTest, ConnectorGivesUpOnAnUnfinishedHandshakeAndTriesAgain) {
  LinkTimings timings;
  timings.handshake_limit = 300ms;
  Node& a = node("node-a", certificates().node_a, timings);
  // Accepts connections into its backlog and never answers a byte.
  quorvel::testing::HeldPort mute;
  connect(a, mute.address());
  EXPECT_TRUE(eventually_logged(spdlog::level::warn,
                                "Cluster node node-a failed to connect to " + mute.address() + ": ",
                                "unfinished after 300 ms"));
  const auto attempt =
      "Cluster node node-a attempting to connect to peer " + mute.address() + "...";
  EXPECT_TRUE(eventually([&] { return logs_.count(attempt) >= 2; }));
  EXPECT_TRUE(a.resync_windows().empty());
  EXPECT_FALSE(a.context->connection_ready);
}

TEST_F(ClusterLinkTest, EndsOnALengthOverTheCapBeforeReadingIt) {
  Node& b = node("node-b", certificates().node_b);
  auto peer = member_peer(listen(b));
  peer->write_frame(bytes("before"));
  // 16 MiB and one byte, announced and never sent.
  peer->write_raw({0x01, 0x00, 0x00, 0x01});
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_TRUE(eventually_logged(spdlog::level::debug, "Cluster read error on inbound:",
                                ": frame of 16777217 bytes exceeds the limit of 16777216 bytes"));
  EXPECT_TRUE(b.inbox.frames() == std::vector<Bytes>{bytes("before")});
}

TEST_F(ClusterLinkTest, NeverWritesAFrameOverTheCap) {
  Node& b = node("node-b", certificates().node_b);
  auto peer = member_peer(listen(b));
  ASSERT_TRUE(eventually([&] { return b.context->outbound_frames.receiver_count() == 2; }));
  b.send(Bytes(kMaxFrameLength + 1, 0x01));
  b.send(bytes("next"));
  EXPECT_EQ(peer->read_message(), bytes("next"));
  EXPECT_TRUE(eventually_logged(
      spdlog::level::warn, "Cluster connection inbound:", "exceeds the limit of 16777216 bytes"));
}

TEST_F(ClusterLinkTest, TellsAPeersCloseFromACutFrame) {
  Node& b = node("node-b", certificates().node_b);
  const auto port = listen(b);
  struct Case {
    std::string what;
    Bytes tail;  // written after a whole frame, just before the close
    std::string log_start, log_end;
  };
  const Case cases[] = {
      {"between frames", {}, "Cluster connection inbound:", " closed by peer"},
      {"inside a length prefix", {0x00, 0x00}, "Cluster connection inbound:", " closed by peer"},
      {"inside a frame",
       {0x00, 0x00, 0x00, 0x0A, 'a', 'b', 'c'},
       "Cluster read error on inbound:",
       ": early eof"},
  };
  std::size_t handed = 0;
  for (const auto& c : cases) {
    logs_.clear();
    auto peer = member_peer(port);
    peer->write_frame(bytes("whole"));
    if (!c.tail.empty()) peer->write_raw(c.tail);
    ASSERT_TRUE(b.inbox.wait_for(++handed)) << c.what;
    peer->close();
    EXPECT_TRUE(eventually_logged(spdlog::level::debug, c.log_start, c.log_end)) << c.what;
  }
  EXPECT_EQ(b.inbox.size(), handed);
}

TEST_F(ClusterLinkTest, KeepsAQuietLinkAliveAndCutsADeadOne) {
  LinkTimings timings;
  timings.keep_alive_after = 100ms;
  // Long enough that a stalled test thread answering the keep-alives does not look dead.
  timings.read_limit = 1500ms;
  Node& b = node("node-b", certificates().node_b, timings);
  auto peer = member_peer(listen(b));

  // The peer answers every keep-alive with its own for longer than the read limit.
  int keep_alives = 0;
  const auto until = Clock::now() + 2s;
  while (Clock::now() < until) {
    auto frame = peer->read_frame(3s);
    ASSERT_TRUE(frame) << "the link ended while both ends wrote";
    EXPECT_TRUE(frame->empty());
    ++keep_alives;
    ASSERT_TRUE(peer->write_frame({}));
  }
  EXPECT_GE(keep_alives, 3);
  EXPECT_EQ(b.inbox.size(), 0u);

  // Then it goes silent, and the node gives up on it.
  EXPECT_TRUE(peer->wait_closed());
  EXPECT_TRUE(eventually_logged(spdlog::level::debug,
                                "Cluster read error on inbound:", ": nothing read for 1500 ms"));
}

TEST_F(ClusterLinkTest, ConnectorReconnectsDropsWhatWasSentMeanwhileAndResyncs) {
  Node& a = node("node-a", certificates().node_a);
  ClusterLinkPeerServer server(certificates().node_b, certificates().cluster.ca_file());
  const auto margin = a.context->timings.resync_margin;
  const auto label = "outbound:" + server.address();

  const auto started = Clock::now();
  // Long enough that what the test sends while the link is down surely precedes the drain.
  connect(a, server.address(), 1000ms);
  auto first = server.accept();
  ASSERT_NE(first, nullptr);
  ASSERT_TRUE(eventually([&] { return a.resync_windows().size() == 1; }));
  const auto connected = Clock::now();
  // No frame read yet: the window reaches back from the connector's start.
  EXPECT_GE(a.resync_windows()[0], started - margin);
  EXPECT_LE(a.resync_windows()[0], connected - margin);

  a.send(bytes("one"));
  EXPECT_EQ(first->read_message(), bytes("one"));

  const auto before_last_frame = Clock::now();
  first->write_frame(bytes("last"));
  ASSERT_TRUE(a.inbox.wait_for(1));
  const auto after_last_frame = Clock::now();
  first->write_raw({0x00, 0x00, 0x00, 0x0A, 'a', 'b', 'c'});
  first->close();
  ASSERT_TRUE(
      eventually_logged(spdlog::level::debug, "Cluster read error on " + label + ": early eof"));
  // Sent while the link is down: never delivered.
  a.send(bytes("lost"));

  auto second = server.accept();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(eventually([&] { return a.resync_windows().size() == 2; }));
  // From a margin before the last frame the first link read.
  EXPECT_GE(a.resync_windows()[1], before_last_frame - margin);
  EXPECT_LE(a.resync_windows()[1], after_last_frame - margin);
  EXPECT_TRUE(
      logged(spdlog::level::debug,
             "Cluster node node-a sleeping 1000ms before reconnect to " + server.address()));

  a.send(bytes("later"));
  EXPECT_EQ(second->read_message(), bytes("later"));
  EXPECT_TRUE(a.inbox.frames() == std::vector<Bytes>{bytes("last")});
  EXPECT_EQ(a.inbox.labels().front(), label);
}

TEST_F(ClusterLinkTest, AHandlerThatHoldsTheLinkStopsItsReadingAndLosesNothing) {
  Node& b = node("node-b", certificates().node_b);
  auto peer = member_peer(listen(b));
  b.inbox.defer_next();

  // Far more than the link may keep waiting and the sockets buffer between the two ends.
  std::vector<Bytes> sent;
  Bytes stream;
  for (int i = 0; i < 64; ++i) {
    Bytes frame(1024 * 1024, static_cast<std::uint8_t>(i));
    const auto prefix = frame_prefix(frame.size());
    stream.insert(stream.end(), prefix->begin(), prefix->end());
    stream.insert(stream.end(), frame.begin(), frame.end());
    sent.push_back(std::move(frame));
  }
  std::atomic<bool> written = false;
  std::thread writer([&] { written = peer->write_raw(stream, 60s); });

  ASSERT_TRUE(eventually([&] { return b.inbox.deferring(); }));
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(written) << "the link read on while its handler held it";
  EXPECT_EQ(b.inbox.size(), 1u) << "a frame was handed over before the last one was resumed";

  // Resumed from another thread than the link's.
  b.inbox.resume_deferred();
  writer.join();
  EXPECT_TRUE(written);
  ASSERT_TRUE(b.inbox.wait_for(sent.size()));
  EXPECT_TRUE(b.inbox.frames() == sent);
}

TEST_F(ClusterLinkTest, EndsALinkWhoseReceiverLagged) {
  Node& b = node("node-b", certificates().node_b);
  auto peer = member_peer(listen(b));

  // The handler holds the link's strand while more frames are sent than the channel keeps.
  b.inbox.hold_next();
  peer->write_frame(bytes("hold"));
  ASSERT_TRUE(eventually([&] { return b.inbox.holding(); }));
  const auto frame = shared(bytes("queued"));
  for (std::size_t i = 0; i < kOutboundFramesCapacity + 76; ++i) {
    b.context->outbound_frames.send(frame);
  }
  b.inbox.release();

  EXPECT_TRUE(peer->wait_closed());
  EXPECT_TRUE(eventually_logged(spdlog::level::debug,
                                "Cluster connection inbound:", " lagged 76 messages"));
}

TEST_F(ClusterLinkTest, EndsEveryLinkOnTheNullOrderAndKeepsListening) {
  Node& b = node("node-b", certificates().node_b);
  const auto port = listen(b);
  auto first = member_peer(port);
  auto second = member_peer(port);
  ASSERT_TRUE(eventually([&] { return b.context->outbound_frames.receiver_count() == 3; }));

  b.context->outbound_frames.send(nullptr);
  EXPECT_TRUE(first->wait_closed());
  EXPECT_TRUE(second->wait_closed());

  auto after = member_peer(port);
  ASSERT_TRUE(eventually([&] { return b.context->outbound_frames.receiver_count() == 2; }));
  b.send(bytes("after"));
  EXPECT_EQ(after->read_message(), bytes("after"));
}

TEST_F(ClusterLinkTest, AbortEndsTheListenerWithItsLinksAndTheConnectorsCycle) {
  Node& a = node("node-a", certificates().node_a);
  Node& b = node("node-b", certificates().node_b);
  const auto port = listen(b);
  auto linked = member_peer(port);
  tasks_.back()->abort();
  EXPECT_TRUE(linked->wait_closed());
  EXPECT_TRUE(eventually([&] {
    try {
      ClusterLinkPeer::connect_plain(port);
      return false;
    } catch (const std::exception&) {
      return true;  // refused: nothing listens any more
    }
  }));

  ClusterLinkPeerServer server(certificates().node_b, certificates().cluster.ca_file());
  auto connector = connect(a, server.address(), 100ms);
  auto outbound = server.accept();
  ASSERT_NE(outbound, nullptr);
  connector->abort();
  EXPECT_TRUE(outbound->wait_closed());
  EXPECT_EQ(server.accept(600ms), nullptr);
}

TEST_F(ClusterLinkTest, ReportsAnAddressItCannotBind) {
  Node& b = node("node-b", certificates().node_b);
  quorvel::testing::HeldPort held;
  tasks_.push_back(run_cluster_listener(held.address(), b.context));
  EXPECT_TRUE(eventually_logged(spdlog::level::err,
                                "Cluster node node-b failed to bind " + held.address() + ": "));
  tasks_.push_back(run_cluster_listener("no-port-here", b.context));
  EXPECT_TRUE(
      eventually_logged(spdlog::level::err, "Cluster node node-b failed to bind no-port-here: "));
}

}  // namespace
}  // namespace quorvel::cluster::link_test
