// Two relays over one database stand for two server processes: what one publishes on its own
// channel the other publishes on its own, once and under the same message id, read afresh from
// the database; nobody hears its own changes twice; and between cluster nodes the links, not
// the database, carry them.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include <pqxx/connection>
#include <pqxx/nontransaction>

#include "database/delivery/change_feed.hpp"
#include "database/delivery/change_feed_listener.hpp"
#include "db/approval_fixture.hpp"
#include "db/feature_fixture.hpp"
#include "logic/delivery/update_relay.hpp"
#include "support/eventually.hpp"
#include "wire/feature_update.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::update_relay_test {
namespace {

using namespace std::chrono_literals;
using quorvel::testing::eventually;

// What is published on a process's channel after a pause long enough for a second copy.
constexpr auto kSettle = 500ms;

// When the relay is wired to the listener: before it starts, or only once it listens (as in a
// server whose start-up takes longer than the listener's first LISTEN).
enum class Wiring { BeforeListening, OnceListening };

// One server process as far as the relay goes: its channel, a receiver reading it, its
// listener, and the relay between them.
class Process {
 public:
  Process(const std::string& url, std::shared_ptr<db::Pool> pool, UpdateRelayOptions options = {},
          Wiring wiring = Wiring::BeforeListening)
      : feed_(std::make_shared<db::ChangeFeed>()),
        listener_(std::make_shared<db::ChangeListener>(url, feed_)),
        relay_(std::make_shared<UpdateRelay>(std::move(pool),
                                             RelayedChannels{.updates = channel_.sender(),
                                                             .evaluations = evaluations_.sender(),
                                                             .approvals = approvals_.sender()},
                                             foreign, std::move(options))) {
    if (wiring == Wiring::BeforeListening) wire();
    listener_->start();
    if (wiring == Wiring::OnceListening) {
      EXPECT_TRUE(listening());
      wire();
    }
    relay_->start();
  }
  ~Process() {
    listener_->set_listening_handler({});
    listener_->set_announcement_handler({});
    listener_->stop();
    relay_->stop();
  }

  bool listening() {
    return eventually([&] { return feed_->live() && listener_->backend_pid() != 0; });
  }
  int listener_pid() const { return listener_->backend_pid(); }
  FeatureUpdates::Sender sender() { return channel_.sender(); }
  EvaluationEvents::Sender evaluation_sender() { return evaluations_.sender(); }
  ApprovalEvents::Sender approval_sender() { return approvals_.sender(); }

  // What the evaluation or approval channel carried so far.
  template <class T>
  std::vector<T> carried() {
    std::vector<T> seen;
    for (;;) {
      auto got = receiver_of<T>().try_recv();
      auto* item = std::get_if<T>(&got);
      if (item == nullptr) return seen;
      seen.push_back(*item);
    }
  }
  // The same once something came, after a pause for repeats.
  template <class T>
  std::vector<T> carried_after_wait() {
    auto& receiver = receiver_of<T>();
    std::vector<T> seen;
    const auto take = [&] {
      for (;;) {
        auto got = receiver.try_recv();
        auto* item = std::get_if<T>(&got);
        if (item == nullptr) return;
        seen.push_back(*item);
      }
    };
    eventually(
        [&] {
          take();
          return !seen.empty();
        },
        5s);
    std::this_thread::sleep_for(kSettle);
    take();
    return seen;
  }

  // Everything published on the channel since the last call.
  std::vector<cindral::FeatureUpdate> published() {
    std::vector<cindral::FeatureUpdate> seen;
    for (;;) {
      auto got = seen_.try_recv();
      auto* update = std::get_if<cindral::FeatureUpdate>(&got);
      if (update == nullptr) return seen;
      seen.push_back(*update);
    }
  }
  // Waits until something was published, then a little longer for repeats.
  std::vector<cindral::FeatureUpdate> published_after_wait() {
    std::vector<cindral::FeatureUpdate> seen;
    eventually(
        [&] {
          auto more = published();
          seen.insert(seen.end(), more.begin(), more.end());
          return !seen.empty();
        },
        5s);
    std::this_thread::sleep_for(kSettle);
    auto more = published();
    seen.insert(seen.end(), more.begin(), more.end());
    return seen;
  }

