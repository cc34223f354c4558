// What a node does with the frames its links read, against a real registry for the sender
// check: what is published and relayed once, what is dropped and what that leaves behind, and,
// with three nodes wired to each other by hand, that the flood of relays ends with every node
// having published each change once.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "cluster/context.hpp"
#include "cluster/forwarders.hpp"
#include "cluster/inbound.hpp"
#include "cluster/live_nodes.hpp"
#include "cluster/message.hpp"
#include "core/blocking_pool.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/delivery/cluster_node.hpp"
#include "db/pool_fixture.hpp"
#include "support/log_capture.hpp"

namespace quorvel::cluster_inbound_test {
namespace {

using namespace std::chrono_literals;
using cluster::FrameBytes;
using cluster::OutboundFrames;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

constexpr auto kEventId = "0e4c5a7e-6d1b-4c8e-9f3a-1b2c3d4e5f60";
constexpr auto kClientId = "a1b2c3d4-e5f6-4789-abcd-ef0123456789";

cindral::FeatureUpdate update(const std::string& message_id) {
  cindral::FeatureUpdate out;
  out.set_message_id(message_id);
  out.mutable_feature()->set_key("flag-a");
  out.mutable_feature()->set_team_id("team-1");
  out.set_server_time_unix_ms(1'700'000'000'000);
  return out;
}

cindral::ClusterEvaluationEvent wire_event(const std::string& event_id,
                                           const std::string& client_id = kClientId) {
  cindral::ClusterEvaluationEvent out;
  out.set_event_id(event_id);
  out.set_feature_key("flag-a");
  out.set_environment_id("production");
  out.set_client_id(client_id);
  out.set_evaluated_at_unix_ms(1'700'000'000'123);
  out.set_evaluation_result(true);
  out.set_user_context("user-42");
  return out;
}

cindral::ClusterMessage from(const std::string& node_id, const cindral::FeatureUpdate& update) {
  cindral::ClusterMessage message;
  message.set_node_id(node_id);
  *message.mutable_feature_update() = update;
  return message;
}

cindral::ClusterMessage from(const std::string& node_id,
                             const cindral::ClusterEvaluationEvent& event) {
  cindral::ClusterMessage message;
  message.set_node_id(node_id);
  *message.mutable_evaluation_event() = event;
  return message;
}

FrameBytes framed(const cindral::ClusterMessage& message) {
  auto frame = cluster::encode_cluster_message(message);
  EXPECT_TRUE(frame) << frame.error();
  return frame.value_or(nullptr);
}

template <class T>
std::vector<T> drain(typename Broadcast<T>::Receiver& receiver) {
  std::vector<T> out;
  for (;;) {
    auto got = receiver.try_recv();
    if (auto* item = std::get_if<T>(&got)) {
      out.push_back(*item);
    } else {
      return out;
    }
  }
}

// One node: its context with channels of its own, a receiver on each of them standing for the
// node's local subscribers, and one standing for a link.
struct Node {
  Node(std::string node_id, std::shared_ptr<cluster::LiveNodes> live_nodes, BlockingPool& blocking,
       boost::asio::any_io_executor executor)
      : context(std::make_shared<cluster::ClusterContext>(std::move(node_id), std::nullopt,
                                                          updates.sender(), evaluations.sender())),
        link(context->outbound_frames.subscribe()) {
    context->live_nodes = std::move(live_nodes);
    context->blocking = &blocking;
    context->executor = std::move(executor);
  }

  struct Handled {
    bool resumed_at_once = false;
  };

  // Hands one frame over as a link does and waits for `resume`, which must come exactly once.
  Handled handle(const FrameBytes& frame, const std::string& label = "inbound:10.0.0.2:41000") {
    auto resumed = std::make_shared<std::promise<std::thread::id>>();
    auto calls = std::make_shared<std::atomic<int>>(0);
    cluster::handle_inbound_frame(context, label, frame, [resumed, calls] {
      if (calls->fetch_add(1) == 0) resumed->set_value(std::this_thread::get_id());
    });
    auto future = resumed->get_future();
    EXPECT_EQ(future.wait_for(10s), std::future_status::ready) << "resume never came";
    if (future.wait_for(0s) != std::future_status::ready) return {};
    const auto thread = future.get();
    // A second call would come from the same task right after the first.
    std::this_thread::sleep_for(2ms);
    EXPECT_EQ(calls->load(), 1);
    return {.resumed_at_once = thread == std::this_thread::get_id()};
  }

