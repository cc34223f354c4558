/*
 * Answers, for each change a stream considers, whether its key should go out: the stream asks the
 * on-demand set first and its own filter only when that set lacks the key. Lookups take a shared
 * lock and changes an exclusive one, on a separate mutex per class. unsubscribe_stream ties the
 * two classes together, using the result of the stream removal to decide whether the client's keys
 * go too.
 */
#include "grpc/stream_registry.hpp"

#include <mutex>
#include <utility>

namespace quorvel::rpc {

void StreamSubscriptions::add(const Uuid& client_id, const Uuid& subscription_id,
                              FeatureKeyFilter filter) {
  std::unique_lock lock(mutex_);
  // operator[] creates the client's map on its first stream. A map is thus never stored empty,
  // which remove relies on.
  streams_[client_id].insert_or_assign(subscription_id, std::move(filter));
}

bool StreamSubscriptions::remove(const Uuid& client_id, const Uuid& subscription_id) {
  std::unique_lock lock(mutex_);
  auto client = streams_.find(client_id);
  if (client == streams_.end()) return false;
  client->second.erase(subscription_id);
  // Dropping the emptied map makes a second removal stop at the lookup above and return false, so
  // true comes once per last stream.
  if (!client->second.empty()) return false;
  streams_.erase(client);
  return true;
}

SubscriptionVerdict StreamSubscriptions::admits(const Uuid& client_id,
                                                const Uuid& subscription_id,
                                                std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto client = streams_.find(client_id);
  if (client == streams_.end()) return SubscriptionVerdict::NotRegistered;
  auto stream = client->second.find(subscription_id);
  if (stream == client->second.end()) return SubscriptionVerdict::NotRegistered;
  const FeatureKeyFilter& filter = stream->second;
  // The optional is tested before the set: with no filter any key passes, while a filter of {a, b}
  // admits a and refuses c.
  if (!filter || filter->contains(key)) return SubscriptionVerdict::Admitted;
  return SubscriptionVerdict::Refused;
}

std::size_t StreamSubscriptions::stream_count(const Uuid& client_id) const {
  std::shared_lock lock(mutex_);
  auto client = streams_.find(client_id);
  return client == streams_.end() ? 0 : client->second.size();
}

bool StreamSubscriptions::contains(const Uuid& client_id, const Uuid& subscription_id) const {
  std::shared_lock lock(mutex_);
  auto client = streams_.find(client_id);
  return client != streams_.end() && client->second.contains(subscription_id);
}

void OnDemandKeys::add(const Uuid& client_id, std::string key) {
  std::unique_lock lock(mutex_);
  keys_[client_id].insert(std::move(key));
}

bool OnDemandKeys::contains(const Uuid& client_id, std::string_view key) const {
  std::shared_lock lock(mutex_);
  auto client = keys_.find(client_id);
  return client != keys_.end() && client->second.contains(key);
}

FeatureKeySet OnDemandKeys::keys_of(const Uuid& client_id) const {
  std::shared_lock lock(mutex_);
  auto client = keys_.find(client_id);
  // The set is copied while the lock is held, so the caller can iterate it freely while other
  // threads add keys.
  return client == keys_.end() ? FeatureKeySet{} : client->second;
}

void OnDemandKeys::remove_client(const Uuid& client_id) {
  std::unique_lock lock(mutex_);
  keys_.erase(client_id);
}

void unsubscribe_stream(OnDemandKeys& on_demand_keys, StreamSubscriptions& stream_subscriptions,
                        const Uuid& client_id, const Uuid& subscription_id) {
  // One lock after the other: the subscription lock is released before the key lock is taken.
  if (stream_subscriptions.remove(client_id, subscription_id)) {
    on_demand_keys.remove_client(client_id);
  }
}

}  // namespace quorvel::rpc
