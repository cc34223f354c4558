// The forwarders between the local channels and the peers: what they frame and send, what they
// hold back (repeats, updates without id), what falling behind costs, and that an aborted one
// handles nothing more. The strand work runs on an io_context the test polls, so every step is
// taken on the test's thread, in the order the test gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cluster/context.hpp"
#include "cluster/forwarders.hpp"
#include "cluster/message.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "support/log_capture.hpp"

namespace quorvel::cluster::forwarders_test {
namespace {

cindral::FeatureUpdate update(const std::string& message_id, const std::string& key = "flag-a") {
  cindral::FeatureUpdate out;
  out.set_message_id(message_id);
  out.set_action(0);
  out.mutable_feature()->set_key(key);
  out.set_server_time_unix_ms(1'700'000'000'000);
  return out;
}

logic::FeatureEvaluationEvent evaluation(const std::string& event_id) {
  return logic::FeatureEvaluationEvent{
      .event_id = *Uuid::parse(event_id),
      .feature_key = "flag-a",
      .environment_id = "production",
      .client_id = *Uuid::parse("a1b2c3d4-e5f6-4789-abcd-ef0123456789"),
      .evaluated_at = from_unix_micros(1'700'000'000'123'000),
      .evaluation_result = true,
      .prior_assignment = false,
      .user_context = std::nullopt,
  };
}

class ClusterForwardersTest : public ::testing::Test {
 protected:
  explicit ClusterForwardersTest(std::size_t channel_capacity = 128)
      : updates_(channel_capacity), evaluations_(channel_capacity) {
    context_->executor = io_.get_executor();
  }

  // Runs every handler the sends made ready.
  void settle() {
    io_.restart();
    io_.poll();
  }

  // What reached the peers since the last look: null for the order to end every link.
  std::vector<FrameBytes> sent() {
    std::vector<FrameBytes> out;
    for (;;) {
      auto got = peer_.try_recv();
      if (auto* frame = std::get_if<FrameBytes>(&got)) {
        out.push_back(*frame);
        continue;
      }
      EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(got));
      return out;
    }
  }

  static cindral::ClusterMessage decoded(const FrameBytes& frame) {
    EXPECT_NE(frame, nullptr);
    if (!frame) return {};
    auto message = decode_cluster_message(*frame);
    EXPECT_TRUE(message) << message.error();
    return message.value_or(cindral::ClusterMessage{});
  }

  quorvel::testing::LogCapture logs_;
  boost::asio::io_context io_;
  logic::FeatureUpdates updates_;
  logic::EvaluationEvents evaluations_;
  std::shared_ptr<ClusterContext> context_ = std::make_shared<ClusterContext>(
      "node-self", std::nullopt, updates_.sender(), evaluations_.sender());
  // Stands for one link.
  OutboundFrames::Receiver peer_ = context_->outbound_frames.subscribe();
};

TEST_F(ClusterForwardersTest, ALocalUpdateGoesOutOnceUnderTheNodesOwnId) {
  auto task = forward_features_to_peers(context_);
  const cindral::FeatureUpdate change = update("m-1");
  updates_.send(change);
  settle();

  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  const auto message = decoded(frames[0]);
  EXPECT_EQ(message.node_id(), "node-self");
  ASSERT_TRUE(message.has_feature_update());
  EXPECT_EQ(message.feature_update().SerializeAsString(), change.SerializeAsString());
  // The peers' copies, relayed back, are repeats now.
  EXPECT_FALSE(context_->seen_feature_updates.check_and_insert("m-1"));

  // The idle receiver counts among the receivers, as the log line says.
  EXPECT_EQ(logs_.count("Cluster node node-self starting forward_feature_updates task"), 1u);
  EXPECT_EQ(logs_.count("Cluster node node-self forwarding feature update message_id=m-1 to 2 "
                        "peers"),
            1u);
  EXPECT_EQ(logs_.count("Cluster node node-self sent to 2 receivers"), 1u);
  task->abort();
}

TEST_F(ClusterForwardersTest, RepeatsAndUpdatesWithoutIdStayHome) {
  auto task = forward_features_to_peers(context_);
  // An update a link received and published: its id is recorded already.
  ASSERT_TRUE(context_->seen_feature_updates.check_and_insert("m-from-peer"));
  struct Case {
    cindral::FeatureUpdate item;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {update("m-from-peer"),
       "Cluster node node-self skipping duplicate update message_id=m-from-peer"},
      {update(""), "Cluster node node-self skipping update with empty message_id"},
  };
  for (const Case& c : cases) updates_.send(c.item);
  updates_.send(update("m-own"));
  settle();

  // Order is kept, so what went out first shows that nothing before it did.
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(decoded(frames[0]).feature_update().message_id(), "m-own");
  for (const Case& c : cases) EXPECT_EQ(logs_.count(c.logged), 1u) << c.logged;
  // An update without id is never recorded as one.
  EXPECT_TRUE(context_->seen_feature_updates.check_and_insert(""));
  task->abort();
}

TEST_F(ClusterForwardersTest, ManyUpdatesLeaveInTheOrderTheyCame) {
  auto task = forward_features_to_peers(context_);
  // More than one turn on the strand.
  for (int i = 0; i < 100; ++i) updates_.send(update("m-" + std::to_string(i)));
  settle();
  auto frames = sent();
  ASSERT_EQ(frames.size(), 100u);
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(decoded(frames[i]).feature_update().message_id(), "m-" + std::to_string(i));
  }
  task->abort();
}

TEST_F(ClusterForwardersTest, AnAbortedForwarderHandlesNothingMore) {
  auto task = forward_features_to_peers(context_);
  updates_.send(update("m-1"));
  settle();
  ASSERT_EQ(sent().size(), 1u);

  // Sent before the abort, not yet drained: the abort wins.
  updates_.send(update("m-2"));
  task->abort();
  task->abort();
  updates_.send(update("m-3"));
  settle();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(context_->seen_feature_updates.check_and_insert("m-2"));
}

TEST_F(ClusterForwardersTest, AForwarderEndsWithItsLastHandle) {
  forward_features_to_peers(context_);
  updates_.send(update("m-1"));
  settle();
  EXPECT_TRUE(sent().empty());
}

TEST_F(ClusterForwardersTest, LettingGoOfTheHandleAbortsWhatWasAlreadyQueued) {
  auto task = forward_features_to_peers(context_);
  // Its drain is queued on the strand and holds the forwarder.
  updates_.send(update("m-1"));
  task.reset();
  settle();
  EXPECT_TRUE(sent().empty());
  EXPECT_TRUE(context_->seen_feature_updates.check_and_insert("m-1"));
}

TEST_F(ClusterForwardersTest, AnUpdateTooLargeForAFrameStaysHomeAndTheLinksStayUp) {
  auto task = forward_features_to_peers(context_);
  auto huge = update("m-huge");
  huge.mutable_feature()->set_description(std::string(kMaxFrameLength, 'x'));
  updates_.send(huge);
  updates_.send(update("m-next"));
  settle();

  // No order to end the links: only the next update.
  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(decoded(frames[0]).feature_update().message_id(), "m-next");
  const auto records = logs_.records();
  EXPECT_TRUE(std::ranges::any_of(records, [](const auto& record) {
    return record.level == spdlog::level::warn &&
           record.message.starts_with(
               "Cluster node node-self could not forward feature update message_id=m-huge: ");
  }));
  task->abort();
}

TEST_F(ClusterForwardersTest, ALocalEvaluationGoesOutKeyedByItsLowercaseId) {
  auto task = forward_evaluations_to_peers(context_);
  const auto event = evaluation("0E4C5A7E-6D1B-4C8E-9F3A-1B2C3D4E5F60");
  evaluations_.send(event);
  settle();

  auto frames = sent();
  ASSERT_EQ(frames.size(), 1u);
  const auto message = decoded(frames[0]);
  EXPECT_EQ(message.node_id(), "node-self");
  ASSERT_TRUE(message.has_evaluation_event());
  EXPECT_EQ(message.evaluation_event().event_id(), "0e4c5a7e-6d1b-4c8e-9f3a-1b2c3d4e5f60");
  EXPECT_EQ(message.evaluation_event().SerializeAsString(),
            to_cluster_evaluation_event(event).SerializeAsString());
  EXPECT_FALSE(
      context_->seen_evaluation_events.check_and_insert("0e4c5a7e-6d1b-4c8e-9f3a-1b2c3d4e5f60"));

  // One a link received and published already: silently held back.
  ASSERT_TRUE(
      context_->seen_evaluation_events.check_and_insert("11111111-2222-4333-8444-555555555555"));
  evaluations_.send(evaluation("11111111-2222-4333-8444-555555555555"));
  settle();
  EXPECT_TRUE(sent().empty());
  task->abort();
}

class ClusterForwardersLagTest : public ClusterForwardersTest {
 protected:
  ClusterForwardersLagTest() : ClusterForwardersTest(2) {}
};

TEST_F(ClusterForwardersLagTest, AFeatureForwarderThatFellBehindEndsEveryLinkAndGoesOn) {
  auto task = forward_features_to_peers(context_);
  // Nothing is drained until settle(): five into a channel of two.
  for (int i = 1; i <= 5; ++i) updates_.send(update("m-" + std::to_string(i)));
  settle();

  auto frames = sent();
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], nullptr);
  EXPECT_EQ(decoded(frames[1]).feature_update().message_id(), "m-4");
  EXPECT_EQ(decoded(frames[2]).feature_update().message_id(), "m-5");
  EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                             "Cluster feature forwarder lagged 3 messages; consider increasing "
                             "buffer."));
  task->abort();
}

TEST_F(ClusterForwardersLagTest, AnEvaluationForwarderThatFellBehindOnlySaysSo) {
  auto task = forward_evaluations_to_peers(context_);
  const std::vector<std::string> ids = {
      "00000000-0000-4000-8000-000000000001", "00000000-0000-4000-8000-000000000002",
      "00000000-0000-4000-8000-000000000003", "00000000-0000-4000-8000-000000000004"};
  for (const auto& id : ids) evaluations_.send(evaluation(id));
  settle();

  auto frames = sent();
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(decoded(frames[0]).evaluation_event().event_id(), ids[2]);
  EXPECT_EQ(decoded(frames[1]).evaluation_event().event_id(), ids[3]);
  EXPECT_TRUE(logs_.contains(spdlog::level::warn,
                             "Cluster evaluation forwarder lagged 2 messages; consider increasing "
                             "buffer."));
  task->abort();
}

}  // namespace
}  // namespace quorvel::cluster::forwarders_test
