#include "logic/delivery/credential_cache.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "core/text.hpp"
#include "crypto/hash.hpp"
#include "logic/identity/jwt_secret.hpp"

namespace quorvel::logic {
namespace {

using db::ChangeNote;
using db::WatchedTable;

constexpr std::size_t kCredentialShardCount = 16;

// Tells the shards of every cache apart for the memos that threads keep of them.
std::uint64_t next_shards_serial() {
  static std::atomic<std::uint64_t> serial{0};
  return serial.fetch_add(1, std::memory_order_relaxed) + 1;
}

// Entries spread over shards, each under a lock of its own, so concurrent readers of different
// entries rarely meet. A value is shared and immutable: readers copy the pointer, not the record.
// A null value is a kept "no such row".
//
// Every change (an entry kept, replaced or dropped) moves a counter on before its lock is let
// go: a reader that finds the counter where it was when it last looked knows that what it found
// then is still what the shards hold, without taking a lock. A drop, a revocation's above all,
// is therefore seen by every lookup that starts after it.
template <class Key, class Value, class Hash>
class CredentialShards {
 public:
  using Ptr = std::shared_ptr<const Value>;

  explicit CredentialShards(std::size_t capacity)
      : per_shard_(std::max<std::size_t>(1, capacity / kCredentialShardCount)) {}

  // What stamp() compares.
  struct Stamp {
    std::uint64_t serial = 0;  // 0: none taken
    std::uint64_t changes = 0;
    bool operator==(const Stamp&) const = default;
  };
  Stamp stamp() const noexcept { return {serial_, changes_.load(std::memory_order_acquire)}; }

  // Nothing when no entry is kept; a null pointer when "no such row" is.
  template <class K>
  std::optional<Ptr> find(const K& key) const {
    const Shard& shard = shard_of(key);
    std::shared_lock lock(shard.mutex);
    const auto found = shard.entries.find(key);
    if (found == shard.entries.end()) return std::nullopt;
    return found->second;
  }

  // Keeps what a read found unless a note arrived (or the feed went down) since `ticket` was
  // taken before that read. Checked under the shard's lock, which the note's erasure takes
  // too: a note either moves the ticket on before this check, or erases after this store.
  void store(const db::ChangeFeed& feed, db::ChangeFeed::Ticket ticket, Key key, Ptr value) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    if (!feed.current(ticket)) return;
    if (shard.entries.size() >= per_shard_ && !shard.entries.contains(key)) shard.entries.clear();
    shard.entries.insert_or_assign(std::move(key), std::move(value));
    changed();
  }

  template <class K>
  void erase(const K& key) {
    Shard& shard = shard_of(key);
    std::unique_lock lock(shard.mutex);
    if (const auto found = shard.entries.find(key); found != shard.entries.end()) {
      shard.entries.erase(found);
      changed();
    }
  }

  // `drop(key, value)`; the value may be null.
  template <class Drop>
  void erase_if(Drop drop) {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      if (std::erase_if(shard.entries,
                        [&](const auto& entry) { return drop(entry.first, entry.second); }) > 0) {
        changed();
      }
    }
  }

  void clear() {
    for (Shard& shard : shards_) {
      std::unique_lock lock(shard.mutex);
      shard.entries.clear();
      changed();
    }
  }

  std::size_t size() const {
    std::size_t total = 0;
    for (const Shard& shard : shards_) {
      std::shared_lock lock(shard.mutex);
      total += shard.entries.size();
    }
    return total;
  }

 private:
  struct Shard {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, Ptr, Hash, std::equal_to<>> entries;
  };

  template <class K>
  Shard& shard_of(const K& key) {
    return shards_[Hash{}(key) % kCredentialShardCount];
  }
  template <class K>
  const Shard& shard_of(const K& key) const {
    return shards_[Hash{}(key) % kCredentialShardCount];
  }

  void changed() noexcept { changes_.fetch_add(1, std::memory_order_acq_rel); }

  std::size_t per_shard_;
  std::array<Shard, kCredentialShardCount> shards_;
  const std::uint64_t serial_ = next_shards_serial();
  std::atomic<std::uint64_t> changes_{0};
};

// The ids a note carries. A note without any cannot be narrowed: whoever reads it drops the
// whole of what the table feeds.
struct NoteIds {
  std::array<Uuid, 4> ids{};
  std::size_t count = 0;

