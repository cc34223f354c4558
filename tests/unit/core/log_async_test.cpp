// Loggers that hand their records to the background writer: configuration still applies, and
// flushing waits until everything handed off is written.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <atomic>
#include <future>
#include <mutex>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/log.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::log::log_async_test {
namespace {

using ::testing::ElementsAre;

class AsyncLogTest : public ::testing::Test {
 protected:
  void TearDown() override {
    flush_all();
    configure({});
  }

  // Every record of the set-up, as "target level message".
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> ring_ = [] {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000);
    sink->set_pattern("%n %l %v");
    return sink;
  }();

  std::vector<std::string> lines() {
    flush_all();
    auto result = ring_->last_formatted();
    for (auto& line : result) {
      if (line.ends_with('\n')) line.pop_back();
    }
    return result;
  }

  // Every target at `level`, into the ring.
  void configure_ring(spdlog::level::level_enum level) {
    LogSetup setup;
    setup.root_level = level;
    setup.root_sinks.push_back(ring_);
    configure(std::move(setup));
  }
};

TEST_F(AsyncLogTest, LevelAndSinksFollowTheConfiguration) {
  LogSetup setup;
  setup.root_level = spdlog::level::warn;
  setup.root_sinks.push_back(ring_);
  setup.rules.push_back({"cindral_backend::middleware", spdlog::level::info, {}, true});
  configure(std::move(setup));

  get_async("cindral_backend::middleware::access_log")->info("kept");
  get_async("cindral_backend::middleware::access_log")->debug("below the rule's level");
  get_async("cindral_backend::other")->info("below the root level");
  get_async("cindral_backend::other")->warn("also kept");
  EXPECT_THAT(lines(), ElementsAre("cindral_backend::middleware::access_log info kept",
                                   "cindral_backend::other warning also kept"));

  // A new set-up reaches loggers handed out before it.
  LogSetup quiet;
  quiet.root_level = spdlog::level::off;
  quiet.root_sinks.push_back(ring_);
  configure(std::move(quiet));
  get_async("cindral_backend::middleware::access_log")->error("dropped");
  EXPECT_EQ(lines().size(), 2u);
}

// The writer keeps its own list of a logger's sinks: a new set-up's sinks take the place of the
// old ones from the next record on, and a sink's own level still applies.
TEST_F(AsyncLogTest, ANewSetUpsSinksTakeTheRecordsOfLoggersHandedOutBefore) {
  configure_ring(spdlog::level::info);
  const auto logger = get_async("cindral_backend::middleware::access_log");
  logger->info("to the first");
  flush_all();

  auto second = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
  second->set_pattern("%v");
  auto picky = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(10);
  picky->set_pattern("%v");
  picky->set_level(spdlog::level::warn);
  LogSetup setup;
  setup.root_level = spdlog::level::info;
  setup.root_sinks = {second, picky};
  configure(std::move(setup));
  logger->info("to the second");
  logger->warn("to both");
  flush_all();

  EXPECT_THAT(lines(), ElementsAre("cindral_backend::middleware::access_log info to the first"));
  EXPECT_THAT(second->last_formatted(), ElementsAre("to the second\n", "to both\n"));
  EXPECT_THAT(picky->last_formatted(), ElementsAre("to both\n"));
}

TEST_F(AsyncLogTest, FlushWaitsForEveryRecordOfEveryThreadInOrder) {
  configure_ring(spdlog::level::info);

  constexpr int kThreads = 4;
  constexpr int kPerThread = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([t] {
        auto logger = get_async("cindral_backend::test");
        for (int i = 0; i < kPerThread; ++i) logger->info("{} {}", t, i);
      });
    }
  }
  const auto written = lines();
  ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kPerThread));
  // Records of one thread keep their order.
  std::vector<int> next(kThreads, 0);
  for (const auto& line : written) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "cindral_backend::test info %d %d", &t, &i), 2) << line;
    ASSERT_EQ(i, next[t]++) << line;
  }
}

