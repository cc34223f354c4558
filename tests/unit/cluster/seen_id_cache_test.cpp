// Recognising repeats of message ids: how long an id is remembered, how a repeat extends that,
// and which ids a full cache lets go.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cluster/seen_id_cache.hpp"

namespace quorvel::cluster::seen_id_cache_test {
namespace {

using std::chrono::seconds;

// A cache on a clock the test moves by hand.
struct ManualCache {
  explicit ManualCache(std::size_t max_entries = SeenIdCache::kMaxEntries)
      : cache(max_entries, SeenIdCache::kTtl, [this] { return now; }) {}

  bool see_at(seconds at, const std::string& id) {
    now = SeenIdCache::Instant{} + at;
    return cache.check_and_insert(id);
  }

  SeenIdCache::Instant now{};
  SeenIdCache cache;
};

TEST(SeenIdCache, RemembersAnIdFor600SecondsAfterItsLastSighting) {
  struct Step {
    int at;
    const char* id;
    bool first_sighting;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"a repeat within the time", {{0, "a", true}, {599, "a", false}}},
      {"a copy 600 s later is new", {{0, "a", true}, {600, "a", true}, {601, "a", false}}},
      {"each repeat keeps it another 600 s",
       {{0, "a", true},
        {500, "a", false},
        {1000, "a", false},
        {1599, "a", false},
        {2199, "a", true}}},
      {"ids expire apart",
       {{0, "a", true},
        {300, "b", true},
        {600, "b", false},
        {600, "a", true},
        {1199, "a", false},
        {1200, "b", true}}},
      {"ids are compared byte for byte",
       {{0, "id", true},
        {1, "ID", true},
        {2, "id ", true},
        {3, "id", false},
        {4, "", true},
        {5, "", false}}},
  };
  for (const auto& c : cases) {
    ManualCache manual;
    for (const auto& step : c.steps) {
      EXPECT_EQ(manual.see_at(seconds(step.at), step.id), step.first_sighting)
          << c.name << ": \"" << step.id << "\" at " << step.at << " s";
    }
  }
}

TEST(SeenIdCache, AFullCacheLetsGoOfTheIdSeenLeastRecently) {
  ManualCache manual(3);
  EXPECT_TRUE(manual.see_at(seconds(0), "a"));
  EXPECT_TRUE(manual.see_at(seconds(1), "b"));
  EXPECT_TRUE(manual.see_at(seconds(2), "c"));
  // A repeat makes "a" the most recent: the next new id pushes out "b".
  EXPECT_FALSE(manual.see_at(seconds(3), "a"));
  EXPECT_TRUE(manual.see_at(seconds(4), "d"));
  EXPECT_FALSE(manual.see_at(seconds(5), "c"));
  EXPECT_FALSE(manual.see_at(seconds(6), "a"));
  EXPECT_FALSE(manual.see_at(seconds(7), "d"));
  // "b" was let go: it counts as new and in turn pushes out "c", now the least recent.
  EXPECT_TRUE(manual.see_at(seconds(8), "b"));
  EXPECT_TRUE(manual.see_at(seconds(9), "c"));
}

TEST(SeenIdCache, HoldsAtMostItsMaximumOfUnexpiredIds) {
  constexpr std::size_t kMax = SeenIdCache::kMaxEntries;
  ManualCache manual;
  for (std::size_t i = 0; i <= kMax; ++i) {
    ASSERT_TRUE(manual.see_at(seconds(1), "id-" + std::to_string(i)));
  }
  // One more than the maximum went in: the oldest id alone was let go.
  EXPECT_FALSE(manual.see_at(seconds(2), "id-1"));
  EXPECT_FALSE(manual.see_at(seconds(2), "id-" + std::to_string(kMax)));
  EXPECT_TRUE(manual.see_at(seconds(2), "id-0"));
}

TEST(SeenIdCache, ExpiredIdsMakeRoomBeforeUnexpiredOnesAreLetGo) {
  ManualCache manual(2);
  EXPECT_TRUE(manual.see_at(seconds(0), "old"));
  EXPECT_TRUE(manual.see_at(seconds(100), "kept"));
  EXPECT_TRUE(manual.see_at(seconds(650), "new"));
  EXPECT_FALSE(manual.see_at(seconds(651), "kept"));
  EXPECT_FALSE(manual.see_at(seconds(652), "new"));
}

TEST(SeenIdCache, OnlyOneOfConcurrentSightingsIsTheFirst) {
  SeenIdCache cache;
  constexpr int kThreads = 8;
  constexpr int kIds = 2000;
  std::vector<int> firsts(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&cache, &firsts, t] {
      for (int i = 0; i < kIds; ++i) {
        firsts[t] += cache.check_and_insert("m-" + std::to_string(i)) ? 1 : 0;
      }
    });
  }
  for (auto& thread : threads) {
    thread.join();
  }
  int total = 0;
  for (int count : firsts) {
    total += count;
  }
  EXPECT_EQ(total, kIds);
}

}  // namespace
}  // namespace quorvel::cluster::seen_id_cache_test