  std::vector<cindral::FeatureUpdate> published_updates() {
    return drain<cindral::FeatureUpdate>(local_updates);
  }
  std::vector<logic::FeatureEvaluationEvent> published_events() {
    return drain<logic::FeatureEvaluationEvent>(local_events);
  }
  std::vector<FrameBytes> relayed() { return drain<FrameBytes>(link); }

  logic::FeatureUpdates updates{logic::kFeatureUpdatesCapacity};
  logic::EvaluationEvents evaluations{logic::kEvaluationEventsCapacity};
  logic::FeatureUpdates::Receiver local_updates = updates.subscribe();
  logic::EvaluationEvents::Receiver local_events = evaluations.subscribe();
  std::shared_ptr<cluster::ClusterContext> context;
  OutboundFrames::Receiver link;
};

class ClusterInboundTest : public testing::PoolDatabaseTest {
 protected:
  ClusterInboundTest() { register_node("node-b"); }

  void register_node(const std::string& node_id) {
    ASSERT_TRUE(nodes_.register_cluster_node(node_id, "10.0.0.2:6000"));
  }

  std::shared_ptr<cluster::LiveNodes> live_nodes() {
    return std::make_shared<cluster::LiveNodes>(nodes_, 90s, 30s);
  }

  // Sends nothing, publishes nothing: what every dropped frame must leave.
  void expect_nothing_came_of_it(Node& node) {
    EXPECT_TRUE(node.published_updates().empty());
    EXPECT_TRUE(node.published_events().empty());
    EXPECT_TRUE(node.relayed().empty());
  }

  std::vector<std::string> warnings() const {
    std::vector<std::string> out;
    for (const auto& record : logs_.records()) {
      if (record.level == spdlog::level::warn) out.push_back(record.message);
    }
    return out;
  }

  quorvel::testing::LogCapture logs_;
  db::ClusterNodeRepository nodes_{pool_};
  BlockingPool blocking_{2};
  boost::asio::io_context io_;
  Node node_{"node-self", live_nodes(), blocking_, io_.get_executor()};
};

TEST_F(ClusterInboundTest, AnUpdateIsPublishedAndRelayedOnceAndItsCopiesIgnored) {
  const auto change = update("m-1");
  const FrameBytes frame = framed(from("node-b", change));
  node_.handle(frame);

  auto published = node_.published_updates();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].SerializeAsString(), change.SerializeAsString());
  auto relayed = node_.relayed();
  ASSERT_EQ(relayed.size(), 1u);
  // The very bytes read: no new encoding, the builder still named inside.
  EXPECT_EQ(relayed[0], frame);
  EXPECT_EQ(logs_.count("Cluster node node-self received feature update m-1 for key 'flag-a', "
                        "broadcasting to 1 local subscribers"),
            1u);

  // The same frame again, and a copy that another peer relayed on another link.
  node_.handle(frame);
  register_node("node-c");
  node_.handle(framed(from("node-c", change)), "outbound:10.0.0.3:6000");
  expect_nothing_came_of_it(node_);
}

TEST_F(ClusterInboundTest, TheUpdatesLogLineNamesTheFeaturesKeyElseTheFeatureKey) {
  struct Case {
    cindral::FeatureUpdate item;
    std::string logged;
  };
  auto with_both = update("m-both");
  with_both.set_feature_key("key-field");
  cindral::FeatureUpdate deleted;
  deleted.set_message_id("m-deleted");
  deleted.set_action(1);
  deleted.set_feature_key("flag-gone");
  const std::vector<Case> cases = {
      {with_both,
       "Cluster node node-self received feature update m-both for key 'flag-a', broadcasting to "
       "1 local subscribers"},
      {deleted,
       "Cluster node node-self received feature update m-deleted for key 'flag-gone', "
       "broadcasting to 1 local subscribers"},
  };
  for (const Case& c : cases) {
    node_.handle(framed(from("node-b", c.item)));
    EXPECT_EQ(logs_.count(c.logged), 1u) << c.logged;
  }
  EXPECT_EQ(node_.published_updates().size(), cases.size());
}

