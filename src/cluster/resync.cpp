#include "cluster/resync.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace quorvel::cluster {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// Forgotten changes are swept out at most this often, so a busy feed does not scan every team
// on every note; the log holds at most the teams changed in the retention and this period.
constexpr std::chrono::steady_clock::duration kSweepPeriod = std::chrono::minutes(1);

}  // namespace

// Every case is named, with no default: a table added to the feed must be judged here.
bool changes_streamed_flags(db::WatchedTable table) {
  using db::WatchedTable;
  switch (table) {
    case WatchedTable::teams:
    case WatchedTable::environments:
    case WatchedTable::features:
    case WatchedTable::features_pipeline_stages:
    case WatchedTable::feature_dependencies:
    case WatchedTable::feature_variants:
    case WatchedTable::feature_stage_contexts:
    case WatchedTable::feature_stage_criteria:
    case WatchedTable::rule_groups:
    case WatchedTable::rule_conditions:
    case WatchedTable::variant_allocations:
    case WatchedTable::contexts:
    case WatchedTable::context_entries:
      return true;
    case WatchedTable::clients:
    case WatchedTable::client_web_origins:
    case WatchedTable::users:
    case WatchedTable::user_teams:
    case WatchedTable::user_roles:
    case WatchedTable::roles:
    case WatchedTable::jwt_tokens:
    case WatchedTable::system_clients:
    case WatchedTable::system_client_tokens:
    case WatchedTable::user_flag_assignments:
    case WatchedTable::pipeline_stages:
    case WatchedTable::jwt_secrets:
      return false;
  }
  return true;  // a value outside the enumeration: assume the worst
}

struct TeamChangeLog::State {
  State(db::ChangeFeed& feed_in, SteadyNow now_in)
      : feed(feed_in), now(std::move(now_in)), created(now()), next_sweep(created + kSweepPeriod) {}

  // The feed tells of a loss but not of its return; the log learns the return at its next look
  // at the feed (a batch of notes, or a question), and counts the feed as not live until then.
  // Under the lock.
  void look_at_feed(SteadyTime at) {
    if (!feed.live()) {
      not_live_at = at;
      lost = true;
    } else if (lost) {
      not_live_at = at;
      lost = false;
    }
  }

  // The clock is read under the lock, here and in every question: a note whose time is before
  // a question's "now" is then always in what that question sees.
  void record(std::span<const db::ChangeNote> notes) {
    std::lock_guard lock(mutex);
    const SteadyTime at = now();
    look_at_feed(at);
    for (const db::ChangeNote& note : notes) {
      if (!changes_streamed_flags(note.table)) continue;
      if (note.team_id) {
        latest_by_team[note.team_id->to_string()] = at;
      } else {
        teamless_at = at;
      }
    }
    if (at >= next_sweep) {
      std::erase_if(latest_by_team,
                    [&](const auto& entry) { return entry.second < at - kTeamChangeRetention; });
      next_sweep = at + kSweepPeriod;
    }
  }

  void lose() {
    std::lock_guard lock(mutex);
    not_live_at = now();
    lost = true;
  }

  db::ChangeFeed& feed;
  const SteadyNow now;
  std::mutex mutex;
  const SteadyTime created;
  // The latest change of each team's flags, by the team's id in text.
  std::map<std::string, SteadyTime> latest_by_team;
  // The latest note of a counted table that named no team.
  std::optional<SteadyTime> teamless_at;
  // The latest time the feed was known not to be live, and whether it still is not.
  std::optional<SteadyTime> not_live_at;
  bool lost = false;
  SteadyTime next_sweep;
};

TeamChangeLog::TeamChangeLog(db::ChangeFeed& feed, SteadyNow steady_now)
    : state_(std::make_shared<State>(feed, std::move(steady_now))) {
  std::weak_ptr<State> weak = state_;
  subscription_ = feed.subscribe(
      [weak](std::span<const db::ChangeNote> notes) {
        if (auto state = weak.lock()) state->record(notes);
      },
      [weak] {
        if (auto state = weak.lock()) state->lose();
      });
  // After subscribing: a loss from now on runs the callback, one before it shows here.
  std::lock_guard lock(state_->mutex);
  state_->look_at_feed(state_->created);
}

TeamChangeLog::~TeamChangeLog() = default;

std::vector<logic::StreamResync> TeamChangeLog::orders_since(SteadyTime window_start) const {
  State& state = *state_;
  std::lock_guard lock(state.mutex);
  const SteadyTime at = state.now();
  state.look_at_feed(at);
  const bool unknown = window_start < state.created || window_start < at - kTeamChangeRetention ||
                       (state.not_live_at && *state.not_live_at >= window_start) ||
                       (state.teamless_at && *state.teamless_at >= window_start);
  if (unknown) return {logic::StreamResync{.team_id = std::nullopt, .subscribed_before = at}};
  std::vector<logic::StreamResync> orders;
  for (const auto& [team, changed] : state.latest_by_team) {
    if (changed < window_start || changed > at) continue;
    orders.push_back(logic::StreamResync{.team_id = team, .subscribed_before = changed});
  }
  return orders;
}

std::size_t TeamChangeLog::teams_remembered() const {
  std::lock_guard lock(state_->mutex);
  return state_->latest_by_team.size();
}

}  // namespace quorvel::cluster