  explicit NoteIds(const ChangeNote& note) {
    for (const auto* id : {&note.row_id, &note.user_id, &note.team_id, &note.feature_id}) {
      if (*id) ids[count++] = **id;
    }
  }
  bool empty() const { return count == 0; }
  bool contains(const Uuid& id) const {
    return std::find(ids.begin(), ids.begin() + count, id) != ids.begin() + count;
  }
};

// Marks of the SDK client caches, from one count for the whole process.
std::uint64_t next_client_mark() {
  static std::atomic<std::uint64_t> count{0};
  return count.fetch_add(1) + 1;
}

std::shared_ptr<db::ChangeFeed> feed_or_idle(std::shared_ptr<db::ChangeFeed> feed) {
  // A feed nobody dispatches never goes live: every answer comes from the database.
  return feed ? std::move(feed) : std::make_shared<db::ChangeFeed>();
}

// Reads whatever the channel holds; `apply` gets each item, `lagged` runs when items were
// missed (their content is unknown, so everything they could name must go).
template <class Item, class Apply, class Lagged>
void drain_channel(typename Broadcast<Item>::Receiver& receiver, Apply apply, Lagged lagged) {
  while (true) {
    auto received = receiver.try_recv();
    if (auto* item = std::get_if<Item>(&received)) {
      apply(*item);
    } else if (std::holds_alternative<broadcast::Lagged>(received)) {
      lagged();
    } else {
      return;
    }
  }
}

// Subscribes a cache's state to its feed: notes go to its on_changes, a lost feed to its
// forget_everything. The callbacks hold the state weakly, so a cache may end before its feed.
template <class State>
db::ChangeFeed::Subscription subscribe_to_feed(const std::shared_ptr<State>& state) {
  std::weak_ptr<State> weak = state;
  return state->feed->subscribe(
      [weak](std::span<const ChangeNote> notes) {
        if (auto held = weak.lock()) held->on_changes(notes);
      },
      [weak] {
        if (auto held = weak.lock()) held->forget_everything();
      });
}

// Hands a cache's state its revocation channel, drained by its drain_revocations.
template <class State, class Receiver>
void follow_revocations(const std::shared_ptr<State>& state, Receiver receiver) {
  {
    std::lock_guard lock(state->revocations_mutex);
    state->revocations.emplace(std::move(receiver));
  }
  std::weak_ptr<State> weak = state;
  // Runs on the announcing thread, before its send returns.
  state->revocations->set_notify([weak] {
    if (auto held = weak.lock()) held->drain_revocations();
  });
}

}  // namespace

// --- SDK clients --------------------------------------------------------------------------

struct SdkClientCache::State {
  State(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::ChangeFeed> feed_in,
        std::size_t capacity)
      : feed(feed_or_idle(std::move(feed_in))),
        clients(std::move(pool)),
        entries(capacity),
        by_key(capacity),
        origins(capacity),
        mark(next_client_mark()) {}

  // After the entries it concerns are dropped: a reader that sees the new mark reads no dropped
  // entry, and one that read a dropped entry holds the old mark.
  void move_mark_on() { mark.store(next_client_mark()); }

  // Drops the entries by key of the clients a note may name (all of them when it names none).
  void forget_keys_of(const NoteIds& ids) {
    if (ids.empty()) {
      by_key.clear();
      return;
    }
    by_key.erase_if([&](const std::string&, const std::shared_ptr<const db::SdkClient>& client) {
      return client && ids.contains(client->id);
    });
  }

  void on_changes(std::span<const ChangeNote> notes) {
    std::vector<Uuid> changed_clients;
    bool dropped = false;
    for (const ChangeNote& note : notes) {
      switch (note.table) {
        // An origin's note names its client as the row.
        case WatchedTable::clients:
        case WatchedTable::client_web_origins: {
          const NoteIds ids(note);
          if (ids.empty()) {
            entries.clear();
          } else {
            entries.erase_if([&](const Uuid& id, const auto&) { return ids.contains(id); });
          }
          forget_keys_of(ids);
          // Which origins some client lists changes with any client or origin row.
          origins.clear();
          // Web origins do not take part in a client's credentials.
          if (note.table == WatchedTable::clients && note.row_id) {
            changed_clients.push_back(*note.row_id);
          }
          dropped = true;
          break;
        }
        default:
          break;
      }
    }
    if (dropped) move_mark_on();
    announce(changed_clients);
  }

