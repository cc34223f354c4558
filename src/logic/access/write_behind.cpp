#include "logic/access/write_behind.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <span>
#include <utility>

#include "core/error.hpp"
#include "core/inline_attempt.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"
#include "database/identity/system_client.hpp"
#include "database/pool.hpp"

namespace quorvel::logic {
namespace {

struct AttachedWriter {
  const db::Pool* pool;
  std::weak_ptr<WriteBehind> writer;
};

std::mutex& attached_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::vector<AttachedWriter>& attached_writers() {
  static std::vector<AttachedWriter> writers;
  return writers;
}

// Changes whenever a writer is attached or detached; threads keep what write_behind_for found
// until it does.
std::atomic<std::uint64_t>& attached_generation() {
  static std::atomic<std::uint64_t> generation{1};
  return generation;
}

void attach(const db::Pool& pool, const std::shared_ptr<WriteBehind>& writer) {
  std::lock_guard lock(attached_mutex());
  auto& writers = attached_writers();
  std::erase_if(writers, [&](const AttachedWriter& entry) {
    return entry.pool == &pool || entry.writer.expired();
  });
  writers.push_back({&pool, writer});
  attached_generation().fetch_add(1, std::memory_order_release);
}

void detach(const db::Pool& pool, const WriteBehind* writer) {
  std::lock_guard lock(attached_mutex());
  std::erase_if(attached_writers(), [&](const AttachedWriter& entry) {
    if (entry.pool != &pool) return false;
    // The entry of a writer already being destroyed no longer locks: it is ours then.
    const auto held = entry.writer.lock();
    return !held || held.get() == writer;
  });
  attached_generation().fetch_add(1, std::memory_order_release);
}

// A refusal of the data itself (a value too long, a violated constraint): the other records of
// the statement are worth a statement each.
bool refused_by_the_data(const ServiceError& error) {
  if (error.kind() != ErrorKind::DatabaseError) return false;
  const std::string& state = error.database_failure().sqlstate;
  return state.starts_with("22") || state.starts_with("23");
}

}  // namespace

std::shared_ptr<WriteBehind> WriteBehind::start(std::shared_ptr<db::Pool> pool,
                                                WriteBehindSettings settings) {
  settings.batch_rows = std::max<std::size_t>(settings.batch_rows, 1);
  std::shared_ptr<WriteBehind> writer(new WriteBehind(std::move(pool), settings));
  writer->thread_ = std::thread([raw = writer.get()] { raw->run(); });
  attach(*writer->pool_, writer);
  return writer;
}

WriteBehind::WriteBehind(std::shared_ptr<db::Pool> pool, WriteBehindSettings settings)
    : pool_(std::move(pool)), settings_(settings), last_touch_write_(SteadyClock::now()) {}

WriteBehind::~WriteBehind() { stop(); }

void WriteBehind::record(db::NewActivity activity, RecordFailureNote failure, Timestamp at) {
  if (inline_attempt::deferring()) {
    // Handed over only once the attempt has succeeded; an attempt that would then have to write
    // a full queue itself goes to the blocking pool instead.
    if (!has_room_for_activity()) inline_attempt::ensure_may_block();
    inline_attempt::defer([self = shared_from_this(), activity = std::move(activity), failure,
                           at]() mutable { self->record(std::move(activity), failure, at); });
    return;
  }
  Record entry{.timed = {std::move(activity), at}, .failure = failure};
  bool wake = false;
  bool full = false;
  {
    std::unique_lock lock(mutex_);
    if (stopping_) {
      lock.unlock();
      std::vector<Record> alone;
      alone.push_back(std::move(entry));
      write_activities(std::move(alone));
      return;
    }
    if (activities_.empty()) {
      oldest_activity_ = SteadyClock::now();
      wake = true;
    }
    activities_.push_back(std::move(entry));
    activities_waiting_.store(activities_.size(), std::memory_order_relaxed);
    wake = wake || activities_.size() == settings_.batch_rows;
    full = activities_.size() >= settings_.activity_capacity;
  }
  // A thread that must not wait (an attempt found room a moment ago, which others have taken
  // since) leaves the full queue to the writer, which may then pass its capacity by the records
  // such threads are handing over.
  if (full && !inline_attempt::may_block()) {
    wake = true;
    full = false;
  }
  if (wake) wake_.notify_one();
  if (full) write_waiting_activities();
}

bool WriteBehind::StandingUse::note(Timestamp at) noexcept {
  const std::int64_t micros = at.time_since_epoch().count();
  if (micros > last_used.load(std::memory_order_relaxed)) last_used.store(micros);
  return waiting.load();
}

void WriteBehind::hand_over(const std::shared_ptr<StandingUse>& use) {
  // As touch_system_client: noted at once, and only a full queue needs a thread that may block.
  if (inline_attempt::deferring() && !has_room_for_touch()) inline_attempt::ensure_may_block();
  bool wake = false;
  bool full = false;
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      stopped = true;
    } else if (!use->waiting.load()) {
      wake = !touches_wait();
      use->waiting.store(true);
      standing_.push_back(use);
      touches_waiting_.store(std::max(clients_.size(), tokens_.size()) + standing_.size(),
                             std::memory_order_relaxed);
      full = standing_.size() + std::max(clients_.size(), tokens_.size()) >
             settings_.touch_capacity;
    }
  }
  if (stopped) {
    const Timestamp at{std::chrono::microseconds(use->last_used.load())};
    write_touches({{use->client_id, at}}, {{use->token_hash, at}});
    return;
  }
  if (full && !inline_attempt::may_block()) {
    wake = true;
    full = false;
  }
  if (wake) wake_.notify_one();
  if (full) write_waiting_touches();
}