  const std::shared_ptr<ForeignUpdateIds> foreign = std::make_shared<ForeignUpdateIds>();

 private:
  // As the server wires them.
  void wire() {
    listener_->set_announcement_handler(
        [relay = relay_](std::string_view payload) { relay->hear(payload); });
    listener_->set_listening_handler([relay = relay_](bool again) {
      if (again) relay->heard_again();
    });
  }

  template <class T>
  auto& receiver_of() {
    if constexpr (std::is_same_v<T, FeatureEvaluationEvent>) {
      return evaluations_seen_;
    } else {
      return approvals_seen_;
    }
  }

  FeatureUpdates channel_{kFeatureUpdatesCapacity};
  FeatureUpdates::Receiver seen_ = channel_.subscribe();
  EvaluationEvents evaluations_{kEvaluationEventsCapacity};
  EvaluationEvents::Receiver evaluations_seen_ = evaluations_.subscribe();
  ApprovalEvents approvals_{kApprovalEventsCapacity};
  ApprovalEvents::Receiver approvals_seen_ = approvals_.subscribe();
  std::shared_ptr<db::ChangeFeed> feed_;
  std::shared_ptr<db::ChangeListener> listener_;
  std::shared_ptr<UpdateRelay> relay_;
};

// Ends a listening connection as a lost connection would.
void end_backend(int pid) {
  pqxx::connection admin(testing::TestDatabase::admin_url());
  pqxx::nontransaction tx(admin);
  tx.exec_params("SELECT pg_terminate_backend($1)", pid);
}

class UpdateRelayTest : public testing::FeatureDatabaseTest {
 protected:
  // The UPSERT a publisher of this process sends for the flag as it stands.
  cindral::FeatureUpdate upsert_of(const Uuid& flag) {
    cindral::FeatureUpdate update;
    update.set_message_id(Uuid::v4().to_string());
    update.set_action(wire::kUpdateUpsert);
    update.mutable_feature()->set_id(flag.to_string());
    update.mutable_feature()->set_key(scalar("SELECT key FROM features WHERE id = $1", flag));
    update.mutable_feature()->set_team_id(team_.to_string());
    return update;
  }

  const Uuid team_ = add_team("Payments");
};

TEST_F(UpdateRelayTest, WhatOneProcessPublishesTheOtherPublishesOnceUnderTheSameId) {
  Process first(database_.url(), pool_);
  Process second(database_.url(), pool_);
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(second.listening());
  const Uuid flag = add_feature(team_, "checkout-banner");

  // An UPSERT: the other process reads the flag itself, as it now stands.
  run("UPDATE features SET kill_switch_enabled = FALSE WHERE id = $1", flag);
  const auto upsert = upsert_of(flag);
  first.sender().send(upsert);
  const auto heard = second.published_after_wait();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].message_id(), upsert.message_id());
  EXPECT_EQ(heard[0].action(), wire::kUpdateUpsert);
  EXPECT_EQ(heard[0].feature().id(), flag.to_string());
  EXPECT_EQ(heard[0].feature().key(), "checkout-banner");
  EXPECT_FALSE(heard[0].feature().kill_switch_enabled());
  // Its maker publishes nothing more: neither its own change heard back nor what the other
  // published (which it does not announce again).
  std::this_thread::sleep_for(kSettle);
  const auto own = first.published();
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0].message_id(), upsert.message_id());

  // A DELETE, rebuilt from key and team, with a key that holds the separator; the other way.
  const auto removal = wire::removal_update(team_, "legacy|banner");
  second.sender().send(removal);
  const auto removed = first.published_after_wait();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_EQ(removed[0].message_id(), removal.message_id());
  EXPECT_EQ(removed[0].action(), wire::kUpdateDelete);
  EXPECT_EQ(removed[0].feature_key(), "legacy|banner");
  EXPECT_EQ(removed[0].feature().team_id(), team_.to_string());
  EXPECT_EQ(second.published().size(), 1u);

  // A flag deleted before the other process could read it: its DELETE follows, nothing else.
  const Uuid gone = add_feature(team_, "short-lived");
  const auto late = upsert_of(gone);
  run("DELETE FROM features WHERE id = $1", gone);
  first.sender().send(late);
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(second.published().empty());
}

