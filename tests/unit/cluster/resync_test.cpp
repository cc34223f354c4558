// Which update streams a reconnection ends: the teams the change feed named in the window, with
// the time of each team's latest change there, or every stream when the log cannot tell (the
// feed was not live, a note named no team, the window starts before what the log knows); and
// that changes of tables no delivered flag is built from never count.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/resync.hpp"
#include "core/uuid.hpp"
#include "database/delivery/change_feed.hpp"

namespace quorvel::cluster::resync_test {
namespace {

using std::chrono::minutes;
using std::chrono::seconds;
using SteadyTime = std::chrono::steady_clock::time_point;
using db::ChangeNote;
using db::WatchedTable;

// An arbitrary origin, far from the clock's zero, so that ten minutes before it exist.
const SteadyTime kStart = SteadyTime{} + std::chrono::hours(100);

SteadyTime at(std::chrono::steady_clock::duration offset) { return kStart + offset; }

// A feed driven by hand and a log over it, on a clock the test moves.
struct Fixture {
  explicit Fixture(bool live_at_creation = true) {
    if (live_at_creation) feed.set_live(true);
    log.emplace(feed, [this] { return now; });
  }

  void note_at(std::chrono::steady_clock::duration offset, ChangeNote note) {
    now = at(offset);
    feed.dispatch(std::vector<ChangeNote>{note});
  }
  void change_at(std::chrono::steady_clock::duration offset, const Uuid& team,
                 WatchedTable table = WatchedTable::features) {
    note_at(offset, ChangeNote{.table = table, .team_id = team, .row_id = Uuid::v4()});
  }
  std::vector<logic::StreamResync> orders_at(std::chrono::steady_clock::duration offset,
                                             std::chrono::steady_clock::duration window_start) {
    now = at(offset);
    return log->orders_since(at(window_start));
  }