  void announce(const std::vector<Uuid>& changed_clients) {
    if (changed_clients.empty()) return;
    std::optional<logic::ClientRevocations::Sender> to;
    {
      std::lock_guard lock(announce_mutex);
      to = announce_to;
    }
    if (!to) return;
    for (const Uuid& id : changed_clients) to->send(logic::ClientRevocation{.client_id = id});
  }

  void forget_everything() {
    entries.clear();
    by_key.clear();
    origins.clear();
    move_mark_on();
  }

  void drain_revocations() {
    std::lock_guard lock(revocations_mutex);
    if (!revocations) return;
    drain_channel<logic::ClientRevocation>(
        *revocations,
        [&](const logic::ClientRevocation& revoked) {
          entries.erase(revoked.client_id);
          by_key.erase_if([&](const std::string&, const auto& client) {
            return client && client->id == revoked.client_id;
          });
          origins.clear();
          move_mark_on();
        },
        [&] { forget_everything(); });
  }

  std::shared_ptr<db::ChangeFeed> feed;
  db::ClientRepository clients;
  CredentialShards<Uuid, db::SdkClient, std::hash<Uuid>> entries;
  // By the digest of the key, as the store keeps it.
  CredentialShards<std::string, db::SdkClient, text::TextHash> by_key;
  // Browser origins, listed by some enabled Web client or not.
  CredentialShards<std::string, bool, text::TextHash> origins;
  std::mutex revocations_mutex;
  std::optional<logic::ClientRevocations::Receiver> revocations;
  std::mutex announce_mutex;
  std::optional<logic::ClientRevocations::Sender> announce_to;
  std::atomic<std::uint64_t> mark;
};

SdkClientCache::SdkClientCache(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::ChangeFeed> feed,
                               std::size_t capacity)
    : state_(std::make_shared<State>(std::move(pool), std::move(feed), capacity)),
      subscription_(subscribe_to_feed(state_)) {}

SdkClientCache::~SdkClientCache() = default;

Result<db::SdkClient> SdkClientCache::get_client(const Uuid& id) const {
  State& state = *state_;
  if (state.feed->live()) {
    if (auto hit = state.entries.find(id); hit && *hit) return **hit;
  }
  const auto ticket = state.feed->ticket();
  auto client = state.clients.get_client(id);
  if (client)
    state.entries.store(*state.feed, ticket, id, std::make_shared<const db::SdkClient>(*client));
  return client;
}

Result<std::optional<db::SdkClient>> SdkClientCache::find_by_key(std::string_view clear_key) const {
  auto client = find_entry_by_key(clear_key);
  if (!client) return std::unexpected(std::move(client.error()));
  if (!*client) return std::optional<db::SdkClient>();
  return std::optional<db::SdkClient>(**client);
}

namespace {

// The SDK keys one thread saw pass lately, one slot each, chosen by the key's last bytes (keys
// are random, so they spread as well as by a full hash, at a fraction of its cost). A key that
// comes to a taken slot takes it over. Only keys that passed are kept, so guessed ones cost no
// memory and push out no one's key; which keys share a slot only decides which are compared,
// in constant time and in full.
class PassedKeys {
 public:
  using Entry = SdkClientCache::PassedKey;

  // What `key` passed as under `mark`; null when it did not.
  const Entry* find(std::string_view key, std::uint64_t mark) {
    Slot& slot = slot_of(key);
    if (slot.mark != mark) {
      // Kept under another mark: nothing it says holds any more.
      if (slot.mark != 0) slot.forget();
      return nullptr;
    }
    if (!crypto::same_secret(slot.key, key)) return nullptr;
    return &slot.passed;
  }

  void keep(std::string_view key, std::shared_ptr<const db::SdkClient> client,
            std::uint64_t mark) {
    Slot& slot = slot_of(key);
    slot.forget();
    slot.key.assign(key);
    slot.passed.id_text = client->id.to_string();
    slot.passed.client = std::move(client);
    slot.mark = mark;
  }

 private:
  struct Slot {
    std::string key;
    Entry passed;
    std::uint64_t mark = 0;  // none: marks start at 1

    void forget() {
      OPENSSL_cleanse(key.data(), key.size());
      key.clear();
      passed.client.reset();
      mark = 0;
    }
    ~Slot() { forget(); }
  };

  static constexpr unsigned kSlotBits = 6;

