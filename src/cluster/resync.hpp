// What a node may have missed while a cluster link was down, told by its own change feed.
//
// A peer's flag changes reach this node's update streams only over the links; a frame sent while
// a link was down is lost. The database still holds every change, and the change feed still
// names the team of each (every process listens on the database, link or no link). So the node
// remembers, per team, when its feed last named a change of that team's flags; when a link comes
// back, the update streams of the teams changed meanwhile that subscribed before such a change
// are ended, and their clients subscribe again and read the flags afresh.
//
// A stream that subscribed after a change stays: it subscribed to the change broadcast before
// reading its snapshot, and the snapshot is read from the database, never from a cache of the
// feed, while the note reaches this process only once the change is committed and visible. So
// the time the note arrived bounds what such a stream read, whatever the order the feed runs its
// subscribers in. (Were the snapshot ever read through a cache that follows the feed, this log
// would have to hear of each note after that cache had dropped it.)
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "database/delivery/change_feed.hpp"
#include "logic/delivery/channels.hpp"

namespace quorvel::cluster {

// How long the log remembers a team's change. A window reaching further back ends every stream.
inline constexpr std::chrono::steady_clock::duration kTeamChangeRetention =
    std::chrono::minutes(10);

// Whether a change of `table` can change a flag as the update streams deliver it: the flag's
// own rows and everything its delivered form is built from (stages, criteria, rule groups and
// conditions, allocations, variants, dependencies, stage contexts, the contexts and entries that
// conditions are expanded with), and the teams and environments whose deletion removes them.
// Users, roles, tokens, signing secrets, SDK and system clients, governance pipelines and user
// assignments are not part of any delivered flag: counting them would end every stream of the
// node after a reconnection that followed a mere sign-in.
bool changes_streamed_flags(db::WatchedTable table);

class TeamChangeLog {
 public:
  using SteadyNow = std::function<std::chrono::steady_clock::time_point()>;

  // Subscribes to `feed`, which must outlive the log. The log's knowledge starts now: a window
  // reaching before it ends every stream.
  explicit TeamChangeLog(
      db::ChangeFeed& feed, SteadyNow steady_now = [] { return std::chrono::steady_clock::now(); });
  ~TeamChangeLog();
  TeamChangeLog(const TeamChangeLog&) = delete;
  TeamChangeLog& operator=(const TeamChangeLog&) = delete;

  // The streams to end for the time from `window_start` to now: one order per team changed in
  // it, ending that team's streams subscribed before its latest change there (a stream that
  // subscribed before an earlier change of the window subscribed before the latest too, so the
  // latest is all the log keeps); or, when the log cannot tell which teams changed (the feed was
  // not live throughout the window, a note named no team, or the window starts before the log
  // knows of changes), the one order without a team ending every stream subscribed before now.
  // Team orders come in ascending order of the team ids' text.
  std::vector<logic::StreamResync> orders_since(
      std::chrono::steady_clock::time_point window_start) const;

  // How many teams' changes the log holds: those of the retention, and at most a minute more.
  std::size_t teams_remembered() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  db::ChangeFeed::Subscription subscription_;
};

}  // namespace quorvel::cluster
