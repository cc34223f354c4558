#include "grpc/stream_fan_out.hpp"

#include <grpcpp/support/byte_buffer.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/uuid.hpp"
#include "logic/delivery/channels.hpp"
#include "support/log_capture.hpp"
#include "wire/feature_update.hpp"

namespace quorvel::stream_fan_out_test {
namespace {

cindral::FeatureUpdate decoded(const grpc::ByteBuffer& buffer) {
  std::vector<grpc::Slice> slices;
  EXPECT_TRUE(buffer.Dump(&slices).ok());
  std::string bytes;
  for (const grpc::Slice& slice : slices) {
    bytes.append(reinterpret_cast<const char*>(slice.begin()), slice.size());
  }
  cindral::FeatureUpdate update;
  EXPECT_TRUE(update.ParseFromString(bytes));
  return update;
}

cindral::FeatureFull flag(const std::string& key) {
  cindral::FeatureFull feature;
  feature.set_key(key);
  feature.set_team_id("team-1");
  return feature;
}

// The delivering stream's time is appended to the shared bytes; it must decode as the message's
// time whatever its size, replacing any the publisher set, and only for UPSERT and DELETE.
TEST(StreamFanOutTest, DeliveredMessagesCarryTheStreamsTimeOnlyWhereDue) {
  cindral::FeatureUpdate upsert = wire::upsert_update(flag("a"));
  upsert.set_server_time_unix_ms(5);
  cindral::FeatureUpdate removal = wire::removal_update(Uuid::v4(), "gone");
  cindral::FeatureUpdate status = wire::build_relay_status_update(cindral::RelayStatus());
  status.set_server_time_unix_ms(7);

  struct Case {
    const char* name;
    cindral::FeatureUpdate update;
    Timestamp at;
    std::int64_t expected_time;
  };
  using std::chrono::milliseconds;
  const std::vector<Case> cases = {
      {"upsert, small time", upsert, Timestamp(milliseconds(1)), 1},
      {"upsert, a time of today", upsert, Timestamp(milliseconds(1'766'000'000'123)),
       1'766'000'000'123},
      {"delete", removal, Timestamp(milliseconds(300)), 300},
      {"relay status keeps its own", status, Timestamp(milliseconds(999)), 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = rpc::prepare_update(c.update);
    cindral::FeatureUpdate got = decoded(rpc::delivered_message(*prepared, c.at));
    EXPECT_EQ(got.server_time_unix_ms(), c.expected_time);
    EXPECT_EQ(got.message_id(), c.update.message_id());
    EXPECT_EQ(got.action(), c.update.action());
  }
}

TEST(StreamFanOutTest, PreparedUpdatesNameTheirTeamAndFilterKey) {
  const Uuid team = Uuid::v4();
  cindral::FeatureUpdate bare_delete;
  bare_delete.set_action(wire::kUpdateDelete);
  bare_delete.set_feature_key("k");
  struct Case {
    const char* name;
    cindral::FeatureUpdate update;
    std::optional<std::string> team;
    std::string key;
    bool carries_feature;
  };
  const std::vector<Case> cases = {
      {"upsert: the flag's key and team", wire::upsert_update(flag("a")), "team-1", "a", true},
      {"delete: its key, its flag left behind", wire::removal_update(team, "b"), team.to_string(),
       "b", false},
      {"delete without a flag: no team", bare_delete, std::nullopt, "k", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto prepared = rpc::prepare_update(c.update);
    EXPECT_EQ(prepared->team_id, c.team);
    EXPECT_EQ(prepared->filter_key, c.key);
    EXPECT_EQ(decoded(rpc::delivered_message(*prepared, now())).has_feature(), c.carries_feature);
  }
}

// What a receiver reads, polled until `until` holds for the last item or ten seconds passed.
struct Read {
  std::vector<std::string> message_ids;
  std::vector<std::uint64_t> lagged;  // the missed counts, in the order they came
  bool closed = false;
};

template <class Until>
Read read_until(rpc::UpdateReceiver& receiver, Until until) {
  Read read;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!until(read) && std::chrono::steady_clock::now() < limit) {
    auto got = receiver.try_recv();
    if (auto* update = std::get_if<std::shared_ptr<const rpc::PreparedUpdate>>(&got)) {
      read.message_ids.push_back((*update)->message_id);
    } else if (auto* lagged = std::get_if<broadcast::Lagged>(&got)) {
      read.lagged.push_back(lagged->missed);
    } else if (std::holds_alternative<broadcast::Closed>(got)) {
      read.closed = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return read;
}

Read read_to_close(rpc::UpdateReceiver& receiver) {
  return read_until(receiver, [](const Read& read) { return read.closed; });
}

std::vector<std::string> publish(const logic::FeatureUpdates& source, int count) {
  std::vector<std::string> ids;
  for (int i = 0; i < count; ++i) {
    cindral::FeatureUpdate update = wire::upsert_update(flag("flag-" + std::to_string(i)));
    ids.push_back(update.message_id());
    source.send(std::move(update));
  }
  return ids;
}

// The streams are spread over several writers; each must still see every change, in order,
// and the close only after every change relayed before it.
TEST(StreamFanOutTest, EveryReceiverReadsEveryChangeInOrderThenTheClose) {
  BlockingPool pool(8);
  logic::FeatureUpdates source(logic::kFeatureUpdatesCapacity);
  rpc::UpdateFanOut fan_out(source.sender(), pool, 3);
  std::vector<rpc::UpdateReceiver> receivers;
  for (int i = 0; i < 7; ++i) receivers.push_back(fan_out.subscribe());

  const std::vector<std::string> sent = publish(source, 50);
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    SCOPED_TRACE(i);
    Read read = read_until(receivers[i],
                           [&](const Read& r) { return r.message_ids.size() == sent.size(); });
    EXPECT_TRUE(read.lagged.empty());
    EXPECT_EQ(read.message_ids, sent);
  }
  // The close comes after everything relayed before it.
  publish(source, 1);
  while (std::holds_alternative<broadcast::Empty>(receivers[0].try_recv())) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  fan_out.close();
  for (std::size_t i = 0; i < receivers.size(); ++i) {
    SCOPED_TRACE(i);
    Read read = read_to_close(receivers[i]);
    EXPECT_TRUE(read.closed);
    EXPECT_EQ(read.message_ids.size(), i == 0 ? 0u : 1u);
  }
  // Once closed, a new receiver finds it so at once.
  rpc::UpdateReceiver late = fan_out.subscribe();
  EXPECT_TRUE(std::holds_alternative<broadcast::Closed>(late.try_recv()));
}

// A receiver that leaves more than the channel's capacity unread loses the oldest changes and
// is told how many, as on the source channel; the others lose nothing.
TEST(StreamFanOutTest, AReceiverThatFallsBehindIsToldHowManyItMissed) {
  BlockingPool pool(4);
  logic::FeatureUpdates source(logic::kFeatureUpdatesCapacity);
  // One writer: once the reading receiver has seen the close, every change reached the other.
  rpc::UpdateFanOut fan_out(source.sender(), pool, 1);
  rpc::UpdateReceiver slow = fan_out.subscribe();
  rpc::UpdateReceiver reading = fan_out.subscribe();
  constexpr int kExtra = 5;
  std::vector<std::string> sent;
  // Published in small steps, read as they come: the fan-out itself never falls behind.
  for (int round = 0; round < 4; ++round) {
    std::vector<std::string> batch =
        publish(source, static_cast<int>(logic::kFeatureUpdatesCapacity + kExtra) / 4 + 1);
    sent.insert(sent.end(), batch.begin(), batch.end());
    Read read =
        read_until(reading, [&](const Read& r) { return r.message_ids.size() == batch.size(); });
    ASSERT_EQ(read.message_ids, batch);
  }
  fan_out.close();
  ASSERT_TRUE(read_to_close(reading).closed);

  Read read = read_to_close(slow);
  const std::size_t missed = sent.size() - logic::kFeatureUpdatesCapacity;
  EXPECT_EQ(read.lagged, std::vector<std::uint64_t>{missed});
  EXPECT_EQ(read.message_ids, std::vector<std::string>(
                                  sent.begin() + static_cast<std::ptrdiff_t>(missed), sent.end()));
}

// The notify tells a receiver that waits (its last read found nothing) that something came;
// setting it calls nothing, even with a change waiting, so an owner may set it under its own
// lock.
TEST(StreamFanOutTest, TheNotifyWakesAWaitingReceiver) {
  BlockingPool pool(4);
  logic::FeatureUpdates source(logic::kFeatureUpdatesCapacity);
  rpc::UpdateFanOut fan_out(source.sender(), pool, 2);
  rpc::UpdateReceiver receiver = fan_out.subscribe();
  std::atomic<int> calls{0};
  receiver.set_notify([&] { calls.fetch_add(1); });
  auto wait_for_calls = [&](int expected) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (calls.load() < expected && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return calls.load();
  };
  EXPECT_EQ(calls.load(), 0);
  const std::vector<std::string> first = publish(source, 1);
  EXPECT_EQ(wait_for_calls(1), 1);

  std::atomic<int> replaced_calls{0};
  receiver.set_notify([&] { replaced_calls.fetch_add(1); });
  EXPECT_EQ(replaced_calls.load(), 0);
  Read read = read_until(receiver, [](const Read& r) { return r.message_ids.size() == 1; });
  EXPECT_EQ(read.message_ids, first);
  EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(receiver.try_recv()));
  publish(source, 1);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (replaced_calls.load() == 0 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(replaced_calls.load(), 1);
  EXPECT_EQ(calls.load(), 1);
  fan_out.close();
}

// Holds a shard's writer inside a receiver's notify until opened: what is handed out meanwhile
// waits for that writer.
class WriterGate {
 public:
  // A notify that blocks the first time it is called, until open().
  std::function<void()> notify() {
    return [this] {
      if (entered_.exchange(true)) return;
      std::unique_lock lock(mutex_);
      opened_cv_.wait(lock, [&] { return opened_; });
    };
  }
  bool wait_until_entered() const {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!entered_.load() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return entered_.load();
  }
  void open() {
    {
      std::lock_guard lock(mutex_);
      opened_ = true;
    }
    opened_cv_.notify_all();
  }
  ~WriterGate() { open(); }

 private:
  std::atomic<bool> entered_{false};
  std::mutex mutex_;
  std::condition_variable opened_cv_;
  bool opened_ = false;
};

// Publishes `count` changes in steps that `reader` (on a shard that is not held) reads as they
// come, so the fan-out's own receiver never falls behind the source channel.
std::vector<std::string> publish_read_by(const logic::FeatureUpdates& source,
                                         rpc::UpdateReceiver& reader, int count) {
  std::vector<std::string> sent;
  while (static_cast<int>(sent.size()) < count) {
    const int step = std::min(32, count - static_cast<int>(sent.size()));
    std::vector<std::string> batch = publish(source, step);
    Read read =
        read_until(reader, [&](const Read& r) { return r.message_ids.size() == batch.size(); });
    EXPECT_EQ(read.message_ids, batch);
    EXPECT_TRUE(read.lagged.empty());
    sent.insert(sent.end(), batch.begin(), batch.end());
  }
  return sent;
}

// A receiver gets only what is relayed after it subscribed, also when changes relayed before
// still wait for its shard's writer.
TEST(StreamFanOutTest, AReceiverGetsNothingRelayedBeforeItSubscribed) {
  BlockingPool pool(8);
  logic::FeatureUpdates source(logic::kFeatureUpdatesCapacity);
  rpc::UpdateFanOut fan_out(source.sender(), pool, 2);
  rpc::UpdateReceiver held = fan_out.subscribe();   // shard 0
  rpc::UpdateReceiver other = fan_out.subscribe();  // shard 1
  WriterGate gate;
  held.set_notify(gate.notify());

  publish_read_by(source, other, 1);
  ASSERT_TRUE(gate.wait_until_entered());
  // Handed to both shards at once: shard 0's writer, held, has not written it yet.
  const std::vector<std::string> before = publish_read_by(source, other, 1);
  rpc::UpdateReceiver late = fan_out.subscribe();  // shard 0
  gate.open();
  const std::vector<std::string> after = publish_read_by(source, other, 1);

  Read read = read_until(late, [](const Read& r) { return !r.message_ids.empty(); });
  EXPECT_EQ(read.message_ids, after) << "the change relayed before it subscribed reached it";
  fan_out.close();
  read = read_to_close(late);
  EXPECT_TRUE(read.closed);
  EXPECT_TRUE(read.message_ids.empty());
}

// A shard's writer that falls behind by more than the channel's capacity of changes does not
// queue them without bound: the changes beyond the cap are dropped and that shard's receivers
// are told that they lagged, while the other shards' receivers lose nothing.
TEST(StreamFanOutTest, AWriterThatFallsBehindTellsItsReceiversTheyLagged) {
  BlockingPool pool(8);
  logic::FeatureUpdates source(logic::kFeatureUpdatesCapacity);
  rpc::UpdateFanOut fan_out(source.sender(), pool, 2);
  rpc::UpdateReceiver held = fan_out.subscribe();   // shard 0
  rpc::UpdateReceiver other = fan_out.subscribe();  // shard 1
  rpc::UpdateReceiver eager = fan_out.subscribe();  // shard 0
  WriterGate gate;
  held.set_notify(gate.notify());
  // Reads on the writer itself, as soon as something comes: its own queue never overflows.
  std::mutex eager_mutex;
  Read eager_read;
  bool eager_lagged = false;
  eager.set_notify([&] {
    std::lock_guard lock(eager_mutex);
    for (;;) {
      auto got = eager.try_recv();
      if (auto* update = std::get_if<std::shared_ptr<const rpc::PreparedUpdate>>(&got)) {
        if ((*update)->lagged) {
          eager_lagged = true;
        } else {
          eager_read.message_ids.push_back((*update)->message_id);
        }
      } else if (std::holds_alternative<broadcast::Lagged>(got)) {
        eager_lagged = true;
      } else {
        eager_read.closed = std::holds_alternative<broadcast::Closed>(got);
        return;
      }
    }
  });

  std::vector<std::string> sent = publish_read_by(source, other, 1);
  ASSERT_TRUE(gate.wait_until_entered());
  std::vector<std::string> more =
      publish_read_by(source, other, static_cast<int>(logic::kFeatureUpdatesCapacity) + 5);
  sent.insert(sent.end(), more.begin(), more.end());
  gate.open();
  fan_out.close();
  EXPECT_TRUE(read_to_close(other).closed);
  ASSERT_TRUE(read_to_close(held).closed);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    {
      std::lock_guard lock(eager_mutex);
      if (eager_read.closed || std::chrono::steady_clock::now() > limit) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::lock_guard lock(eager_mutex);
  ASSERT_TRUE(eager_read.closed);
  EXPECT_TRUE(eager_lagged);
  EXPECT_LT(eager_read.message_ids.size(), sent.size());
  EXPECT_EQ(std::find(eager_read.message_ids.begin(), eager_read.message_ids.end(), sent.back()),
            eager_read.message_ids.end())
      << "the last change came after the cap and cannot have reached it";
}

// A change gets one line, written when the last holder lets it go, with the streams that took
// it; a change no stream took gets none.
TEST(StreamFanOutTest, AChangeIsLoggedOnceWithTheStreamsThatTookIt) {
  testing::LogCapture capture;
  cindral::FeatureUpdate update = wire::upsert_update(flag("checkout"));
  {
    auto prepared = rpc::prepare_update(update);
    for (int i = 0; i < 3; ++i) rpc::count_delivery(*prepared);
    auto held_by_another_stream = prepared;
    prepared.reset();
    EXPECT_EQ(capture.records().size(), 0u) << "not while a stream still holds it";
  }
  (void)rpc::prepare_update(wire::upsert_update(flag("nobody")));
  const std::vector<testing::LogRecord> records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, spdlog::level::info);
  EXPECT_EQ(records[0].target, "cindral_backend::grpc");
  EXPECT_EQ(records[0].message, "gRPC: Sending feature update message_id=" + update.message_id() +
                                    " key='checkout' to 3 edge client stream(s)");
}

namespace resync_orders {

// Polls until `count` items came or ten seconds passed.
std::vector<std::shared_ptr<const rpc::PreparedUpdate>> read_items(rpc::UpdateReceiver& receiver,
                                                                   std::size_t count) {
  std::vector<std::shared_ptr<const rpc::PreparedUpdate>> read;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (read.size() < count && std::chrono::steady_clock::now() < limit) {
    auto got = receiver.try_recv();
    if (auto* update = std::get_if<std::shared_ptr<const rpc::PreparedUpdate>>(&got)) {
      read.push_back(*update);
    } else {
      EXPECT_TRUE(std::holds_alternative<broadcast::Empty>(got));
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return read;
}

}  // namespace resync_orders

// Resync orders reach every receiver, whatever its shard, among the changes in the order they
// were relayed, as lagged markers that keep the order's team and time; a plain change is no
// marker, and receivers know when they subscribed.
TEST(StreamFanOutTest, ResyncOrdersReachEveryReceiverAsMarkersWithTheirTeamAndTime) {
  using resync_orders::read_items;
  BlockingPool pool(8);
  logic::FeatureUpdates source(logic::kFeatureUpdatesCapacity);
  logic::StreamResyncs resyncs(logic::kStreamResyncsCapacity);
  rpc::UpdateFanOut fan_out(source.sender(), pool, 2, resyncs.sender());
  const auto before_first = std::chrono::steady_clock::now();
  std::vector<rpc::UpdateReceiver> receivers;
  for (int i = 0; i < 3; ++i) receivers.push_back(fan_out.subscribe());
  EXPECT_GE(receivers.front().subscribed_at(), before_first);
  EXPECT_LE(receivers.front().subscribed_at(), receivers.back().subscribed_at());

  const auto order_time = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  struct Step {
    const char* name;
    std::optional<logic::StreamResync> order;  // else a change
  };
  const std::vector<Step> steps = {
      {"a change", std::nullopt},
      {"an order for one team", logic::StreamResync{"team-1", order_time}},
      {"an order for every stream", logic::StreamResync{std::nullopt, order_time}},
      {"a change after them", std::nullopt},
  };
  // One at a time, each read by every receiver before the next: the two channels are relayed
  // independently, so only that fixes their order.
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    std::string change_id;
    if (step.order) {
      resyncs.send(*step.order);
    } else {
      change_id = publish(source, 1).front();
    }
    for (rpc::UpdateReceiver& receiver : receivers) {
      auto read = read_items(receiver, 1);
      ASSERT_EQ(read.size(), 1u);
      const rpc::PreparedUpdate& got = *read.front();
      if (step.order) {
        EXPECT_TRUE(got.lagged);
        EXPECT_EQ(got.team_id, step.order->team_id);
        EXPECT_EQ(got.subscribed_before, step.order->subscribed_before);
      } else {
        EXPECT_FALSE(got.lagged);
        EXPECT_FALSE(got.subscribed_before);
        EXPECT_EQ(got.message_id, change_id);
      }
    }
  }
  fan_out.close();
}

// Which streams an item ends as lagging streams end: the fan-out's own lagged marker every one,
// whatever its team or age; a resync order only its team's streams (all without a team) that
// subscribed strictly before its time; a change none.
TEST(StreamFanOutTest, LaggedMarkersEndEveryStreamAndResyncOrdersOnlyTheEarlierNamedOnes) {
  const auto t = std::chrono::steady_clock::now();
  const std::chrono::seconds second(1);
  auto marker = [](std::optional<std::string> team,
                   std::optional<std::chrono::steady_clock::time_point> before) {
    auto made = std::make_shared<rpc::PreparedUpdate>();
    made->lagged = true;
    made->team_id = std::move(team);
    made->subscribed_before = before;
    return made;
  };
  const auto plain = marker(std::nullopt, std::nullopt);
  const auto for_team = marker("team-1", t);
  const auto for_every = marker(std::nullopt, t);
  const auto change = rpc::prepare_update(wire::upsert_update(flag("a")));

  struct Case {
    const char* name;
    std::shared_ptr<const rpc::PreparedUpdate> item;
    std::string team;
    std::chrono::steady_clock::time_point subscribed_at;
    bool ends;
  };
  const std::vector<Case> cases = {
      {"plain marker, a stream of long ago", plain, "team-1", t - 3600 * second, true},
      {"plain marker, a stream of just now", plain, "team-2", t + 3600 * second, true},
      {"team order, its team's earlier stream", for_team, "team-1", t - second, true},
      {"team order, its team's stream of the same instant", for_team, "team-1", t, false},
      {"team order, its team's later stream", for_team, "team-1", t + second, false},
      {"team order, another team's earlier stream", for_team, "team-2", t - second, false},
      {"order for every stream, an earlier one", for_every, "team-2", t - second, true},
      {"order for every stream, a later one", for_every, "team-2", t + second, false},
      {"a change of the stream's team", change, "team-1", t - second, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rpc::ends_stream_as_lagged(*c.item, c.team, c.subscribed_at), c.ends);
  }
}

// Orders lost on the resync channel (more were sent than it holds before the fan-out read
// them) each named streams subscribed before it was sent: one order for every stream
// subscribed before the loss was found stands in for them, ahead of the orders still held.
TEST(StreamFanOutTest, LostResyncOrdersBecomeOneOrderForEveryStream) {
  using resync_orders::read_items;
  BlockingPool pool(1);
  logic::FeatureUpdates source(logic::kFeatureUpdatesCapacity);
  logic::StreamResyncs resyncs(logic::kStreamResyncsCapacity);
  rpc::UpdateFanOut fan_out(source.sender(), pool, 1, resyncs.sender());
  rpc::UpdateReceiver receiver = fan_out.subscribe();

  // The pool's one thread is held, so the fan-out reads nothing until every order was sent.
  std::promise<void> release;
  pool.post([held = release.get_future().share()] { held.wait(); });
  const auto order_time = std::chrono::steady_clock::now() - std::chrono::seconds(5);
  const std::size_t sent = logic::kStreamResyncsCapacity + 3;
  for (std::size_t i = 0; i < sent; ++i) {
    resyncs.send(logic::StreamResync{"team-" + std::to_string(i), order_time});
  }
  const auto after_sending = std::chrono::steady_clock::now();
  release.set_value();

  auto read = read_items(receiver, logic::kStreamResyncsCapacity + 1);
  ASSERT_EQ(read.size(), logic::kStreamResyncsCapacity + 1);
  const rpc::PreparedUpdate& stand_in = *read.front();
  EXPECT_TRUE(stand_in.lagged);
  EXPECT_EQ(stand_in.team_id, std::nullopt);
  ASSERT_TRUE(stand_in.subscribed_before);
  EXPECT_GE(*stand_in.subscribed_before, after_sending);
  for (std::size_t i = 1; i < read.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(read[i]->team_id,
              "team-" + std::to_string(sent - logic::kStreamResyncsCapacity + i - 1));
    EXPECT_EQ(read[i]->subscribed_before, order_time);
  }
  fan_out.close();
}

}  // namespace
}  // namespace quorvel::stream_fan_out_test