  Slot& slot_of(std::string_view key) {
    std::uint64_t word = key.size();
    if (key.size() >= sizeof word) {
      std::uint64_t last;
      std::memcpy(&last, key.data() + key.size() - sizeof last, sizeof last);
      word ^= last;
    } else {
      for (const char c : key) word = word << 8 | static_cast<unsigned char>(c);
    }
    return slots_[(word * 0x9E3779B97F4A7C15ULL) >> (64 - kSlotBits)];
  }

  std::array<Slot, std::size_t{1} << kSlotBits> slots_;
};

thread_local PassedKeys passed_keys;

}  // namespace

const SdkClientCache::PassedKey* SdkClientCache::passed_key(std::string_view clear_key,
                                                            std::uint64_t mark) const {
  return passed_keys.find(clear_key, mark);
}

void SdkClientCache::keep_passed_key(std::string_view clear_key,
                                     std::shared_ptr<const db::SdkClient> client,
                                     std::uint64_t mark) const {
  if (client && client->enabled) passed_keys.keep(clear_key, std::move(client), mark);
}

Result<std::shared_ptr<const db::SdkClient>> SdkClientCache::find_entry_by_key(
    std::string_view clear_key) const {
  State& state = *state_;
  // A provider presents the same key on every call, and digesting it costs more than the rest
  // of the lookup: a key that passed lately passes again while the mark is unchanged. The mark
  // is taken before the lookup, so that a change heard of during it is never kept past.
  const std::optional<std::uint64_t> mark = this->mark();
  if (mark) {
    if (const PassedKey* passed = passed_keys.find(clear_key, *mark)) return passed->client;
  }

  std::string digest = crypto::sha256_hex(clear_key);
  if (mark) {
    if (auto hit = state.by_key.find(digest); hit && *hit) {
      keep_passed_key(clear_key, *hit, *mark);
      return std::move(*hit);
    }
  }
  const auto ticket = state.feed->ticket();
  auto client = state.clients.find_client_by_key_hash(digest);
  if (!client) return std::unexpected(std::move(client.error()));
  if (!*client) return nullptr;
  auto entry = std::make_shared<const db::SdkClient>(std::move(**client));
  state.by_key.store(*state.feed, ticket, std::move(digest), entry);
  if (mark) keep_passed_key(clear_key, entry, *mark);
  return entry;
}

Result<bool> SdkClientCache::web_origin_listed(std::string_view origin) const {
  State& state = *state_;
  if (state.feed->live()) {
    if (auto hit = state.origins.find(origin); hit && *hit) return **hit;
  }
  const auto ticket = state.feed->ticket();
  auto listed = state.clients.web_origin_listed(origin);
  if (listed) {
    state.origins.store(*state.feed, ticket, std::string(origin),
                        std::make_shared<const bool>(*listed));
  }
  return listed;
}

void SdkClientCache::follow(logic::ClientRevocations::Receiver revocations) {
  follow_revocations(state_, std::move(revocations));
}

void SdkClientCache::announce_changes(logic::ClientRevocations::Sender announce) {
  std::lock_guard lock(state_->announce_mutex);
  state_->announce_to.emplace(std::move(announce));
}

void SdkClientCache::forget(const Uuid& id) const {
  state_->entries.erase(id);
  state_->by_key.erase_if(
      [&](const std::string&, const auto& client) { return client && client->id == id; });
  state_->move_mark_on();
}

void SdkClientCache::forget_all() const { state_->forget_everything(); }

std::optional<std::uint64_t> SdkClientCache::mark() const {
  // The mark first: a feed lost after this read moves the mark on when it drops the entries,
  // and one regained after it was read gives entries read after it was regained only.
  const std::uint64_t mark = state_->mark.load();
  if (!state_->feed->live()) return std::nullopt;
  return mark;
}

std::size_t SdkClientCache::size() const { return state_->entries.size(); }

// --- Signed-in callers --------------------------------------------------------------------

namespace {

// A signing secret as read; its value is wiped when the entry goes.
struct CachedSecret {
  std::optional<db::JwtSecret> row;  // absent: no secret has that id