TEST_F(ClusterInboundTest, FramesThatAreDroppedChangeNothingAndSpoilNoLaterCopy) {
  register_node("node-quiet");
  run("UPDATE cluster_nodes SET last_heartbeat = NOW() - INTERVAL '100 seconds' "
      "WHERE node_id = 'node-quiet'");
  struct Case {
    std::string name;
    FrameBytes frame;
    // A warning naming the link, or nothing logged at warn level.
    std::optional<std::string> warned;
    // A later genuine copy of the same message, which must still be handled as new.
    std::optional<cindral::ClusterMessage> genuine;
  };
  const std::vector<Case> cases = {
      // A quiet link's sign of life: no sender to check, nothing to warn about.
      {"empty frame", std::make_shared<const std::vector<std::uint8_t>>(), std::nullopt,
       std::nullopt},
      {"undecodable",
       std::make_shared<const std::vector<std::uint8_t>>(
           std::vector<std::uint8_t>{0x0A, 0x05, 'n', 'o'}),
       "Cluster node node-self failed to decode message: failed to decode Protobuf message: ",
       std::nullopt},
      {"update without a sender", framed(from("", update("m-anonymous"))),
       "dropped a message from inbound:10.0.0.2:41000: sender \"\" is not a live node",
       from("node-b", update("m-anonymous"))},
      {"update from an unknown node", framed(from("node-x", update("m-unknown"))),
       "dropped a message from inbound:10.0.0.2:41000: sender \"node-x\" is not a live node",
       from("node-b", update("m-unknown"))},
      {"update from a quiet node", framed(from("node-quiet", update("m-quiet"))),
       "sender \"node-quiet\" is not a live node", from("node-b", update("m-quiet"))},
      {"event from an unknown node", framed(from("node-x", wire_event(kEventId))),
       "sender \"node-x\" is not a live node", from("node-b", wire_event(kEventId))},
      {"no payload", framed([] {
         cindral::ClusterMessage message;
         message.set_node_id("node-b");
         return message;
       }()),
       std::nullopt, std::nullopt},
      {"update without id", framed(from("node-b", update(""))), std::nullopt, std::nullopt},
      {"event without id", framed(from("node-b", wire_event(""))), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    node_.handle(c.frame);
    expect_nothing_came_of_it(node_);
    const auto warned = warnings();
    if (c.warned) {
      ASSERT_EQ(warned.size(), 1u);
      EXPECT_THAT(warned[0], HasSubstr(*c.warned));
    } else {
      EXPECT_THAT(warned, IsEmpty());
    }
    if (!c.genuine) continue;
    node_.handle(framed(*c.genuine));
    EXPECT_EQ(node_.published_updates().size() + node_.published_events().size(), 1u);
    EXPECT_EQ(node_.relayed().size(), 1u);
  }
  // An id-less message is never recorded as one.
  EXPECT_TRUE(node_.context->seen_feature_updates.check_and_insert(""));
  EXPECT_TRUE(node_.context->seen_evaluation_events.check_and_insert(""));
}

TEST_F(ClusterInboundTest, AClaimedSenderIsLoggedQuotedAndCut) {
  node_.handle(framed(from("node\nforged line", update("m-1"))));
  node_.handle(framed(from(std::string(10'000, 'x'), update("m-2"))));
  const auto warned = warnings();
  ASSERT_EQ(warned.size(), 2u);
  EXPECT_THAT(warned[0], HasSubstr("sender \"node\\nforged line\" is not"));
  EXPECT_THAT(warned[1], HasSubstr("\" (cut, 10000 bytes in all) is not"));
  EXPECT_LT(warned[1].size(), 400u);
}

TEST_F(ClusterInboundTest, ANodeRefusedBeforeItRegisteredIsHeardAtOnceAfter) {
  const FrameBytes frame = framed(from("node-new", update("m-1")));
  node_.handle(frame);
  expect_nothing_came_of_it(node_);

  register_node("node-new");
  node_.handle(frame);
  EXPECT_EQ(node_.published_updates().size(), 1u);
  EXPECT_EQ(node_.relayed().size(), 1u);
}

TEST_F(ClusterInboundTest, OnlyASenderNotYetVouchedForWaitsForTheRegistry) {
  // The first frame of a sender is checked on the blocking pool...
  EXPECT_FALSE(node_.handle(framed(from("node-b", update("m-1")))).resumed_at_once);
  // ...later ones within the keep period go through on the link's own thread.
  EXPECT_TRUE(node_.handle(framed(from("node-b", update("m-2")))).resumed_at_once);
  // A sender found unknown is asked about again each time.
  EXPECT_FALSE(node_.handle(framed(from("node-x", update("m-3")))).resumed_at_once);
  EXPECT_FALSE(node_.handle(framed(from("node-x", update("m-3")))).resumed_at_once);
  // Nothing to check: dropped where it was read.
  EXPECT_TRUE(node_.handle(framed(from("", update("m-4")))).resumed_at_once);
  EXPECT_EQ(node_.published_updates().size(), 2u);
}

TEST_F(ClusterInboundTest, AFailedLookupDropsTheFrameAndTheNextCopyAsksAgain) {
  const FrameBytes frame = framed(from("node-b", update("m-1")));
  run("ALTER TABLE cluster_nodes RENAME TO cluster_nodes_away");
  node_.handle(frame);
  expect_nothing_came_of_it(node_);
  EXPECT_THAT(warnings(),
              ElementsAre(HasSubstr("dropped a message from inbound:10.0.0.2:41000: could not "
                                    "check sender \"node-b\": ")));

  run("ALTER TABLE cluster_nodes_away RENAME TO cluster_nodes");
  node_.handle(frame);
  EXPECT_EQ(node_.published_updates().size(), 1u);
}

TEST_F(ClusterInboundTest, AFrameWhoseHandlingThrowsStillResumesTheLink) {
  // A local subscriber whose wake-up throws stands for any fault while a frame is handled.
  node_.local_updates.set_notify([] { throw std::runtime_error("subscriber broke"); });
  // Once on the blocking pool, where the sender is looked up...
  EXPECT_FALSE(node_.handle(framed(from("node-b", update("m-1")))).resumed_at_once);
  // (reading what was published arms the throwing wake-up again)
  EXPECT_EQ(node_.published_updates().size(), 1u);
  // ...and once on the link's own thread, the sender being trusted by now.
  EXPECT_TRUE(node_.handle(framed(from("node-b", update("m-2")))).resumed_at_once);
  EXPECT_EQ(logs_.count("Cluster node node-self failed to handle a message from "
                        "inbound:10.0.0.2:41000: subscriber broke"),
            2u);
}

TEST_F(ClusterInboundTest, AnEvaluationEventIsPublishedAsTheLocalEventAndRelayedOnce) {
  const FrameBytes frame = framed(from("node-b", wire_event(kEventId)));
  node_.handle(frame);
  node_.handle(frame);

  auto published = node_.published_events();
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0], (logic::FeatureEvaluationEvent{
                              .event_id = *Uuid::parse(kEventId),
                              .feature_key = "flag-a",
                              .environment_id = "production",
                              .client_id = *Uuid::parse(kClientId),
                              .evaluated_at = from_unix_micros(1'700'000'000'123'000),
                              .evaluation_result = true,
                              .prior_assignment = false,
                              .user_context = "user-42",
                          }));
  auto relayed = node_.relayed();
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0], frame);
  EXPECT_TRUE(logs_.contains(spdlog::level::debug, std::string("Cluster node node-self received "
                                                               "evaluation event ") +
                                                       kEventId));
}

TEST_F(ClusterInboundTest, AMalformedEvaluationEventIsDroppedAndItsIdStaysTaken) {
  node_.handle(framed(from("node-b", wire_event(kEventId, "not-a-uuid"))));
  expect_nothing_came_of_it(node_);
  EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                             std::string("Cluster node node-self dropped malformed evaluation "
                                         "event ") +
                                 kEventId));

  // A well-formed copy under the same id is a repeat.
  node_.handle(framed(from("node-b", wire_event(kEventId))));
  expect_nothing_came_of_it(node_);
}