// Threads that keep running, as the I/O threads do: a flush still waits for what each of them
// handed off, and a record handed off after another thread's (that thread ended first) is
// written after it.
TEST_F(AsyncLogTest, FlushWritesTheRecordsOfThreadsThatAreStillRunning) {
  configure_ring(spdlog::level::info);

  constexpr int kThreads = 3;
  constexpr int kPerThread = 150;
  std::atomic<int> done{0};
  std::atomic<bool> release{false};
  std::vector<std::jthread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &done, &release] {
      auto logger = get_async("cindral_backend::test");
      for (int i = 0; i < kPerThread; ++i) logger->info("{} {}", t, i);
      ++done;
      while (!release) std::this_thread::yield();
    });
  }
  while (done < kThreads) std::this_thread::yield();
  get_async("cindral_backend::test")->info("last");
  const auto written = lines();
  release = true;

  ASSERT_EQ(written.size(), static_cast<std::size_t>(kThreads * kPerThread + 1));
  EXPECT_EQ(written.back(), "cindral_backend::test info last");
  std::vector<int> next(kThreads, 0);
  for (std::size_t n = 0; n + 1 < written.size(); ++n) {
    int t = -1;
    int i = -1;
    ASSERT_EQ(std::sscanf(written[n].c_str(), "cindral_backend::test info %d %d", &t, &i), 2)
        << written[n];
    ASSERT_EQ(i, next[t]++) << written[n];
  }
}

// A sink that holds the writer at the record "hold" until it is let go, and keeps the messages.
class HoldingSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  std::promise<void> holding;
  std::promise<void> let_go;
  std::vector<std::string> messages;  // read once the writer is drained

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const std::string message(msg.payload.data(), msg.payload.size());
    if (message == "hold") {
      holding.set_value();
      let_go.get_future().wait();
    }
    messages.push_back(message);
  }
  void flush_() override {}
};

// While the writer is held up, a thread's queue keeps its newest records, the oldest giving way
// again and again around the ring: what reaches the sink is an unbroken run that ends with the
// last record.
TEST_F(AsyncLogTest, AQueueFullWhileTheWriterIsHeldUpKeepsItsNewestRecordsInOrder) {
  auto sink = std::make_shared<HoldingSink>();
  LogSetup setup;
  setup.root_level = spdlog::level::info;
  setup.root_sinks.push_back(sink);
  configure(std::move(setup));
  const auto logger = get_async("cindral_backend::test");

  logger->info("hold");
  sink->holding.get_future().wait();
  constexpr int kFlood = 3 * 8192 + 100;  // beyond a few thousand, around the ring more than once
  for (int i = 0; i < kFlood; ++i) logger->info("r{}", i);
  sink->let_go.set_value();
  flush_all();

  ASSERT_GE(sink->messages.size(), 2u);
  EXPECT_EQ(sink->messages.front(), "hold");
  const int first = std::stoi(sink->messages[1].substr(1));
  EXPECT_GT(first, 0) << "nothing was dropped";
  ASSERT_EQ(sink->messages.size(), static_cast<std::size_t>(kFlood - first + 1));
  for (std::size_t n = 1; n < sink->messages.size(); ++n) {
    ASSERT_EQ(sink->messages[n], "r" + std::to_string(first + static_cast<int>(n) - 1));
  }
}

TEST_F(AsyncLogTest, SynchronousAndAsynchronousLoggersOfOneTargetCoexist) {
  testing::LogCapture capture;
  get("cindral_backend::test")->info("direct");
  get_async("cindral_backend::test")->info("handed off");
  EXPECT_EQ(get_async("cindral_backend::test"), get_async("cindral_backend::test"));
  EXPECT_NE(get("cindral_backend::test"), get_async("cindral_backend::test"));
  const auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1].target, "cindral_backend::test");
  EXPECT_EQ(records[1].message, "handed off");
}

}  // namespace
}  // namespace quorvel::log::log_async_test