TEST_F(UpdateRelayTest, WhatArrivedFromAnotherProcessIsNotAnnouncedAgain) {
  Process first(database_.url(), pool_);
  Process second(database_.url(), pool_);
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(second.listening());
  const Uuid flag = add_feature(team_, "checkout-banner");

  // As the cluster links publish a peer's message: noted as foreign first.
  const auto from_peer = upsert_of(flag);
  first.foreign->mark(from_peer.message_id());
  first.sender().send(from_peer);
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(second.published().empty());
}

TEST_F(UpdateRelayTest, ClusterNodesLeaveTheChangesOfOtherNodesToTheLinks) {
  // Of what the database announces, a node takes what a process outside the cluster made, and
  // only when the links' duplicate filter has not seen it yet (it then records it, so the links
  // neither forward nor deliver it).
  std::set<std::string> seen_by_links;
  std::mutex seen_mutex;
  UpdateRelayOptions node_options{.cluster_links = true,
                                  .first_sighting = [&](std::string_view id) {
                                    std::lock_guard lock(seen_mutex);
                                    return seen_by_links.emplace(id).second;
                                  }};
  Process node(database_.url(), pool_, node_options);
  Process other_node(database_.url(), pool_, {.cluster_links = true});
  Process outsider(database_.url(), pool_);
  ASSERT_TRUE(node.listening());
  ASSERT_TRUE(other_node.listening());
  ASSERT_TRUE(outsider.listening());
  const Uuid flag = add_feature(team_, "checkout-banner");

  const auto from_node = upsert_of(flag);
  other_node.sender().send(from_node);
  // The outsider, outside the cluster, takes it from the database.
  const auto at_outsider = outsider.published_after_wait();
  ASSERT_EQ(at_outsider.size(), 1u);
  EXPECT_EQ(at_outsider[0].message_id(), from_node.message_id());
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(node.published().empty()) << "the links carry a node's changes";

  const auto from_outsider = upsert_of(flag);
  outsider.sender().send(from_outsider);
  const auto at_node = node.published_after_wait();
  ASSERT_EQ(at_node.size(), 1u);
  EXPECT_EQ(at_node[0].message_id(), from_outsider.message_id());
  {
    std::lock_guard lock(seen_mutex);
    EXPECT_TRUE(seen_by_links.contains(from_outsider.message_id()));
  }

  // One the links delivered first is not delivered again.
  const auto already = upsert_of(flag);
  {
    std::lock_guard lock(seen_mutex);
    seen_by_links.insert(already.message_id());
  }
  outsider.sender().send(already);
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(node.published().empty());
}

TEST_F(UpdateRelayTest, AnEvaluationEventTravelsWholeOrWithoutAContextTooLargeToTravel) {
  Process first(database_.url(), pool_);
  Process second(database_.url(), pool_);
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(second.listening());
  const FeatureEvaluationEvent event{.event_id = Uuid::v4(),
                                     .feature_key = "checkout-banner",
                                     .environment_id = Uuid::v4().to_string(),
                                     .client_id = Uuid::v4(),
                                     .evaluated_at = from_unix_micros(1'767'000'000'123'456),
                                     .evaluation_result = true,
                                     .prior_assignment = true,
                                     .user_context = R"({"user":"ada|lovelace"})"};
  first.evaluation_sender().send(event);
  const auto heard = second.carried_after_wait<FeatureEvaluationEvent>();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], event);
  EXPECT_EQ(first.carried_after_wait<FeatureEvaluationEvent>().size(), 1u) << "no echo";

  FeatureEvaluationEvent large = event;
  large.event_id = Uuid::v4();
  large.user_context = std::string(9000, 'x');
  second.evaluation_sender().send(large);
  const auto cut = first.carried_after_wait<FeatureEvaluationEvent>();
  ASSERT_EQ(cut.size(), 1u);
  EXPECT_EQ(cut[0].event_id, large.event_id);
  EXPECT_EQ(cut[0].user_context, std::nullopt);
  EXPECT_EQ(cut[0].feature_key, large.feature_key);
}

