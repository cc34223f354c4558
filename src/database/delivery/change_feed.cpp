/*
 * Spreads committed row changes to in-process subscribers and lets caches tell whether what they
 * read is still fit to keep. Notes travel as text, are decoded, and reach the subscribers through
 * `dispatch`, which first moves a generation counter that tickets are compared with. Going live or
 * being lost moves the same counter, so a ticket never outlives a gap in the feed. One recursive
 * mutex guards the subscribers and their change callbacks, while a separate shared lock covers the
 * settle callbacks, which may wait.
 */
#include "database/delivery/change_feed.hpp"

#include <array>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

namespace quorvel::db {

namespace {

// Indexed by the enum's value, so the order must match `WatchedTable` exactly. A swapped pair
// would still compile but would label changes with the wrong table.
constexpr std::array<std::string_view, kWatchedTableCount> kWatchedTableNames = {
    "teams",
    "environments",
    "features",
    "features_pipeline_stages",
    "feature_dependencies",
    "feature_variants",
    "feature_stage_contexts",
    "feature_stage_criteria",
    "rule_groups",
    "rule_conditions",
    "variant_allocations",
    "contexts",
    "context_entries",
    "clients",
    "client_web_origins",
    "users",
    "user_teams",
    "user_roles",
    "roles",
    "jwt_tokens",
    "system_clients",
    "system_client_tokens",
    "user_flag_assignments",
    "pipeline_stages",
    "jwt_secrets",
};

// The bar is written even for an absent id, so every note has four bars and each id keeps its
// position.
void append_id(std::string& out, const std::optional<Uuid>& id) {
  out += '|';
  if (id) out += id->to_string();
}

}  // namespace

std::string_view watched_table_name(WatchedTable table) {
  return kWatchedTableNames.at(static_cast<std::size_t>(table));
}

std::optional<WatchedTable> watched_table_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kWatchedTableNames.size(); ++i) {
    if (kWatchedTableNames[i] == name) return static_cast<WatchedTable>(i);
  }
  return std::nullopt;
}

std::string encode_change_note(const ChangeNote& note) {
  std::string out(watched_table_name(note.table));
  append_id(out, note.team_id);
  append_id(out, note.row_id);
  append_id(out, note.feature_id);
  append_id(out, note.user_id);
  return out;
}

// Wants exactly five fields. "contexts|T|R||" splits into the table, two ids and two empty fields,
// which stay absent; "contexts|T|R" has three and is refused, as are a sixth field, an unknown
// table and an id that does not parse.
std::optional<ChangeNote> decode_change_note(std::string_view payload) {
  std::array<std::string_view, 5> fields;
  std::size_t count = 0;
  while (true) {
    const auto bar = payload.find('|');
    if (count == fields.size()) return std::nullopt;
    fields[count++] = payload.substr(0, bar);
    if (bar == std::string_view::npos) break;
    payload.remove_prefix(bar + 1);
  }
  if (count != fields.size()) return std::nullopt;
  const auto table = watched_table_from_name(fields[0]);
  if (!table) return std::nullopt;
  ChangeNote note{.table = *table};
  std::array<std::optional<Uuid>*, 4> ids = {&note.team_id, &note.row_id, &note.feature_id,
                                             &note.user_id};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (fields[i + 1].empty()) continue;
    auto id = Uuid::parse(fields[i + 1]);
    if (!id) return std::nullopt;
    *ids[i] = *id;
  }
  return note;
}

struct ChangeFeed::State {
  struct Subscriber {
    OnChanges on_changes;
    OnLost on_lost;
    OnSettle on_settle;
  };
  // Held shared while `OnSettle` callbacks run (they may wait, so not under `mutex`, which
  // dispatch needs); an ending subscription with one takes it whole before it goes. Taken
  // before `mutex`.
  std::shared_mutex settling;
  // Dispatch holds this while callbacks run, so an ended subscription never sees another call.
  std::recursive_mutex mutex;
  std::map<std::uint64_t, Subscriber> subscribers;
  // Starts at 1 because a `Subscription` with id 0 holds nothing.
  std::uint64_t next_id = 1;
  std::atomic<bool> live{false};
  std::atomic<Ticket> generation{0};
};

