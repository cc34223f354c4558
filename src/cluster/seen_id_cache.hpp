// The message ids a node has already handled, so that what it floods to its peers and hears
// back from them is handled once. One cache per kind of message, shared by the node's forwarder
// of that kind and all its links.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quorvel::cluster {

class SeenIdCache {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  using SteadyNow = std::function<Instant()>;

  static constexpr std::size_t kMaxEntries = 16384;
  static constexpr std::chrono::seconds kTtl{600};

  explicit SeenIdCache(
      std::size_t max_entries = kMaxEntries, std::chrono::steady_clock::duration ttl = kTtl,
      SteadyNow steady_now = [] { return std::chrono::steady_clock::now(); });

  SeenIdCache(const SeenIdCache&) = delete;
  SeenIdCache& operator=(const SeenIdCache&) = delete;

  // True at the first sighting of `id` within `ttl` (it is now recorded), false for a repeat.
  // A repeat keeps the id for another full `ttl`. When `max_entries` unexpired ids are held, a
  // new one pushes out the id seen least recently.
  bool check_and_insert(std::string_view id);

 private:
  struct Sighting {
    std::string id;
    Instant at;
  };

  std::size_t max_entries_;
  std::chrono::steady_clock::duration ttl_;
  SteadyNow steady_now_;

  // The critical section is a few map and list steps and never waits on anything, so a plain
  // mutex holds a worker thread no longer than an asynchronous one would.
  std::mutex mutex_;
  // Least recently seen first. A repeat moves its id to the back, so the list stays ordered by
  // instant and holds one record per id: expiry and eviction both take from the front.
  std::list<Sighting> order_;
  // Keyed by views of the ids held in `order_`, whose nodes never move in memory.
  std::unordered_map<std::string_view, std::list<Sighting>::iterator> index_;
};

}  // namespace quorvel::cluster