  explicit CachedSecret(std::optional<db::JwtSecret> row_in) : row(std::move(row_in)) {}
  CachedSecret(const CachedSecret&) = delete;
  CachedSecret& operator=(const CachedSecret&) = delete;
  ~CachedSecret() {
    if (row && row->secret) OPENSSL_cleanse(row->secret->data(), row->secret->size());
  }
};

struct CachedSession {
  Uuid user_id;
  Uuid token_id;
  db::TokenClaims claims;
  Timestamp expires_at;
};

struct MembershipKey {
  Uuid user_id;
  Uuid team_id;
  bool operator==(const MembershipKey&) const = default;
};

struct MembershipKeyHash {
  std::size_t operator()(const MembershipKey& key) const noexcept {
    const std::hash<Uuid> hash;
    return hash(key.user_id) * 31 + hash(key.team_id);
  }
};

}  // namespace

struct CredentialCache::State {
  State(std::shared_ptr<db::Pool> pool_in, std::shared_ptr<db::ChangeFeed> feed_in,
        std::shared_ptr<const JwtSecretLogic> secrets_in, std::size_t capacity)
      : pool(std::move(pool_in)),
        feed(feed_or_idle(std::move(feed_in))),
        secrets(std::move(secrets_in)),
        system_clients(pool),
        system_client_tokens(pool),
        secret_rows(capacity),
        sessions(capacity),
        tokens(capacity),
        clients(capacity),
        memberships(capacity) {}

  void forget_sessions_of(const NoteIds& ids) {
    if (ids.empty()) {
      sessions.clear();
      return;
    }
    sessions.erase_if([&](const std::string&, const auto& session) {
      return ids.contains(session->user_id) || ids.contains(session->token_id);
    });
  }

  void forget_memberships_of(const NoteIds& ids) {
    if (ids.empty()) {
      memberships.clear();
      return;
    }
    memberships.erase_if([&](const MembershipKey& key, const auto&) {
      return ids.contains(key.user_id) || ids.contains(key.team_id);
    });
  }

  void on_changes(std::span<const ChangeNote> notes) {
    for (const ChangeNote& note : notes) {
      const NoteIds ids(note);
      switch (note.table) {
        case WatchedTable::jwt_tokens:
          forget_sessions_of(ids);
          break;
        case WatchedTable::jwt_secrets:
          if (note.row_id) {
            secret_rows.erase(*note.row_id);
          } else {
            secret_rows.clear();
          }
          break;
        case WatchedTable::users:
        case WatchedTable::user_roles:
          forget_sessions_of(ids);
          break;
        case WatchedTable::roles:
          // A renamed role changes the names of every session that holds it.
          sessions.clear();
          break;
        case WatchedTable::user_teams:
          if (note.user_id && note.team_id) {
            memberships.erase(MembershipKey{*note.user_id, *note.team_id});
          } else {
            forget_memberships_of(ids);
          }
          break;
        case WatchedTable::teams:
          forget_memberships_of(ids);
          break;
        case WatchedTable::system_clients:
          if (ids.empty()) {
            clients.clear();
          } else {
            clients.erase_if([&](const Uuid& id, const auto&) { return ids.contains(id); });
          }
          break;
        case WatchedTable::system_client_tokens:
          if (ids.empty()) {
            tokens.clear();
          } else {
            tokens.erase_if([&](const std::string&, const auto& token) {
              return ids.contains(token->id) || ids.contains(token->system_client_id);
            });
          }
          break;
        default:
          break;
      }
    }
  }

  void forget_everything() {
    secret_rows.clear();
    sessions.clear();
    tokens.clear();
    clients.clear();
    memberships.clear();
  }

  void drain_revocations() {
    std::lock_guard lock(revocations_mutex);
    if (!revocations) return;
    drain_channel<logic::SessionRevocation>(
        *revocations,
        [&](const logic::SessionRevocation& revoked) {
          if (revoked.user_id) {
            const Uuid user = *revoked.user_id;
            sessions.erase_if(
                [&](const std::string&, const auto& session) { return session->user_id == user; });
            memberships.erase_if(
                [&](const MembershipKey& key, const auto&) { return key.user_id == user; });
          } else {
            sessions.clear();
            secret_rows.clear();
          }
        },
        [&] { forget_everything(); });
  }

  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<db::ChangeFeed> feed;
  std::shared_ptr<const JwtSecretLogic> secrets;
  db::SystemClientRepository system_clients;
  db::SystemClientTokenRepository system_client_tokens;