TEST_F(UpdateRelayTest, StreamsThatMayHaveMissedAnotherProcessesChangesEndOnceItHearsAgain) {
  StreamResyncs resyncs(kStreamResyncsCapacity);
  auto orders = resyncs.subscribe();
  DashboardRefreshes dashboards(kDashboardRefreshesCapacity);
  auto notices = dashboards.subscribe();
  std::uint64_t notices_seen = 0;
  const auto count_notices = [&] { return notices_seen += notices.skip_all().items; };
  Process alone(database_.url(), pool_,
                {.resyncs = resyncs.sender(), .dashboard_refreshes = dashboards.sender()});
  Process node(database_.url(), pool_,
               {.cluster_links = true,
                .resyncs = resyncs.sender(),
                .dashboard_refreshes = dashboards.sender()});
  ASSERT_TRUE(alone.listening());
  ASSERT_TRUE(node.listening());
  const auto order_count = [&] {
    std::vector<StreamResync> seen;
    for (;;) {
      auto got = orders.try_recv();
      auto* order = std::get_if<StreamResync>(&got);
      if (order == nullptr) return seen;
      seen.push_back(*order);
    }
  };
  // Not the first LISTEN, which comes before any client could have missed anything.
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(order_count().empty());
  EXPECT_EQ(count_notices(), 0u);

  const auto lost_at = std::chrono::steady_clock::now();
  for (const int pid : {alone.listener_pid(), node.listener_pid()}) end_backend(pid);
  std::vector<StreamResync> seen;
  EXPECT_TRUE(eventually([&] {
    auto more = order_count();
    seen.insert(seen.end(), more.begin(), more.end());
    return !seen.empty();
  }));
  // The dashboards of both read afresh: the links carry no approval requests, nor what
  // processes outside the cluster store.
  EXPECT_TRUE(eventually([&] { return count_notices() >= 2; }));
  std::this_thread::sleep_for(kSettle);
  auto more = order_count();
  seen.insert(seen.end(), more.begin(), more.end());
  // One, for every stream that subscribed before the listener was back; none from the cluster
  // node, whose links catch up by themselves.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].team_id, std::nullopt);
  EXPECT_GT(seen[0].subscribed_before, lost_at);
  EXPECT_EQ(count_notices(), 2u);
}

// The relay may be wired after the listener's first LISTEN: its first return is one all the
// same, and what was missed before it is read afresh.
TEST_F(UpdateRelayTest, ARelayWiredAfterTheFirstListenHearsTheFirstReturn) {
  StreamResyncs resyncs(kStreamResyncsCapacity);
  auto orders = resyncs.subscribe();
  DashboardRefreshes dashboards(kDashboardRefreshesCapacity);
  auto notices = dashboards.subscribe();
  Process late(database_.url(), pool_,
               {.resyncs = resyncs.sender(), .dashboard_refreshes = dashboards.sender()},
               Wiring::OnceListening);
  ASSERT_TRUE(late.listening());
  EXPECT_EQ(notices.skip_all().items, 0u);

  end_backend(late.listener_pid());
  EXPECT_TRUE(eventually([&] { return notices.skip_all().items > 0; }));
  EXPECT_TRUE(eventually([&] { return std::holds_alternative<StreamResync>(orders.try_recv()); }));
}

class ApprovalRelayTest : public testing::ApprovalDatabaseTest {};