bool WriteBehind::touches_wait() const {
  return !clients_.empty() || !tokens_.empty() || !standing_.empty();
}

void WriteBehind::touch_system_client(const Uuid& client_id, std::string_view token_hash,
                                      Timestamp at) {
  // Noted at once, also inside an attempt that may still be abandoned: its rerun notes the
  // same use again, and a last-used time keeps the latest, so nothing counts twice. Only a full
  // queue, which its noter would write itself, needs a thread that may block.
  if (inline_attempt::deferring() && !has_room_for_touch()) inline_attempt::ensure_may_block();
  bool wake = false;
  bool full = false;
  bool stopped = false;
  {
    std::lock_guard lock(mutex_);
    if (stopping_) {
      stopped = true;
    } else {
      wake = !touches_wait();
      auto [client, client_new] = clients_.try_emplace(client_id, at);
      if (!client_new) client->second = std::max(client->second, at);
      // A token already waiting (the usual case: the same few tokens call again and again) is
      // found by its text, without a copy of it.
      if (auto token = tokens_.find(token_hash); token != tokens_.end()) {
        token->second = std::max(token->second, at);
      } else {
        tokens_.emplace(std::string(token_hash), at);
      }
      touches_waiting_.store(std::max(clients_.size(), tokens_.size()) + standing_.size(),
                             std::memory_order_relaxed);
      full = std::max(clients_.size(), tokens_.size()) + standing_.size() >
             settings_.touch_capacity;
    }
  }
  if (stopped) {
    write_touches({{client_id, at}}, {{std::string(token_hash), at}});
    return;
  }
  if (full && !inline_attempt::may_block()) {
    wake = true;
    full = false;
  }
  if (wake) wake_.notify_one();
  if (full) write_waiting_touches();
}

// Asked on every request answered without blocking: read without the lock, which the requests
// that hand records over contend for enough already. A moment stale at most, which the commit
// allows for (see record()).
bool WriteBehind::has_room_for_activity() const {
  return accepting_.load(std::memory_order_relaxed) &&
         activities_waiting_.load(std::memory_order_relaxed) + 1 < settings_.activity_capacity;
}

bool WriteBehind::has_room_for_touch() const {
  return accepting_.load(std::memory_order_relaxed) &&
         touches_waiting_.load(std::memory_order_relaxed) < settings_.touch_capacity;
}