  CredentialShards<Uuid, CachedSecret, std::hash<Uuid>> secret_rows;
  CredentialShards<std::string, CachedSession, text::TextHash> sessions;
  CredentialShards<std::string, db::SystemClientTokenRow, text::TextHash> tokens;
  CredentialShards<Uuid, db::SystemClientRow, std::hash<Uuid>> clients;
  CredentialShards<MembershipKey, bool, MembershipKeyHash> memberships;

  std::mutex revocations_mutex;
  std::optional<logic::SessionRevocations::Receiver> revocations;
};

CredentialCache::CredentialCache(std::shared_ptr<db::Pool> pool,
                                 std::shared_ptr<db::ChangeFeed> feed,
                                 std::shared_ptr<const JwtSecretLogic> secrets,
                                 std::size_t capacity)
    : state_(
          std::make_shared<State>(std::move(pool), std::move(feed), std::move(secrets), capacity)),
      subscription_(subscribe_to_feed(state_)) {}

CredentialCache::~CredentialCache() = default;

Result<std::optional<std::string>> CredentialCache::verification_secret(
    std::optional<Uuid> kid) const {
  State& state = *state_;
  // Tokens without a key id verify under whichever secret is active now; that changes by
  // rotation, which sends no note, so it is always read.
  if (!kid) return state.secrets->get_verification_secret(std::nullopt);

  const auto answer = [&](const CachedSecret& cached) -> std::optional<std::string> {
    if (!cached.row || !state.secrets->verifies_at(*cached.row, now())) return std::nullopt;
    return cached.row->secret;
  };
  if (state.feed->live()) {
    if (auto hit = state.secret_rows.find(*kid); hit && *hit) return answer(**hit);
  }
  const auto ticket = state.feed->ticket();
  auto row = state.secrets->get_verification_row(kid);
  if (!row) return std::unexpected(std::move(row.error()));
  auto cached = std::make_shared<const CachedSecret>(std::move(*row));
  state.secret_rows.store(*state.feed, ticket, *kid, cached);
  return answer(*cached);
}

Result<bool> CredentialCache::verifies_with(std::optional<Uuid> kid,
                                            std::string_view secret) const {
  State& state = *state_;
  if (kid && state.feed->live()) {
    // Asked on every call that presents a token this thread validated before, nearly always of
    // the same key id: the thread keeps the entry it found last, while nothing in the secrets'
    // entries changed since, and reads it without the shard's lock.
    struct Kept {
      decltype(state.secret_rows.stamp()) stamp;
      Uuid kid;
      std::shared_ptr<const CachedSecret> entry;
    };
    thread_local Kept kept;
    const auto stamp = state.secret_rows.stamp();
    if (!(kept.stamp == stamp && kept.kid == *kid && kept.entry)) {
      kept = {};
      if (auto hit = state.secret_rows.find(*kid); hit && *hit) kept = {stamp, *kid, *hit};
    }
    if (kept.entry) {
      const CachedSecret& cached = *kept.entry;
      return cached.row && state.secrets->verifies_at(*cached.row, now()) &&
             cached.row->secret == secret;
    }
  }
  auto current = verification_secret(kid);
  if (!current) return std::unexpected(std::move(current.error()));
  if (!current->has_value()) return false;
  std::string& held = **current;
  const bool same = held == secret;
  OPENSSL_cleanse(held.data(), held.size());
  return same;
}

Result<std::optional<db::TokenClaims>> CredentialCache::live_session(std::string_view token_hash,
                                                                     const Uuid& user_id) const {
  State& state = *state_;
  const auto answer = [&](const CachedSession& session) -> std::optional<db::TokenClaims> {
    // What the query asks of the row, asked again now: the owner and the expiry.
    if (session.user_id != user_id || session.expires_at <= now()) return std::nullopt;
    return session.claims;
  };
  if (state.feed->live()) {
    if (auto hit = state.sessions.find(token_hash); hit && *hit) return answer(**hit);
  }
  const auto ticket = state.feed->ticket();
  auto loaded = db::load_live_session(*state.pool, token_hash, user_id);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!loaded->has_value()) return std::optional<db::TokenClaims>();
  auto session = std::make_shared<const CachedSession>(CachedSession{
      user_id, (*loaded)->token_id, std::move((*loaded)->claims), (*loaded)->expires_at});
  state.sessions.store(*state.feed, ticket, std::string(token_hash), session);
  return answer(*session);
}

