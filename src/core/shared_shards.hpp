// A hash map that its copies share, shard by shard.
//
// The entries are spread by their hash over a fixed number of shards, each a map of its own
// held through a shared pointer. A copy of the container copies the shard pointers alone; a
// write to a shard that another copy shares copies that one shard first, and later writes to it
// go to the copy in place. So a copy followed by a few writes costs about what the writes touch
// (a few shards of the entries), not the whole map: what an immutable snapshot made from
// another one with a few changes wants.
//
// A shard is only ever written by the one container that made it and only until it is shared:
// copying a container gives up the shards it made, for the copy and the source alike, so that
// neither writes a shard the other reads. Readers of a container that is no longer written may
// read it from any thread, as with any const container.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

namespace quorvel {

template <class Key, class Value, class Hash = std::hash<Key>, class Equal = std::equal_to<Key>>
class SharedShards {
 public:
  using Shard = std::unordered_map<Key, Value, Hash, Equal>;
  static constexpr std::size_t kShards = 64;

  SharedShards() = default;
  SharedShards(const SharedShards& other) : shards_(other.shards_), size_(other.size_) {
    other.made_.store(0, std::memory_order_relaxed);
  }
  SharedShards& operator=(const SharedShards& other) {
    if (this != &other) {
      shards_ = other.shards_;
      size_ = other.size_;
      made_.store(0, std::memory_order_relaxed);
      other.made_.store(0, std::memory_order_relaxed);
    }
    return *this;
  }
  SharedShards(SharedShards&& other) noexcept
      : shards_(std::move(other.shards_)),
        made_(other.made_.exchange(0, std::memory_order_relaxed)),
        size_(std::exchange(other.size_, 0)) {}
  SharedShards& operator=(SharedShards&& other) noexcept {
    if (this != &other) {
      shards_ = std::move(other.shards_);
      made_.store(other.made_.exchange(0, std::memory_order_relaxed), std::memory_order_relaxed);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  ~SharedShards() = default;

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // The entry's value, or nullptr; valid while the container holds the entry unwritten.
  const Value* find(const Key& key) const {
    const auto& shard = shards_[shard_of(key)];
    if (!shard) return nullptr;
    const auto found = shard->find(key);
    return found == shard->end() ? nullptr : &found->second;
  }
  bool contains(const Key& key) const { return find(key) != nullptr; }

  // The entry's value to change in place, or nullptr (a shard is copied only for an entry found).
  Value* find_to_change(const Key& key) {
    const std::size_t index = shard_of(key);
    if (!shards_[index] || !shards_[index]->contains(key)) return nullptr;
    return &writable(index).find(key)->second;
  }

  // The entry's value, made from `args` when the key has none; and whether it was made.
  template <class... Args>
  std::pair<Value*, bool> try_emplace(const Key& key, Args&&... args) {
    auto [place, added] = writable(shard_of(key)).try_emplace(key, std::forward<Args>(args)...);
    if (added) ++size_;
    return {&place->second, added};
  }
  Value& operator[](const Key& key) { return *try_emplace(key).first; }
  void insert_or_assign(const Key& key, Value value) {
    auto [place, added] = try_emplace(key, std::move(value));
    if (!added) *place = std::move(value);
  }

  // Whether the key had an entry, which is gone now.
  bool erase(const Key& key) {
    const std::size_t index = shard_of(key);
    if (!shards_[index] || !shards_[index]->contains(key)) return false;
    writable(index).erase(key);
    --size_;
    return true;
  }

  // Calls fn(key, value) for every entry, shard by shard.
  template <class Fn>
  void for_each(Fn&& fn) const {
    for (const auto& shard : shards_) {
      if (!shard) continue;
      for (const auto& [key, value] : *shard) fn(key, value);
    }
  }

 private:
  static std::size_t shard_of(const Key& key) {
    // The high bits of a multiplicative mix: the shard's own map takes its buckets from the
    // low bits of the same hash.
    const std::uint64_t mixed = static_cast<std::uint64_t>(Hash{}(key)) * 0x9E3779B97F4A7C15ULL;
    return static_cast<std::size_t>(mixed >> 58);
  }
  static_assert(kShards == 64, "shard_of takes the top six bits");

  Shard& writable(std::size_t index) {
    const std::uint64_t bit = std::uint64_t{1} << index;
    if ((made_.load(std::memory_order_relaxed) & bit) == 0) {
      shards_[index] =
          shards_[index] ? std::make_shared<Shard>(*shards_[index]) : std::make_shared<Shard>();
      made_.fetch_or(bit, std::memory_order_relaxed);
    }
    return *shards_[index];
  }

  // Written only while their bit of `made_` is set; read-only for every container otherwise.
  std::array<std::shared_ptr<Shard>, kShards> shards_;
  // The shards this container made and has not shared since: the ones it writes in place.
  // Cleared by a copy from a const source, hence mutable and atomic (copies may run at once).
  mutable std::atomic<std::uint64_t> made_{0};
  std::size_t size_ = 0;
};

}  // namespace quorvel
