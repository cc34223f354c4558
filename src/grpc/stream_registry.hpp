// The two registries every update stream of the service shares:
//
// - `StreamSubscriptions`: per SDK client, its open update streams, each with the key filter it
//   subscribed with (absent: every key of the client's team). A stream's update task reads its
//   own filter afresh for every change, so the registry is the filter's one home.
// - `OnDemandKeys`: per SDK client, the flag keys it looked up one by one (GetFeatureByKey).
//   A change of such a key reaches every stream of the client, whatever its filter.
//
// A client's entries live from its first stream's subscription until its last stream is
// unsubscribed (`unsubscribe_stream`), which drops its on-demand keys too.
//
// Both are read for every delivered change by every stream of the server, and written only when
// a stream opens or ends or a key is looked up; each operation holds its lock for one map
// operation and never across a send, so a reader-writer mutex keeps the wait negligible even on
// a reactor thread. The two locks are never held together.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/uuid.hpp"

namespace quorvel::rpc {

// Looks keys up by string_view: every stream examines every change, without copying its key.
struct FeatureKeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept {
    return std::hash<std::string_view>{}(key);
  }
};

// The periods of an update stream's timed work.
struct StreamTimings {
  // The first message (the subscription) must come within this.
  std::chrono::steady_clock::duration first_message_limit = std::chrono::seconds(10);
  std::chrono::steady_clock::duration relay_keepalive_period = std::chrono::seconds(60);
  std::chrono::steady_clock::duration recheck_period = std::chrono::seconds(60);
};

// Texts taken as sent; duplicates collapse. An empty set admits no key at all.
using FeatureKeySet = std::unordered_set<std::string, FeatureKeyHash, std::equal_to<>>;
// Absent: every key of the client's team.
using FeatureKeyFilter = std::optional<FeatureKeySet>;

// What a stream's registered filter says of one key.
enum class SubscriptionVerdict {
  Admitted,
  Refused,
  // The stream is registered no more (unsubscribed): nothing but on-demand keys reaches it.
  NotRegistered,
};

class StreamSubscriptions {
 public:
  // Registers (or replaces) the stream's filter under the client.
  void add(const Uuid& client_id, const Uuid& subscription_id, FeatureKeyFilter filter);

  // Removes the stream. True when that left the client without streams, so its on-demand keys
  // may go too; false when others remain or the client had no entry at all.
  bool remove(const Uuid& client_id, const Uuid& subscription_id);

  SubscriptionVerdict admits(const Uuid& client_id, const Uuid& subscription_id,
                             std::string_view key) const;

  // Streams registered for the client (0 when none).
  std::size_t stream_count(const Uuid& client_id) const;
  bool contains(const Uuid& client_id, const Uuid& subscription_id) const;

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<Uuid, std::unordered_map<Uuid, FeatureKeyFilter>> streams_;
};

class OnDemandKeys {
 public:
  // Adds the key to the client's set, creating the set when the client has none.
  void add(const Uuid& client_id, std::string key);
  bool contains(const Uuid& client_id, std::string_view key) const;
  // A copy of the client's set; empty when it has none.
  FeatureKeySet keys_of(const Uuid& client_id) const;
  void remove_client(const Uuid& client_id);

 private:
  mutable std::shared_mutex mutex_;
  std::unordered_map<Uuid, FeatureKeySet> keys_;
};

// Removes one stream; when it was the client's last, the client's on-demand keys go as well.
// Missing entries are ignored, so running it twice for one stream is harmless.
void unsubscribe_stream(OnDemandKeys& on_demand_keys, StreamSubscriptions& stream_subscriptions,
                        const Uuid& client_id, const Uuid& subscription_id);

}  // namespace quorvel::rpc
