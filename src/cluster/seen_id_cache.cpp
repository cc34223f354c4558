/*
 * Remembers recent ids in a list ordered by last sighting, with a hash index into it; both change
 * together under one mutex.
 */
#include "cluster/seen_id_cache.hpp"

#include <utility>

namespace quorvel::cluster {

SeenIdCache::SeenIdCache(std::size_t max_entries, std::chrono::steady_clock::duration ttl,
                         SteadyNow steady_now)
    : max_entries_(max_entries), ttl_(ttl), steady_now_(std::move(steady_now)) {}

bool SeenIdCache::check_and_insert(std::string_view id) {
  std::lock_guard lock(mutex_);
  const Instant now = steady_now_();
  // Expiry precedes the lookup, so an id last seen exactly `ttl_` ago counts as new.
  while (!order_.empty() && now - order_.front().at >= ttl_) {
    // The index goes first: its key views the string that pop_front destroys.
    index_.erase(order_.front().id);
    order_.pop_front();
  }
  if (auto found = index_.find(id); found != index_.end()) {
    found->second->at = now;
    order_.splice(order_.end(), order_, found->second);
    return false;
  }
  while (!order_.empty() && order_.size() >= max_entries_) {
    index_.erase(order_.front().id);
    order_.pop_front();
  }
  order_.push_back(Sighting{std::string(id), now});
  auto last = std::prev(order_.end());
  index_.emplace(last->id, last);
  return true;
}

}  // namespace quorvel::cluster