TEST_F(ApprovalRelayTest, AnApprovalRequestEventIsReadAfreshByTheOtherProcess) {
  Process first(database_.url(), pool_);
  Process second(database_.url(), pool_);
  ASSERT_TRUE(first.listening());
  ASSERT_TRUE(second.listening());
  const auto request = add_request(add_policy(policy_input()));

  first.approval_sender().send(ApprovalRequestEvent{.request = request, .team_id = team_});
  const auto heard = second.carried_after_wait<ApprovalRequestEvent>();
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0].request, request);
  EXPECT_EQ(heard[0].team_id, team_);
  EXPECT_TRUE(heard[0].votes.empty());
  EXPECT_EQ(first.carried_after_wait<ApprovalRequestEvent>().size(), 1u) << "no echo";

  // A request gone before it could be read is not announced on.
  auto gone = request;
  gone.id = Uuid::v4();
  first.approval_sender().send(ApprovalRequestEvent{.request = gone, .team_id = team_});
  std::this_thread::sleep_for(kSettle);
  EXPECT_TRUE(second.carried<ApprovalRequestEvent>().empty());
}

TEST(UpdateAnnouncement, ReadsWhatItWritesAndRefusesWhatItCannotRead) {
  const UpdateAnnouncement upsert{.origin = "origin-1",
                                  .via_cluster_links = true,
                                  .action = wire::kUpdateUpsert,
                                  .message_id = "m-1",
                                  .team_id = Uuid::v4(),
                                  .feature_id = Uuid::v4(),
                                  .key = "a|b|c"};
  EXPECT_EQ(decode_update_announcement(encode_update_announcement(upsert)), upsert);
  const UpdateAnnouncement removal{.origin = "origin-2",
                                   .action = wire::kUpdateDelete,
                                   .message_id = "m-2",
                                   .team_id = Uuid::v4(),
                                   .key = "gone"};
  EXPECT_EQ(decode_update_announcement(encode_update_announcement(removal)), removal);

  const EvaluationAnnouncement evaluation{
      .origin = "origin-3",
      .via_cluster_links = true,
      .event = {.event_id = Uuid::v4(),
                .feature_key = "checkout",
                .environment_id = "prod",
                .client_id = Uuid::v4(),
                .evaluated_at = from_unix_micros(1'767'000'000'123'456),
                .evaluation_result = true,
                .prior_assignment = false,
                .user_context = "ada"}};
  const auto evaluation_text = encode_evaluation_announcement(evaluation);
  ASSERT_TRUE(evaluation_text.has_value());
  EXPECT_EQ(decode_announcement(*evaluation_text), Announcement(evaluation)) << *evaluation_text;
  const ApprovalAnnouncement approval{
      .origin = "origin-4", .request_id = Uuid::v4(), .team_id = Uuid::v4()};
  EXPECT_EQ(decode_announcement(encode_approval_announcement(approval)), Announcement(approval));
  EXPECT_EQ(decode_announcement(encode_update_announcement(upsert)), Announcement(upsert));

  const std::string team = Uuid::v4().to_string();
  const std::string flag = Uuid::v4().to_string();
  for (const std::string& unreadable : {
           std::string(),
           "2|o|-|0|m|" + team + "|" + flag + "|key",  // a later version
           "1|o|x|0|m|" + team + "|" + flag + "|key",  // neither cluster mark
           "1||-|0|m|" + team + "|" + flag + "|key",   // no origin
           "1|o|-|0||" + team + "|" + flag + "|key",   // no message id
           "1|o|-|0|m|" + team + "||key",              // an UPSERT without its flag
           "1|o|-|3|m|" + team + "|" + flag + "|key",  // neither UPSERT nor DELETE
           "1|o|-|0x|m|" + team + "|" + flag + "|key", "1|o|-|0|m|not-a-team|" + flag + "|key",
           "1|o|-|0|m|" + team + "|" + flag,  // the key's field missing
       }) {
    EXPECT_FALSE(decode_update_announcement(unreadable).has_value()) << unreadable;
  }
}

}  // namespace
}  // namespace quorvel::logic::update_relay_test