  SteadyTime now = kStart;
  db::ChangeFeed feed;
  std::optional<TeamChangeLog> log;
};

logic::StreamResync team_order(const Uuid& team, std::chrono::steady_clock::duration changed) {
  return {.team_id = team.to_string(), .subscribed_before = at(changed)};
}

logic::StreamResync every_stream(std::chrono::steady_clock::duration now) {
  return {.team_id = std::nullopt, .subscribed_before = at(now)};
}

// Team orders come sorted by the team's text; the tests compare in that order.
std::vector<logic::StreamResync> sorted(std::vector<logic::StreamResync> orders) {
  std::sort(orders.begin(), orders.end(),
            [](const auto& a, const auto& b) { return a.team_id < b.team_id; });
  return orders;
}

TEST(TeamChangeLog, WindowsGetTheTeamsChangedInThemWithTheirLatestChange) {
  Fixture fixture;
  const Uuid a = Uuid::v4();
  const Uuid b = Uuid::v4();
  fixture.change_at(minutes(1), a);
  fixture.change_at(minutes(3), b, WatchedTable::rule_conditions);
  fixture.change_at(minutes(4), a, WatchedTable::context_entries);

  struct Case {
    const char* name;
    std::chrono::steady_clock::duration window_start;
    std::vector<logic::StreamResync> expected;
  };
  const std::vector<Case> cases = {
      {"from the log's creation", seconds(0),
       sorted({team_order(a, minutes(4)), team_order(b, minutes(3))})},
      {"after a's first change", minutes(2),
       sorted({team_order(a, minutes(4)), team_order(b, minutes(3))})},
      {"starting at b's change", minutes(3),
       sorted({team_order(a, minutes(4)), team_order(b, minutes(3))})},
      {"after b's change", minutes(3) + seconds(1), {team_order(a, minutes(4))}},
      {"after every change", minutes(4) + seconds(1), {}},
      {"before the log's creation", -seconds(1), {every_stream(minutes(5))}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(fixture.orders_at(minutes(5), c.window_start), c.expected);
  }
}

TEST(TeamChangeLog, WindowsOlderThanTenMinutesEndEveryStreamAndOldChangesAreForgotten) {
  Fixture fixture;
  const Uuid old_team = Uuid::v4();
  const Uuid recent = Uuid::v4();
  fixture.change_at(minutes(1), old_team);
  fixture.change_at(minutes(12), recent);
  // The first change is more than ten minutes old: a window reaching it cannot be answered
  // from what the log still holds.
  EXPECT_EQ(fixture.orders_at(minutes(12), minutes(1)), std::vector{every_stream(minutes(12))});
  EXPECT_EQ(fixture.orders_at(minutes(12), minutes(2) + seconds(1)),
            std::vector{team_order(recent, minutes(12))});

  // Memory stays bounded: a steady flow of new teams leaves only those of the last minutes.
  for (int minute = 13; minute < 60; ++minute) fixture.change_at(minutes(minute), Uuid::v4());
  EXPECT_LE(fixture.log->teams_remembered(), 12u);
  EXPECT_GE(fixture.log->teams_remembered(), 10u);
}

TEST(TeamChangeLog, ATimeWithoutTheFeedEndsEveryStreamOfTheWindowsReachingIt) {
  Fixture fixture;
  const Uuid team = Uuid::v4();
  fixture.change_at(minutes(1), team);
  fixture.now = at(minutes(2));
  fixture.feed.set_live(false);
  EXPECT_EQ(fixture.orders_at(minutes(3), minutes(2) + seconds(30)),
            std::vector{every_stream(minutes(3))})
      << "still not live";
  fixture.feed.set_live(true);
  // The feed tells of no return: the log counts it as lost until it next looks, here.
  EXPECT_EQ(fixture.orders_at(minutes(5), minutes(4)), std::vector{every_stream(minutes(5))});
  EXPECT_EQ(fixture.orders_at(minutes(6), minutes(1)), std::vector{every_stream(minutes(6))})
      << "a window holding the loss";
  // A window after the log saw the feed live again: only the teams.
  EXPECT_TRUE(fixture.orders_at(minutes(7), minutes(5) + seconds(1)).empty());
  fixture.change_at(minutes(8), team);
  EXPECT_EQ(fixture.orders_at(minutes(9), minutes(7)), std::vector{team_order(team, minutes(8))});

  // A loss whose return a batch of notes shows.
  fixture.now = at(minutes(10));
  fixture.feed.set_live(false);
  fixture.feed.set_live(true);
  fixture.change_at(minutes(11), team);
  EXPECT_EQ(fixture.orders_at(minutes(12), minutes(11) + seconds(1)),
            std::vector<logic::StreamResync>{});
  EXPECT_EQ(fixture.orders_at(minutes(12), minutes(11)), std::vector{every_stream(minutes(12))});
}

TEST(TeamChangeLog, AFeedNotLiveAtCreationEndsEveryStreamUntilSeenLive) {
  Fixture fixture(/*live_at_creation=*/false);
  EXPECT_EQ(fixture.orders_at(minutes(1), seconds(0)), std::vector{every_stream(minutes(1))});
  fixture.feed.set_live(true);
  EXPECT_EQ(fixture.orders_at(minutes(2), minutes(1) + seconds(1)),
            std::vector{every_stream(minutes(2))});
  EXPECT_TRUE(fixture.orders_at(minutes(3), minutes(2) + seconds(1)).empty());
}

TEST(TeamChangeLog, OnlyNotesOfDeliveredFlagsCountAndOneWithoutTeamEndsEveryStream) {
  const Uuid team = Uuid::v4();
  struct Case {
    const char* name;
    ChangeNote note;
    std::vector<logic::StreamResync> expected;  // changed at 1 min, asked at 2 min
  };
  const std::vector<Case> cases = {
      {"a flag",
       {.table = WatchedTable::features, .team_id = team},
       {team_order(team, minutes(1))}},
      {"a stage's criterion",
       {.table = WatchedTable::feature_stage_criteria, .team_id = team},
       {team_order(team, minutes(1))}},
      {"a context",
       {.table = WatchedTable::contexts, .team_id = team},
       {team_order(team, minutes(1))}},
      {"an environment",
       {.table = WatchedTable::environments, .team_id = team},
       {team_order(team, minutes(1))}},
      {"a stage deleted with its flag",
       {.table = WatchedTable::features_pipeline_stages},
       {every_stream(minutes(2))}},
      {"a sign-in", {.table = WatchedTable::users, .row_id = Uuid::v4()}, {}},
      {"a token", {.table = WatchedTable::jwt_tokens, .row_id = Uuid::v4()}, {}},
      {"a signing secret", {.table = WatchedTable::jwt_secrets, .row_id = Uuid::v4()}, {}},
      {"a role", {.table = WatchedTable::roles, .row_id = Uuid::v4()}, {}},
      {"an SDK client", {.table = WatchedTable::clients, .team_id = team}, {}},
      {"a team member", {.table = WatchedTable::user_teams, .team_id = team}, {}},
      {"a user's assignment", {.table = WatchedTable::user_flag_assignments, .team_id = team}, {}},
      {"a governance pipeline stage",
       {.table = WatchedTable::pipeline_stages, .team_id = team},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture fixture;
    fixture.note_at(minutes(1), c.note);
    EXPECT_EQ(fixture.orders_at(minutes(2), seconds(30)), c.expected);
    // A window after the note knows nothing of it.
    EXPECT_TRUE(fixture.orders_at(minutes(2), minutes(1) + seconds(1)).empty());
  }
}

// Set on the thread that plays the feed's listener.
thread_local bool on_feed_thread = false;

// The feed's thread and a question race: a note whose time was read before the question's "now"
// must be in the answer, however the two threads are scheduled between reading the clock and
// recording. Here the feed's thread is held inside its clock read while the question is asked.
TEST(TeamChangeLog, ANoteTimedBeforeAQuestionIsInItsAnswer) {
  db::ChangeFeed feed;
  feed.set_live(true);
  std::mutex mutex;
  std::condition_variable changed;
  bool clock_entered = false;
  bool clock_released = false;
  SteadyTime question_time = at(seconds(0));
  TeamChangeLog log(feed, [&] {
    if (!on_feed_thread) return question_time;
    std::unique_lock lock(mutex);
    clock_entered = true;
    changed.notify_all();
    changed.wait(lock, [&] { return clock_released; });
    return at(minutes(1));
  });
  question_time = at(minutes(2));

  const Uuid team = Uuid::v4();
  std::thread feed_thread([&] {
    on_feed_thread = true;
    feed.dispatch(std::vector<ChangeNote>{{.table = WatchedTable::features, .team_id = team}});
  });
  {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return clock_entered; });
  }
  std::vector<logic::StreamResync> answer;
  std::thread question([&] { answer = log.orders_since(at(seconds(0))); });
  // Time for a question that does not wait for the note's record to answer without it.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  {
    std::lock_guard lock(mutex);
    clock_released = true;
  }
  changed.notify_all();
  feed_thread.join();
  question.join();
  EXPECT_EQ(answer, std::vector{team_order(team, minutes(1))});
}

}  // namespace
}  // namespace quorvel::cluster::resync_test