ChangeFeed::Subscription::Subscription(std::weak_ptr<void> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

ChangeFeed::Subscription::Subscription(Subscription&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

ChangeFeed::Subscription& ChangeFeed::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    // Takes over the current subscription and ends it when this block closes, after the new one
    // has moved in.
    Subscription old(std::move(*this));
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

// Without a settle callback the entry goes at once under `mutex`. With one, `mutex` is released
// first, since `settling` must be taken before it; the exclusive lock then waits for running
// `settle` calls. The entry is erased by id, as the iterator found earlier is no longer protected.
// If the feed is already gone, `lock()` gives null and nothing is left to do.
ChangeFeed::Subscription::~Subscription() {
  if (id_ == 0) return;
  if (auto locked = state_.lock()) {
    auto* state = static_cast<ChangeFeed::State*>(locked.get());
    {
      std::lock_guard lock(state->mutex);
      const auto found = state->subscribers.find(id_);
      if (found == state->subscribers.end()) return;
      if (!found->second.on_settle) {
        state->subscribers.erase(found);
        return;
      }
    }
    std::unique_lock settling(state->settling);
    std::lock_guard lock(state->mutex);
    state->subscribers.erase(id_);
  }
}

ChangeFeed::ChangeFeed() : state_(std::make_shared<State>()) {}

ChangeFeed::~ChangeFeed() = default;

ChangeFeed::Subscription ChangeFeed::subscribe(OnChanges on_changes, OnLost on_lost,
                                               OnSettle on_settle) {
  std::lock_guard lock(state_->mutex);
  const auto id = state_->next_id++;
  state_->subscribers.emplace(id, State::Subscriber{std::move(on_changes), std::move(on_lost),
                                                    std::move(on_settle)});
  return Subscription(std::static_pointer_cast<void>(state_), id);
}

bool ChangeFeed::live() const noexcept { return state_->live.load(std::memory_order_acquire); }

ChangeFeed::Ticket ChangeFeed::ticket() const noexcept {
  return state_->generation.load(std::memory_order_acquire);
}

bool ChangeFeed::current(Ticket ticket) const noexcept {
  return live() && state_->generation.load(std::memory_order_acquire) == ticket;
}

void ChangeFeed::dispatch(std::span<const ChangeNote> notes) {
  // An empty batch leaves the generation alone, so it does not make caches throw away fills for
  // nothing.
  if (notes.empty()) return;
  std::lock_guard lock(state_->mutex);
  // Moved on before the callbacks run: a fill that read before this batch can no longer store.
  state_->generation.fetch_add(1, std::memory_order_acq_rel);
  for (auto& [id, subscriber] : state_->subscribers) {
    if (subscriber.on_changes) subscriber.on_changes(notes);
  }
}

void ChangeFeed::settle() {
  std::shared_lock settling(state_->settling);
  // The subscribers stay while `settling` is held: their callbacks run without `mutex`.
  std::vector<const OnSettle*> callbacks;
  {
    std::lock_guard lock(state_->mutex);
    for (const auto& [id, subscriber] : state_->subscribers) {
      if (subscriber.on_settle) callbacks.push_back(&subscriber.on_settle);
    }
  }
  // The pointers stay valid even if someone subscribes meanwhile, because inserting into a
  // `std::map` does not move its other elements.
  for (const OnSettle* callback : callbacks) (*callback)();
}

// The generation moves before `live` changes. Say a cache takes ticket 5 while the feed is down:
// going live makes it 6 first, so whoever sees the feed live also sees that 5 is out of date.
// `OnLost` runs only on the step from live to not live; a repeated `set_live(false)` just moves
// the tickets.
void ChangeFeed::set_live(bool live) {
  std::lock_guard lock(state_->mutex);
  state_->generation.fetch_add(1, std::memory_order_acq_rel);
  const bool was_live = state_->live.exchange(live, std::memory_order_acq_rel);
  if (was_live && !live) {
    for (auto& [id, subscriber] : state_->subscribers) {
      if (subscriber.on_lost) subscriber.on_lost();
    }
  }
}

}  // namespace quorvel::db
