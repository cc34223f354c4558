/*
 * Exercises two registries that a client id ties together: the streams a client has open, each
 * with an optional key filter, and the keys it looked up on demand. The first test asks one
 * registered stream for verdicts on single keys. The second runs both registries through
 * rpc::unsubscribe_stream, which removes a stream and clears the client's on-demand keys once that
 * removal leaves it with no stream.
 */
#include "grpc/stream_registry.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvel::stream_registry_test {
namespace {

using rpc::FeatureKeyFilter;
using rpc::FeatureKeySet;
using rpc::OnDemandKeys;
using rpc::StreamSubscriptions;
using rpc::SubscriptionVerdict;

TEST(StreamRegistryTest, FilterVerdictsFollowTheRegisteredKeySet) {
  struct Case {
    const char* name;
    FeatureKeyFilter filter;
    std::string key;
    SubscriptionVerdict expected;
  };
  // A missing filter and an empty set are opposites: std::nullopt lets every key through, an empty
  // set none, so neither may be turned into the other.
  const std::vector<Case> cases = {
      {"no filter admits every key", std::nullopt, "any", SubscriptionVerdict::Admitted},
      {"listed key", FeatureKeySet{"a", "b"}, "b", SubscriptionVerdict::Admitted},
      {"unlisted key", FeatureKeySet{"a"}, "b", SubscriptionVerdict::Refused},
      {"keys match as sent", FeatureKeySet{"a"}, "A", SubscriptionVerdict::Refused},
      {"empty set admits nothing", FeatureKeySet{}, "", SubscriptionVerdict::Refused},
      {"a set of the empty text admits only it", FeatureKeySet{""}, "a",
       SubscriptionVerdict::Refused},
  };
  for (const Case& c : cases) {
    // A fresh registry per case holds a single registration, so no earlier case can answer the
    // lookups below.
    StreamSubscriptions streams;
    const Uuid client = Uuid::v4();
    const Uuid stream = Uuid::v4();
    streams.add(client, stream, c.filter);
    EXPECT_EQ(streams.admits(client, stream, c.key), c.expected) << c.name;
    // Client and stream must match as a pair. A miss is NotRegistered rather than Refused, even
    // where the filter is std::nullopt.
    EXPECT_EQ(streams.admits(client, Uuid::v4(), c.key), SubscriptionVerdict::NotRegistered)
        << c.name << ": another stream of the client";
    EXPECT_EQ(streams.admits(Uuid::v4(), stream, c.key), SubscriptionVerdict::NotRegistered)
        << c.name << ": another client";
  }
}

// The client's on-demand keys outlive each of its streams but not the last one; a stream that
// was never registered (or is removed twice) leaves them alone.
TEST(StreamRegistryTest, UnsubscribingTheLastStreamDropsTheClientsOnDemandKeys) {
  StreamSubscriptions streams;
  OnDemandKeys keys;
  const Uuid client = Uuid::v4();
  const Uuid first = Uuid::v4();
  const Uuid second = Uuid::v4();
  streams.add(client, first, std::nullopt);
  streams.add(client, second, FeatureKeySet{"a"});
  keys.add(client, "looked-up");
  // Adding a key twice leaves one entry, so no count of additions has to be undone later.
  keys.add(client, "looked-up");
  EXPECT_EQ(keys.keys_of(client), FeatureKeySet{"looked-up"});

  rpc::unsubscribe_stream(keys, streams, client, first);
  EXPECT_EQ(streams.stream_count(client), 1u);
  EXPECT_FALSE(streams.contains(client, first));
  EXPECT_TRUE(keys.contains(client, "looked-up"));

  rpc::unsubscribe_stream(keys, streams, client, first);  // again: nothing changes
  EXPECT_EQ(streams.stream_count(client), 1u);
  EXPECT_TRUE(keys.contains(client, "looked-up"));

  rpc::unsubscribe_stream(keys, streams, client, second);
  EXPECT_EQ(streams.stream_count(client), 0u);
  EXPECT_FALSE(keys.contains(client, "looked-up"));
  EXPECT_TRUE(keys.keys_of(client).empty());

  // A client that looked keys up but never streamed keeps them.
  const Uuid looker = Uuid::v4();
  keys.add(looker, "k");
  // This client has zero streams before and after the call, so a count of zero is not enough to
  // drop its keys: a stream must really have been removed.
  rpc::unsubscribe_stream(keys, streams, looker, Uuid::v4());
  EXPECT_TRUE(keys.contains(looker, "k"));
}

}  // namespace
}  // namespace quorvel::stream_registry_test
