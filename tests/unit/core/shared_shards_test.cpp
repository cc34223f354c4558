#include "core/shared_shards.hpp"

#include <gtest/gtest.h>

#include <map>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::shared_shards_test {
namespace {

using Shards = SharedShards<int, int>;

std::map<int, int> entries_of(const Shards& shards) {
  std::map<int, int> entries;
  shards.for_each([&](int key, int value) { entries.emplace(key, value); });
  return entries;
}

TEST(SharedShardsTest, AWriteToACopyOrToItsSourceLeavesTheOtherAsItWas) {
  // Enough keys that every shard holds some: each write below lands on a shard both share.
  Shards source;
  std::map<int, int> expected;
  for (int key = 0; key < 1000; ++key) {
    source.insert_or_assign(key, key);
    expected[key] = key;
  }
  Shards copy(source);
  for (int key = 0; key < 1000; key += 3) {
    *copy.find_to_change(key) = -key;
    copy.erase(key + 1);
    // The source made these shards itself, and shares them now: written in place, the copy
    // would see this.
    source.insert_or_assign(key + 2, 7);
  }
  std::map<int, int> in_copy = expected;
  std::map<int, int> in_source = expected;
  for (int key = 0; key < 1000; key += 3) {
    in_copy[key] = -key;
    in_copy.erase(key + 1);
    in_source[key + 2] = 7;
  }
  EXPECT_EQ(entries_of(copy), in_copy);
  EXPECT_EQ(copy.size(), in_copy.size());
  EXPECT_EQ(entries_of(source), in_source);
  EXPECT_EQ(source.size(), in_source.size());

  // A copy of the copy, written twice to one shard: the second write finds the shard it made.
  Shards second = copy;
  second.insert_or_assign(5000, 1);
  second.insert_or_assign(5000, 2);
  EXPECT_EQ(*second.find(5000), 2);
  EXPECT_FALSE(copy.contains(5000));
  EXPECT_FALSE(second.erase(5001));
  EXPECT_EQ(second.find_to_change(5001), nullptr);
  EXPECT_EQ(second.size(), copy.size() + 1);
}

}  // namespace
}  // namespace quorvel::shared_shards_test