// Three nodes, each linked to both others in both directions as their links would be: what each
// link's receiver holds is handed to the other end's handler until nothing moves any more.
class ClusterFloodTest : public ClusterInboundTest {
 protected:
  ClusterFloodTest() {
    for (const char* id : {"node-a", "node-c"}) register_node(id);
    for (Node* from : nodes_of_cluster) {
      for (Node* to : nodes_of_cluster) {
        if (from != to) links.push_back({from->context->outbound_frames.subscribe(), to});
      }
    }
    for (Node* node : nodes_of_cluster) {
      forwarders.push_back(cluster::forward_features_to_peers(node->context));
      forwarders.push_back(cluster::forward_evaluations_to_peers(node->context));
    }
  }

  ~ClusterFloodTest() override {
    for (auto& task : forwarders) task->abort();
  }

  // Runs the forwarders and the links until a pass moves nothing; answers the frames moved.
  int settle() {
    int moved = 0;
    for (int pass = 0; pass < 20; ++pass) {
      io_.restart();
      io_.poll();
      int this_pass = 0;
      for (Link& link : links) {
        for (const FrameBytes& frame : drain<FrameBytes>(link.from)) {
          EXPECT_NE(frame, nullptr);
          if (frame) link.to->handle(frame);
          ++this_pass;
        }
      }
      if (this_pass == 0) return moved;
      moved += this_pass;
    }
    ADD_FAILURE() << "the frames never stopped moving";
    return moved;
  }