void WriteBehind::flush() {
  write_waiting_activities();
  write_waiting_touches();
}

void WriteBehind::stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    accepting_.store(false, std::memory_order_relaxed);
  }
  wake_.notify_one();
  if (thread_.joinable()) thread_.join();
  detach(*pool_, this);
  flush();
}

WriteBehind::Waiting WriteBehind::waiting() const {
  std::lock_guard lock(mutex_);
  std::unordered_map<Uuid, bool> clients;
  std::unordered_map<std::string_view, bool> tokens;
  for (const auto& [id, at] : clients_) clients[id] = true;
  for (const auto& [hash, at] : tokens_) tokens[hash] = true;
  for (const auto& use : standing_) {
    clients[use->client_id] = true;
    tokens[use->token_hash] = true;
  }
  return {.activities = activities_.size(), .clients = clients.size(), .tokens = tokens.size()};
}

void WriteBehind::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    const auto at = SteadyClock::now();
    const bool touches_wait = this->touches_wait();
    const auto activities_due = oldest_activity_ + settings_.activity_linger;
    const auto touches_due = last_touch_write_ + settings_.touch_interval;
    const bool write_activities_now =
        !activities_.empty() &&
        (activities_.size() >= settings_.batch_rows || at >= activities_due);
    const bool write_touches_now = touches_wait && at >= touches_due;
    if (!write_activities_now && !write_touches_now) {
      if (activities_.empty() && !touches_wait) {
        wake_.wait(lock);
      } else {
        auto until = SteadyClock::time_point::max();
        if (!activities_.empty()) until = std::min(until, activities_due);
        if (touches_wait) until = std::min(until, touches_due);
        wake_.wait_until(lock, until);
      }
      continue;
    }
    lock.unlock();
    if (write_activities_now) write_waiting_activities();
    if (write_touches_now) write_waiting_touches();
    lock.lock();
  }
}

void WriteBehind::write_waiting_activities() {
  std::lock_guard writing(write_mutex_);
  std::vector<Record> batch;
  {
    std::lock_guard lock(mutex_);
    batch.swap(activities_);
    activities_waiting_.store(0, std::memory_order_relaxed);
  }
  write_activities(std::move(batch));
}

void WriteBehind::write_waiting_touches() {
  std::lock_guard writing(write_mutex_);
  std::unordered_map<Uuid, Timestamp> clients;
  TokenUses tokens;
  std::vector<std::shared_ptr<StandingUse>> standing;
  {
    std::lock_guard lock(mutex_);
    clients.swap(clients_);
    tokens.swap(tokens_);
    standing.swap(standing_);
    touches_waiting_.store(0, std::memory_order_relaxed);
    last_touch_write_ = SteadyClock::now();
  }
  for (const auto& use : standing) {
    // No longer waiting before its time is read: a use noted after the read finds it so and
    // hands it over again (see StandingUse).
    use->waiting.store(false);
    const Timestamp at{std::chrono::microseconds(use->last_used.load())};
    auto [client, client_new] = clients.try_emplace(use->client_id, at);
    if (!client_new) client->second = std::max(client->second, at);
    if (auto token = tokens.find(use->token_hash); token != tokens.end()) {
      token->second = std::max(token->second, at);
    } else {
      tokens.emplace(use->token_hash, at);
    }
  }
  write_touches(clients, tokens);
}

void WriteBehind::write_activities(std::vector<Record> records) const {
  for (std::size_t first = 0; first < records.size(); first += settings_.batch_rows) {
    const std::size_t end = std::min(records.size(), first + settings_.batch_rows);
    std::vector<db::TimedActivity> batch;
    batch.reserve(end - first);
    for (std::size_t i = first; i < end; ++i) batch.push_back(std::move(records[i].timed));

    auto written = db::insert_activity_rows(*pool_, batch);
    // A lost connection is worth one more try on another; a refused record one try of its own.
    if (!written && !refused_by_the_data(written.error())) {
      written = db::insert_activity_rows(*pool_, batch);
    }
    if (written) continue;
    const bool one_by_one = batch.size() > 1 && refused_by_the_data(written.error());
    for (std::size_t i = 0; i < batch.size(); ++i) {
      auto single =
          one_by_one ? db::insert_activity_rows(*pool_, std::span(&batch[i], 1)) : written;
      if (single) continue;
      const RecordFailureNote& note = records[first + i].failure;
      // A lost database fails every record of the batch alike: one line, then the count.
      const std::string failure = single.error().message();
      log::log_limited(*log::get(note.log_target), spdlog::level::err,
                       std::string(note.message) + failure, "{}{}", note.message, failure);
    }
  }
}

