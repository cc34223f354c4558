// What the dashboard streams share: one load for every stream that needs the same document at
// once, never an answer from a load that began before the request, the refresh ticks, and the
// count of each reader's open streams.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <future>
#include <stdexcept>
#include <thread>

#include "rest/insight/stream/stream_hub.hpp"
#include "rest/insight/stream/stream_session.hpp"

namespace quorvel::rest::stream::stream_hub_test {
namespace {

using namespace std::chrono_literals;

TEST(DocumentKeys, DifferWhereTheDocumentMayDiffer) {
  StreamQuery base;
  base.stream = "evaluationSummary";
  base.period = "7D";
  const std::string key = document_key(StreamKind::EvaluationSummary, base, false);

  StreamQuery renamed = base;
  renamed.stream = "evaluation-summary";  // another name of the same kind
  EXPECT_EQ(document_key(StreamKind::EvaluationSummary, renamed, false), key);
  // The administrator view matters only to the activity page.
  EXPECT_EQ(document_key(StreamKind::EvaluationSummary, base, true), key);
  EXPECT_NE(document_key(StreamKind::RecentActivities, base, true),
            document_key(StreamKind::RecentActivities, base, false));
  EXPECT_NE(document_key(StreamKind::EvaluationRates, base, false), key);

  // Absent, empty and shifted values are told apart.
  StreamQuery empty_team = base;
  empty_team.teamId = "";
  EXPECT_NE(document_key(StreamKind::EvaluationSummary, empty_team, false), key);
  StreamQuery a = base, b = base;
  a.featureKey = "x";
  a.environmentId = "";
  b.featureKey = "";
  b.environmentId = "x";
  EXPECT_NE(document_key(StreamKind::EvaluationSummary, a, false),
            document_key(StreamKind::EvaluationSummary, b, false));
  StreamQuery one_list = base, two_items = base;
  one_list.activityTypes = std::vector<std::string>{"a,b"};
  two_items.activityTypes = std::vector<std::string>{"a", "b"};
  EXPECT_NE(document_key(StreamKind::RecentActivities, one_list, false),
            document_key(StreamKind::RecentActivities, two_items, false));
}

TEST(RefreshTicks, FirstTickAfterOnePeriodAndMissedOnesInABurst) {
  using Clock = RefreshTicks::Clock;
  const Clock::time_point start{};
  RefreshTicks ticks(start, 30s);
  EXPECT_EQ(ticks.next_due(), start + 30s);
  EXPECT_EQ(ticks.take(start + 29s), 0u);
  EXPECT_EQ(ticks.take(start + 30s), 1u);
  EXPECT_EQ(ticks.next_due(), start + 60s);
  // Busy for a while: every missed period is a tick, and the schedule keeps its phase.
  EXPECT_EQ(ticks.take(start + 151s), 4u);
  EXPECT_EQ(ticks.next_due(), start + 180s);
  EXPECT_EQ(ticks.take(start + 151s), 0u);
}

TEST(RefreshPeriods, OnlyTheTimedKindsHaveOne) {
  const StreamTiming timing;
  EXPECT_EQ(refresh_period(StreamKind::SystemMetrics, timing), 30s);
  EXPECT_EQ(refresh_period(StreamKind::RecentActivities, timing), 45s);
  EXPECT_EQ(refresh_period(StreamKind::FeatureGrowth, timing), 60s);
  for (auto kind : {StreamKind::EvaluationSummary, StreamKind::EvaluationRates,
                    StreamKind::EvaluationsByFeature, StreamKind::EvaluationDashboard,
                    StreamKind::ApprovalRequests}) {
    EXPECT_FALSE(refresh_period(kind, timing).has_value());
  }
}

// Runs an I/O context for the answers.
struct Answers {
  boost::asio::io_context io;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread{[this] { io.run(); }};
  ~Answers() {
    work.reset();
    thread.join();
  }
};

TEST(SharedLoads, StreamsAskingWhileALoadRunsShareTheNextOne) {
  StreamHub hub(StreamHubSettings{.threads = 4});
  Answers answers;
  std::promise<void> release_first;
  auto first_may_end = release_first.get_future().share();
  std::atomic<int> runs{0};
  std::atomic<int> started{0};
  auto loader = [&]() -> LoadOutcome {
    const int run = ++runs;
    ++started;
    if (run == 1) first_may_end.wait();
    return "doc " + std::to_string(run);
  };

  std::promise<std::string> first_answer;
  hub.load("k", loader, answers.io.get_executor(),
           [&](auto outcome) { first_answer.set_value(**outcome); });
  while (started.load() < 1) std::this_thread::sleep_for(1ms);

  // Three more streams ask while the first load runs: none of them may get its answer, which
  // read the store before they asked; they share one load after it.
  std::vector<std::promise<std::string>> later(3);
  for (auto& promise : later) {
    hub.load("k", loader, answers.io.get_executor(),
             [&promise](auto outcome) { promise.set_value(**outcome); });
  }
  // Another key is loaded on its own meanwhile.
  std::promise<std::string> other;
  hub.load(
      "other", [] { return LoadOutcome(std::unexpected(std::string("failed"))); },
      answers.io.get_executor(), [&](auto outcome) { other.set_value(outcome->error()); });
  EXPECT_EQ(other.get_future().get(), "failed");

  release_first.set_value();
  EXPECT_EQ(first_answer.get_future().get(), "doc 1");
  for (auto& promise : later) EXPECT_EQ(promise.get_future().get(), "doc 2");
  EXPECT_EQ(runs.load(), 2);
  EXPECT_EQ(hub.loads_started(), 3u);

  // Once idle, a request starts a load of its own at once.
  std::promise<std::string> again;
  hub.load("k", loader, answers.io.get_executor(),
           [&](auto outcome) { again.set_value(**outcome); });
  EXPECT_EQ(again.get_future().get(), "doc 3");
}

TEST(SharedLoads, ALoaderThatThrowsAnswersAFailureAndTheKeyGoesOn) {
  StreamHub hub(StreamHubSettings{.threads = 2});
  Answers answers;
  // A stream whose load never answered would wait, and hold its connection, for good.
  std::promise<LoadOutcome> failed;
  hub.load(
      "k", []() -> LoadOutcome { throw std::runtime_error("store gone"); },
      answers.io.get_executor(), [&](auto outcome) { failed.set_value(*outcome); });
  const LoadOutcome outcome = failed.get_future().get();
  ASSERT_FALSE(outcome.has_value());
  EXPECT_EQ(outcome.error(), "store gone");

  std::promise<std::string> next;
  hub.load(
      "k", [] { return LoadOutcome("doc"); }, answers.io.get_executor(),
      [&](auto outcome) { next.set_value(**outcome); });
  EXPECT_EQ(next.get_future().get(), "doc");
}

TEST(ReaderSeats, EachReaderHoldsUpToTheLimitAndEveryEndGivesOneBack) {
  StreamHub hub(StreamHubSettings{.threads = 1, .limits = {.streams_per_reader = 2}});
  const Uuid reader = Uuid::v4();
  const Uuid other = Uuid::v4();

  auto first = hub.take_seat(reader);
  auto second = hub.take_seat(reader);
  ASSERT_TRUE(first && second);
  EXPECT_FALSE(hub.take_seat(reader));
  // A refusal takes nothing, and other readers count apart.
  EXPECT_FALSE(hub.take_seat(reader));
  EXPECT_TRUE(hub.take_seat(other));

  // A moved seat is still one seat; given back once.
  std::optional<StreamHub::Seat> moved = std::move(*first);
  first.reset();
  EXPECT_FALSE(hub.take_seat(reader));
  moved.reset();
  auto third = hub.take_seat(reader);
  EXPECT_TRUE(third);
  EXPECT_FALSE(hub.take_seat(reader));

  // Assigning over a seat gives the old one back.
  auto for_other = hub.take_seat(other);
  ASSERT_TRUE(for_other);
  *second = std::move(*for_other);
  EXPECT_TRUE(hub.take_seat(reader));

  // No seat at all when the limit is none.
  StreamHub closed(StreamHubSettings{.threads = 1, .limits = {.streams_per_reader = 0}});
  EXPECT_FALSE(closed.take_seat(reader));
}

TEST(SharedQueries, StreamsOnEqualQueriesHoldOneAndOthersTheirOwn) {
  StreamHub hub(StreamHubSettings{.threads = 1});
  StreamQuery base;
  base.stream = "evaluationSummary";
  base.featureKey = "checkout";

  auto first = hub.share_query(StreamKind::EvaluationSummary, base);
  auto second = hub.share_query(StreamKind::EvaluationSummary, base);
  EXPECT_EQ(first, second);
  EXPECT_EQ(*first, base);

  // Another filter, or only another name of the kind (which the document key leaves out).
  StreamQuery other_flag = base;
  other_flag.featureKey = "search";
  StreamQuery renamed = base;
  renamed.stream = "evaluation-summary";
  for (const StreamQuery& query : {other_flag, renamed}) {
    const auto held = hub.share_query(StreamKind::EvaluationSummary, query);
    EXPECT_NE(held, first);
    EXPECT_EQ(*held, query);
  }
  // The first one is still shared after a query of its key that differed took its place.
  EXPECT_EQ(*hub.share_query(StreamKind::EvaluationSummary, base), base);

  // A query no stream holds any more is let go, and so, in time, is its entry: streams on ever
  // new filters do not make the hub grow.
  const std::weak_ptr<const StreamQuery> gone = first;
  first.reset();
  second.reset();
  EXPECT_TRUE(gone.expired());
  for (int i = 0; i < 1000; ++i) {
    StreamQuery query = base;
    query.featureKey = "flag-" + std::to_string(i);
    EXPECT_EQ(hub.share_query(StreamKind::EvaluationSummary, query)->featureKey, query.featureKey);
  }
  EXPECT_LT(hub.queries_kept(), 200u);
  EXPECT_EQ(*hub.share_query(StreamKind::EvaluationSummary, base), base);
}

}  // namespace
}  // namespace quorvel::rest::stream::stream_hub_test