  struct Link {
    OutboundFrames::Receiver from;
    Node* to;
  };

  Node a{"node-a", live_nodes(), blocking_, io_.get_executor()};
  Node b{"node-b", live_nodes(), blocking_, io_.get_executor()};
  Node c{"node-c", live_nodes(), blocking_, io_.get_executor()};
  std::vector<Node*> nodes_of_cluster{&a, &b, &c};
  std::vector<Link> links;
  std::vector<std::shared_ptr<cluster::ClusterTask>> forwarders;
};

TEST_F(ClusterFloodTest, EveryNodePublishesAChangeOnceWhereverItWasMade) {
  a.updates.send(update("m-on-a"));
  // A's own send, relayed on by B and C to each other and back to A, then stopped everywhere.
  EXPECT_GT(settle(), 2);
  for (Node* node : nodes_of_cluster) {
    auto published = node->published_updates();
    ASSERT_EQ(published.size(), 1u) << node->context->node_id;
    EXPECT_EQ(published[0].message_id(), "m-on-a");
  }

  b.evaluations.send(logic::FeatureEvaluationEvent{
      .event_id = *Uuid::parse(kEventId),
      .feature_key = "flag-a",
      .environment_id = "production",
      .client_id = *Uuid::parse(kClientId),
      .evaluated_at = from_unix_micros(1'700'000'000'123'000),
  });
  settle();
  for (Node* node : nodes_of_cluster) {
    auto published = node->published_events();
    ASSERT_EQ(published.size(), 1u) << node->context->node_id;
    EXPECT_EQ(published[0].event_id.to_string(), kEventId);
  }
  EXPECT_TRUE(logs_.contains(spdlog::level::info,
                             "Cluster node node-c received feature update m-on-a for key "
                             "'flag-a', broadcasting to 2 local subscribers"));
}

}  // namespace
}  // namespace quorvel::cluster_inbound_test