void WriteBehind::write_touches(const std::unordered_map<Uuid, Timestamp>& clients,
                                const TokenUses& tokens) const {
  // Bookkeeping: a failure is dropped, as it was when each request wrote its own.
  if (!clients.empty()) {
    std::vector<db::SystemClientUse> uses;
    uses.reserve(clients.size());
    for (const auto& [id, at] : clients) uses.push_back({id, at});
    (void)db::SystemClientRepository(pool_).touch_last_used_many(uses);
  }
  if (!tokens.empty()) {
    std::vector<db::SystemClientTokenUse> uses;
    uses.reserve(tokens.size());
    for (const auto& [hash, at] : tokens) uses.push_back({hash, at});
    (void)db::SystemClientTokenRepository(pool_).touch_last_used_many(uses);
  }
}

std::shared_ptr<WriteBehind> write_behind_for(const db::Pool& pool) {
  // Asked twice on every request: a thread keeps what it found (weakly, so that it keeps no
  // writer alive) instead of taking the process-wide lock each time.
  struct Found {
    const db::Pool* pool = nullptr;
    std::uint64_t generation = 0;
    std::weak_ptr<WriteBehind> writer;
  };
  thread_local Found found;
  const std::uint64_t generation = attached_generation().load(std::memory_order_acquire);
  if (found.pool == &pool && found.generation == generation) return found.writer.lock();
  std::lock_guard lock(attached_mutex());
  found = {.pool = &pool,
           .generation = attached_generation().load(std::memory_order_relaxed),
           .writer = {}};
  for (const auto& entry : attached_writers()) {
    if (entry.pool == &pool) found.writer = entry.writer;
  }
  return found.writer.lock();
}

void note_system_client_use(const std::shared_ptr<db::Pool>& pool, const Uuid& client_id,
                            std::string_view token_hash) {
  note_system_client_use(pool, client_id, token_hash, now());
}

void note_system_client_use(const std::shared_ptr<db::Pool>& pool, const Uuid& client_id,
                            std::string_view token_hash, Timestamp at) {
  // A thread keeps a standing note per client token it serves (a few, by the digest's last
  // character): while the writer that the note went to is still the pool's and the note still
  // waits for it, a use only moves the note's time on, without the writer's lock or even the
  // writer itself.
  struct Standing {
    const db::Pool* pool = nullptr;
    std::uint64_t generation = 0;
    std::shared_ptr<WriteBehind::StandingUse> use;
  };
  thread_local std::array<Standing, 4> standing;
  Standing& mine =
      standing[token_hash.empty() ? 0
                                  : static_cast<unsigned char>(token_hash.back()) % standing.size()];
  const std::uint64_t generation = attached_generation().load(std::memory_order_acquire);
  const bool same = mine.pool == pool.get() && mine.generation == generation && mine.use &&
                    mine.use->client_id == client_id && mine.use->token_hash == token_hash;
  if (same && mine.use->note(at)) return;
  if (auto writer = write_behind_for(*pool)) {
    if (!same) {
      mine = {.pool = pool.get(),
              .generation = generation,
              .use = std::make_shared<WriteBehind::StandingUse>(client_id, token_hash)};
      mine.use->note(at);
    }
    writer->hand_over(mine.use);
    return;
  }
  mine = {};
  (void)db::SystemClientRepository(pool).touch_last_used(client_id);
  (void)db::SystemClientTokenRepository(pool).touch_last_used(token_hash);
}

}  // namespace quorvel::logic