Result<std::optional<db::SystemClientTokenRow>> CredentialCache::system_client_token(
    std::string_view token_hash) const {
  auto token = system_client_token_entry(token_hash);
  if (!token) return std::unexpected(std::move(token.error()));
  if (!*token) return std::optional<db::SystemClientTokenRow>();
  return std::optional<db::SystemClientTokenRow>(**token);
}

Result<db::SystemClientRow> CredentialCache::system_client(const Uuid& client_id) const {
  auto client = system_client_entry(client_id);
  if (!client) return std::unexpected(std::move(client.error()));
  return **client;
}

Result<std::shared_ptr<const db::SystemClientTokenRow>> CredentialCache::system_client_token_entry(
    std::string_view token_hash) const {
  State& state = *state_;
  if (state.feed->live()) {
    if (auto hit = state.tokens.find(token_hash); hit && *hit) return std::move(*hit);
  }
  const auto ticket = state.feed->ticket();
  auto token = state.system_client_tokens.get_by_hash(token_hash);
  if (!token) return std::unexpected(std::move(token.error()));
  if (!token->has_value()) return nullptr;
  auto entry = std::make_shared<const db::SystemClientTokenRow>(std::move(**token));
  state.tokens.store(*state.feed, ticket, std::string(token_hash), entry);
  return entry;
}

Result<std::shared_ptr<const db::SystemClientRow>> CredentialCache::system_client_entry(
    const Uuid& client_id) const {
  State& state = *state_;
  if (state.feed->live()) {
    if (auto hit = state.clients.find(client_id)) {
      if (!*hit) return fail(ServiceError::not_found(client_id));
      return std::move(*hit);
    }
  }
  const auto ticket = state.feed->ticket();
  auto client = state.system_clients.get_by_id(client_id);
  if (client) {
    auto entry = std::make_shared<const db::SystemClientRow>(std::move(*client));
    state.clients.store(*state.feed, ticket, client_id, entry);
    return entry;
  }
  if (client.error().kind() == ErrorKind::NotFound) {
    // Most callers are people, whose ids name no system client: that answer is kept too, until
    // a note on the table says otherwise.
    state.clients.store(*state.feed, ticket, client_id, nullptr);
  }
  return std::unexpected(std::move(client.error()));
}

std::optional<CredentialCache::SystemClientStamp> CredentialCache::system_client_stamp() const {
  const State& state = *state_;
  // Read before the feed: a feed lost after it was found live drops everything, which moves the
  // stamps on.
  const auto tokens = state.tokens.stamp();
  const auto clients = state.clients.stamp();
  if (!state.feed->live()) return std::nullopt;
  return SystemClientStamp{tokens.serial, tokens.changes, clients.serial, clients.changes};
}

Result<bool> CredentialCache::is_team_member(const Uuid& user_id, const Uuid& team_id) const {
  State& state = *state_;
  const MembershipKey key{user_id, team_id};
  if (state.feed->live()) {
    if (auto hit = state.memberships.find(key); hit && *hit) return **hit;
  }
  const auto ticket = state.feed->ticket();
  auto member = check_team_membership(*state.pool, user_id, team_id);
  if (member)
    state.memberships.store(*state.feed, ticket, key, std::make_shared<const bool>(*member));
  return member;
}

Result<bool> CredentialCache::is_system_client_of_team(const Uuid& client_id,
                                                       const Uuid& team_id) const {
  auto client = system_client(client_id);
  if (client) return client->team_id == team_id;
  if (client.error().kind() == ErrorKind::NotFound) return false;
  return std::unexpected(std::move(client.error()));
}

Result<bool> CredentialCache::is_system_client(const Uuid& id) const {
  auto client = system_client(id);
  if (client) return true;
  if (client.error().kind() == ErrorKind::NotFound) return false;
  return std::unexpected(std::move(client.error()));
}

void CredentialCache::follow(logic::SessionRevocations::Receiver revocations) {
  follow_revocations(state_, std::move(revocations));
}

void CredentialCache::forget_user(const Uuid& user_id) const {
  const Uuid user = user_id;
  state_->sessions.erase_if(
      [&](const std::string&, const auto& session) { return session->user_id == user; });
  state_->memberships.erase_if(
      [&](const MembershipKey& key, const auto&) { return key.user_id == user; });
}

void CredentialCache::forget_all() const { state_->forget_everything(); }

void CredentialCache::forget_secrets() const { state_->secret_rows.clear(); }

}  // namespace quorvel::logic
