/*
 * Runs document loads on a thread pool so that requests with one key share a result, and keeps a
 * count of seats per reader and a table of weakly held queries. A request queues as a waiter in
 * its key's entry; if that key has no running load, one starts, posts its outcome to each waiter's
 * executor, then either starts the next load for waiters gathered meanwhile or erases the entry.
 * One mutex guards the tables and is not held while a loader runs.
 */
#include "rest/insight/stream/stream_hub.hpp"

#include <boost/asio/post.hpp>
#include <utility>

namespace quorvel::rest::stream {
namespace {

// Length-prefixed, so that no two different filter sets write the same key.
void add_field(std::string& key, const std::optional<std::string>& value) {
  if (!value) {
    key += '-';
    return;
  }
  // "ab" is written as 2:ab, an empty text as 0: and an absent one as a bare dash, so empty and
  // absent stay apart.
  key += std::to_string(value->size());
  key += ':';
  key += *value;
}

template <class Int>
void add_number(std::string& key, const std::optional<Int>& value) {
  add_field(key, value ? std::optional<std::string>(std::to_string(*value)) : std::nullopt);
}

void add_list(std::string& key, const std::optional<std::vector<std::string>>& values) {
  if (!values) {
    key += '-';
    return;
  }
  // The count comes first so that the list's end is known: {"a", "bc"} becomes 2[1:a2:bc.
  key += std::to_string(values->size());
  key += '[';
  for (const auto& value : *values) add_field(key, value);
}

}  // namespace

std::string document_key(StreamKind kind, const StreamQuery& query, bool reader_is_admin) {
  std::string key = std::to_string(static_cast<int>(kind));
  // An administrator gets a separate key for recent activities alone; for the other kinds both
  // sorts of reader share one load.
  key += kind == StreamKind::RecentActivities && reader_is_admin ? 'A' : 'R';
  // A filter left out of this sequence would let streams that differ in it receive each other's
  // document.
  add_field(key, query.teamId);
  add_field(key, query.featureKey);
  add_field(key, query.environmentId);
  add_field(key, query.clientId);
  add_field(key, query.period);
  add_number(key, query.intervalMinutes);
  add_field(key, query.fromTime);
  add_field(key, query.toTime);
  add_number(key, query.durationHours);
  add_number(key, query.offset);
  add_number(key, query.limit);
  add_field(key, query.interval);
  add_field(key, query.statuses);
  add_list(key, query.activityTypes);
  add_list(key, query.excludeTypes);
  add_field(key, query.entityType);
  add_field(key, query.entityId);
  add_field(key, query.actorId);
  add_field(key, query.fromDate);
  add_field(key, query.toDate);
  return key;
}

StreamHub::StreamHub(StreamHubSettings settings)
    : settings_(std::move(settings)), pool_(std::max<std::size_t>(settings_.threads, 1)) {}

StreamHub::~StreamHub() = default;

void StreamHub::run(std::function<void()> work) { pool_.post(std::move(work)); }

void StreamHub::load(const std::string& key, std::function<LoadOutcome()> loader,
                     boost::asio::any_io_executor executor, Done done) {
  std::lock_guard lock(mutex_);
  Entry& entry = entries_[key];
  entry.next.push_back(Waiter{std::move(executor), std::move(done)});
  // Every stream of the key brings an equal loader; the next load runs the first one.
  if (!entry.loader) entry.loader = std::move(loader);
  // While a load runs, the waiter just stays queued. If A's load is running when B and C ask, one
  // further load answers both, using B's loader.
  if (!entry.running) start(key, entry);
}

void StreamHub::start(const std::string& key, Entry& entry) {
  entry.running = true;
  ++loads_started_;
  // The job owns its loader and waiters, so requests that arrive during the load collect in the
  // emptied entry for the next one.
  pool_.post([this, key, loader = std::move(entry.loader), waiters = std::move(entry.next)] {
    LoadOutcome outcome;
    try {
      outcome = loader();
    } catch (const std::exception& error) {
      // A thrown standard exception becomes a failed outcome, so the waiters are still answered
      // and the entry does not stay marked as running.
      outcome = std::unexpected(std::string(error.what()));
    }
    auto shared = std::make_shared<const LoadOutcome>(std::move(outcome));
    for (const Waiter& waiter : waiters) {
      // Posting keeps the callbacks off the pool thread; they share one immutable outcome rather
      // than a copy each.
      boost::asio::post(waiter.executor, [done = waiter.done, shared] { done(shared); });
    }
    std::lock_guard lock(mutex_);
    auto found = entries_.find(key);
    if (found == entries_.end()) return;
    found->second.running = false;
    if (found->second.next.empty()) {
      entries_.erase(found);
    } else {
      start(key, found->second);
    }
  });
  // A moved-from function may still test as set, and load() relies on an empty one to accept the
  // next loader.
  entry.loader = nullptr;
  entry.next.clear();
}

std::shared_ptr<const StreamQuery> StreamHub::share_query(StreamKind kind, StreamQuery query) {
  const std::string key = document_key(kind, query, /*reader_is_admin=*/false);
  std::lock_guard lock(mutex_);
  auto& slot = queries_[key];
  // The key leaves out the kind's own spelling: the whole query must match.
  if (auto held = slot.lock(); held && *held == query) return held;
  // Not make_shared: the query's memory goes with its last stream, not with the entry.
  std::shared_ptr<const StreamQuery> made(new StreamQuery(std::move(query)));
  slot = made;
  // The entries of queries no stream holds any more go once they may be half of them.
  if (queries_.size() >= 2 * queries_kept_ + 64) {
    // The query just added survives, since `made` still holds it. The first sweep comes at 64
    // entries; if 40 remain, the next comes at 144, which keeps the cost per added query low.
    std::erase_if(queries_, [](const auto& entry) { return entry.second.expired(); });
    queries_kept_ = queries_.size();
  }
  return made;
}

std::optional<StreamHub::Seat> StreamHub::take_seat(const Uuid& reader) {
  std::lock_guard lock(mutex_);
  auto& held = seats_[reader];
  if (held >= settings_.limits.streams_per_reader) {
    // The lookup above inserts a zero count for a new reader, which is refused here only if the
    // limit is zero; the entry must not linger.
    if (held == 0) seats_.erase(reader);
    return std::nullopt;
  }
  ++held;
  // The temporary seat is left without a hub once moved from, so its destructor returns before it
  // would lock the mutex held here.
  return Seat(this, reader);
}

StreamHub::Seat::Seat(Seat&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)), reader_(other.reader_) {}

StreamHub::Seat& StreamHub::Seat::operator=(Seat&& other) noexcept {
  if (this != &other) {
    // The seat held so far is given back first, or its reader's count would never fall.
    release();
    hub_ = std::exchange(other.hub_, nullptr);
    reader_ = other.reader_;
  }
  return *this;
}

StreamHub::Seat::~Seat() { release(); }

void StreamHub::Seat::release() {
  if (!hub_) return;
  std::lock_guard lock(hub_->mutex_);
  const auto found = hub_->seats_.find(reader_);
  // The reader's entry goes with the last seat, so the table holds just readers with open streams.
  if (found != hub_->seats_.end() && --found->second == 0) hub_->seats_.erase(found);
  hub_ = nullptr;
}

void StreamHub::stop() { pool_.join(); }

std::size_t StreamHub::loads_started() const {
  std::lock_guard lock(mutex_);
  return loads_started_;
}

std::size_t StreamHub::queries_kept() const {
  std::lock_guard lock(mutex_);
  return queries_.size();
}

}  // namespace quorvel::rest::stream
