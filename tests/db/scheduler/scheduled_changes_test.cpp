// The scheduled-change executor over real flags: each action executed with its records and one
// publication, creators no longer entitled and freeze windows blocking with their records,
// changes that cannot be carried out failing with their text while the pass goes on, outcomes
// written only while the change is still executing, passes that go on claiming while changes
// are due, and claims and executions interrupted by a stopped process dealt with.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "db/scheduled_change_fixture.hpp"
#include "support/log_capture.hpp"

namespace quorvel::scheduled_changes_test {
namespace {

using logic::kApproverRoleId;
using logic::kRequesterRoleId;
using logic::kTeamAdminRoleId;

constexpr std::int64_t kClaimLimit = scheduler::kScheduledChangeClaimLimit;

class ScheduledChangesExecutorTest : public testing::ScheduledChangeDatabaseTest {
 protected:
  scheduler::ScheduledChangesPass pass() {
    return scheduler::process_scheduled_changes(executor());
  }

  // The flag keys published since the last call, with repeats.
  std::multiset<std::string> published() {
    std::multiset<std::string> keys;
    for (;;) {
      auto item = receiver_.try_recv();
      if (!std::holds_alternative<cindral::FeatureUpdate>(item)) break;
      keys.insert(std::get<cindral::FeatureUpdate>(item).feature().key());
    }
    return keys;
  }

  // Runs the execution of `change` on a thread of its own while `holder` locks the flag's row,
  // and `meanwhile` once the execution waits for that lock (its archive does); then lets it go.
  std::expected<void, scheduler::ScheduledChangeError> execute_held_at_the_flag(
      const db::ScheduledFeatureChange& change, db::Tx& holder,
      const std::function<void()>& meanwhile) {
    std::expected<void, scheduler::ScheduledChangeError> executed;
    std::thread execution(
        [&] { executed = scheduler::execute_scheduled_change(change, executor()); });
    // Long enough never to run out on a slow machine; only reached when something is broken.
    for (int i = 0; i < 3000 && count("SELECT count(*) FROM pg_stat_activity WHERE "
                                      "wait_event_type = 'Lock' AND datname = current_database()") ==
                                    0;
         ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    meanwhile();
    EXPECT_TRUE(holder.commit());
    execution.join();
    return executed;
  }

  std::string activity(const Uuid& change, std::string_view type) {
    return scalar(
        "SELECT coalesce(string_agg(description || '|' || actor_name, ';'), '-') FROM "
        "activity_log WHERE activity_type = $1 AND metadata->>'scheduled_change_id' = $2",
        type, change.to_string());
  }

  Uuid team_ = add_team("payments");
  Uuid environment_ = add_environment(team_, "production");
  Uuid lead_ = add_member(team_, "lead", {kTeamAdminRoleId});
  Uuid requester_ = add_member(team_, "requester", {kRequesterRoleId});
  logic::FeatureUpdates::Receiver receiver_ = updates_.subscribe();
};

TEST_F(ScheduledChangesExecutorTest, EachActionExecutesWithItsRecordsAndOnePublication) {
  const Uuid off = add_feature(team_, "off");
  run("UPDATE features SET kill_switch_enabled = false, active = false WHERE id = $1", off);
  const Uuid on = add_feature(team_, "on");
  const Uuid staged = add_feature(team_, "staged");
  const Uuid stage = add_stage(staged, environment_, 0);
  const Uuid retired = add_feature(team_, "retired");
  const Uuid archived = add_feature(team_, "archived", "archived");
  run("UPDATE features SET archived_at = '2020-01-01T00:00:00Z' WHERE id = $1", archived);

  const Uuid enable = add_change({.feature = off, .requested_by = lead_});
  const Uuid disable =
      add_change({.feature = on, .action = "DISABLE_FEATURE", .requested_by = lead_});
  const Uuid deploy = add_change({.feature = staged,
                                  .action = "STAGE_CHANGE",
                                  .requested_by = requester_,
                                  .stage = stage,
                                  .environment = environment_,
                                  .requested_status = "DEPLOYMENT_REQUESTED"});
  const Uuid archive =
      add_change({.feature = retired, .action = "ARCHIVE_FEATURE", .requested_by = lead_});
  const Uuid again =
      add_change({.feature = archived, .action = "ARCHIVE_FEATURE", .requested_by = lead_});
  testing::LogCapture logs;

  const auto done = pass();
  EXPECT_EQ(done.processed, 5u);
  EXPECT_EQ(logs.count("Scheduled feature changes processed 5 item(s)"), 1u);
  for (const Uuid& change : {enable, disable, deploy, archive, again}) {
    EXPECT_EQ(state(change), "EXECUTED|Scheduled change executed|-|true|false");
    EXPECT_EQ(activity(change, "scheduled_change_executed"),
              "Scheduled change executed|scheduled-change");
  }
  EXPECT_EQ(published(),
            (std::multiset<std::string>{"archived", "off", "on", "retired", "staged"}));

  EXPECT_EQ(scalar("SELECT kill_switch_enabled::text FROM features WHERE id = $1", off), "true");
  EXPECT_EQ(scalar("SELECT kill_switch_enabled::text FROM features WHERE id = $1", on), "false");
  EXPECT_NE(scalar("SELECT status FROM features_pipeline_stages WHERE id = $1", stage),
            "NOT_DEPLOYED");
  // The archive is a flag change like any other: its version and its activity record.
  EXPECT_EQ(scalar("SELECT lifecycle_stage || '|' || (archived_at IS NOT NULL)::text FROM "
                   "features WHERE id = $1",
                   retired),
            "archived|true");
  EXPECT_EQ(count("SELECT count(*) FROM feature_versions WHERE feature_id = $1", retired), 1);
  EXPECT_EQ(scalar("SELECT actor_name || '|' || actor_id::text FROM activity_log WHERE "
                   "activity_type = 'feature_bulk_updated' AND entity_id = $1",
                   retired.to_string()),
            "scheduled-change|" + lead_.to_string());
  EXPECT_EQ(scalar("SELECT archived_at::text FROM features WHERE id = $1", archived),
            "2020-01-01 00:00:00+00");

  const auto metadata = nlohmann::json::parse(
      scalar("SELECT metadata::text FROM activity_log WHERE activity_type = "
             "'scheduled_change_executed' AND metadata->>'scheduled_change_id' = $1",
             deploy.to_string()));
  EXPECT_EQ(metadata["stage_id"], stage.to_string());
  EXPECT_EQ(metadata["environment_id"], environment_.to_string());
  EXPECT_EQ(metadata["action"], "STAGE_CHANGE");
  EXPECT_EQ(metadata["requested_status"], "DEPLOYMENT_REQUESTED");
  EXPECT_EQ(metadata["status"], "scheduled_change_executed");
  EXPECT_TRUE(metadata["scheduled_at"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(scalar("SELECT actor_id::text FROM activity_log WHERE activity_type = "
                   "'scheduled_change_executed' AND metadata->>'scheduled_change_id' = $1",
                   deploy.to_string()),
            requester_.to_string());

  // Nothing is due any more.
  EXPECT_EQ(pass().processed, 0u);
  EXPECT_TRUE(published().empty());
}

// The change is judged as if its creator made it now; a creator no longer entitled blocks it,
// with its record, and the flag stays as it was.
TEST_F(ScheduledChangesExecutorTest, CreatorsNoLongerEntitledBlockTheChange) {
  const Uuid flag = add_feature(team_, "guarded");
  const Uuid stage = add_stage(flag, environment_, 0);
  const Uuid other_team = add_team("search");
  const Uuid disabled = add_member(team_, "gone", {kTeamAdminRoleId});
  run("UPDATE users SET enabled = false WHERE id = $1", disabled);
  const Uuid admin_without_role = add_member(team_, "root", {kApproverRoleId});
  run("UPDATE users SET is_admin = true WHERE id = $1", admin_without_role);
  const Uuid outsider = add_member(other_team, "outsider", {kRequesterRoleId});
  const auto add_client = [&](const std::string& name, const Uuid& team, bool enabled,
                              std::string_view expiry) {
    const Uuid id = add_user(name);
    run("INSERT INTO system_clients (id, team_id, name, enabled, expires_at) "
        "VALUES ($1, $2, $3, $4, now() + $5::interval)",
        id, team, name, enabled, expiry);
    run("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", id, kRequesterRoleId);
    return id;
  };
  const Uuid expired = add_client("ci-expired", team_, true, "-1 second");
  const Uuid off_client = add_client("ci-off", team_, false, "1 year");
  const Uuid moved = add_client("ci-moved", other_team, true, "1 year");

  const auto stage_change = [&](const Uuid& creator, std::optional<std::string> status) {
    return NewChange{.feature = flag,
                     .action = "STAGE_CHANGE",
                     .requested_by = creator,
                     .stage = stage,
                     .environment = environment_,
                     .requested_status = std::move(status)};
  };
  struct Case {
    const char* name;
    NewChange change;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"no creator", {.feature = flag}, "creator_missing_or_disabled"},
      {"disabled creator",
       {.feature = flag, .requested_by = disabled},
       "creator_missing_or_disabled"},
      {"expired system client", stage_change(expired, "DEPLOYMENT_REQUESTED"),
       "creator_missing_or_disabled"},
      {"disabled system client", stage_change(off_client, "DEPLOYMENT_REQUESTED"),
       "creator_missing_or_disabled"},
      {"system client of another team", stage_change(moved, "DEPLOYMENT_REQUESTED"),
       "creator_missing_or_disabled"},
      {"administrator without the Requester role",
       stage_change(admin_without_role, "DEPLOYMENT_REQUESTED"),
       "Invalid input: Only users with 'Requester' role can request deployments or rollbacks"},
      {"requester asking for a rejection", stage_change(requester_, "ROLLBACK_REJECTED"),
       "Invalid input: Only users with 'Approver' role can approve or reject requests"},
      {"stage change without a status", stage_change(requester_, std::nullopt),
       "requested_status_missing"},
      {"member of another team", stage_change(outsider, "DEPLOYMENT_REQUESTED"),
       "team_membership_required"},
      {"switch by a member without Team Admin",
       {.feature = flag, .requested_by = requester_},
       "team_admin_role_required"},
  };
  std::vector<Uuid> ids;
  for (const auto& c : cases) ids.push_back(add_change(c.change));
  EXPECT_EQ(pass().processed, cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(state(ids[i]), "BLOCKED|-|creator_not_authorized|true|false");
    EXPECT_EQ(activity(ids[i], "scheduled_change_blocked"),
              "creator_not_authorized: " + cases[i].reason + "|scheduled-change");
  }
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type = 'policy_deny' AND "
                  "metadata->>'action' = 'scheduled_stage_change_role' AND metadata->>'reason' = "
                  "'role_not_permitted' AND entity_id = $1",
                  flag.to_string()),
            2);
  EXPECT_EQ(scalar("SELECT status FROM features_pipeline_stages WHERE id = $1", stage),
            "NOT_DEPLOYED");
  EXPECT_TRUE(published().empty());
}

TEST_F(ScheduledChangesExecutorTest, FreezeWindowsBlockAtExecution) {
  const Uuid flag = add_feature(team_, "frozen");
  const Uuid staging = add_environment(team_, "staging");
  run("UPDATE environments SET environment_type = 'Production' WHERE id = $1", environment_);
  add_stage(flag, environment_, 0);
  const Uuid staging_stage = add_stage(flag, staging, 1);
  const auto add_window = [&](const std::string& name, std::string_view start) {
    run("INSERT INTO change_freeze_windows (team_id, name, environment_type, starts_at, ends_at) "
        "VALUES ($1, $2, 'PRODUCTION', now() - $3::interval, now() + interval '1 hour')",
        team_, name, start);
  };
  add_window("Later start", "1 minute");
  add_window("Quarter end", "1 day");

  // Without an environment of its own a change meets the windows of every stage's environment;
  // with one, only that environment's.
  const Uuid everywhere = add_change({.feature = flag, .requested_by = lead_});
  const Uuid staging_only = add_change({.feature = flag,
                                        .action = "STAGE_CHANGE",
                                        .requested_by = requester_,
                                        .stage = staging_stage,
                                        .environment = staging,
                                        .requested_status = "DEPLOYMENT_REQUESTED"});
  EXPECT_EQ(pass().processed, 2u);
  EXPECT_EQ(state(everywhere),
            "BLOCKED|-|Blocked by active freeze window 'Quarter end'|true|false");
  EXPECT_EQ(activity(everywhere, "scheduled_change_blocked"),
            "Blocked by active freeze window 'Quarter end'|scheduled-change");
  EXPECT_EQ(state(staging_only), "EXECUTED|Scheduled change executed|-|true|false");
  EXPECT_EQ(scalar("SELECT kill_switch_enabled::text FROM features WHERE id = $1", flag), "true");
}

// A change that cannot be carried out fails with its text and no outcome record; the pass goes
// on with the next change.
TEST_F(ScheduledChangesExecutorTest, ChangesThatCannotBeCarriedOutFailAndThePassGoesOn) {
  const Uuid flag = add_feature(team_, "broken");
  const Uuid stage = add_stage(flag, environment_, 0);
  const Uuid no_stage = add_change({.feature = flag,
                                    .action = "STAGE_CHANGE",
                                    .requested_by = requester_,
                                    .requested_status = "DEPLOYED",
                                    .due = "-2 minutes"});
  // A rollback of a stage that was never deployed is refused by the stage-change procedure.
  const Uuid refused = add_change({.feature = flag,
                                   .action = "STAGE_CHANGE",
                                   .requested_by = requester_,
                                   .stage = stage,
                                   .environment = environment_,
                                   .requested_status = "ROLLBACKED",
                                   .due = "-90 seconds"});
  const Uuid fine =
      add_change({.feature = flag, .action = "DISABLE_FEATURE", .requested_by = lead_});
  testing::LogCapture logs;

  EXPECT_EQ(pass().processed, 3u);
  EXPECT_EQ(state(no_stage), "FAILED|-|invalid scheduled change: stage_id missing|true|false");
  EXPECT_EQ(logs.count(fmt::format("Scheduled feature change {} failed: invalid scheduled "
                                   "change: stage_id missing",
                                   no_stage.to_string())),
            1u);
  EXPECT_TRUE(scalar("SELECT failure_message FROM scheduled_feature_changes WHERE id = $1", refused)
                  .starts_with("feature operation failed: Invalid input: "));
  for (const Uuid& change : {no_stage, refused}) {
    EXPECT_EQ(activity(change, "scheduled_change_executed"), "-");
    EXPECT_EQ(activity(change, "scheduled_change_blocked"), "-");
  }
  EXPECT_EQ(state(fine), "EXECUTED|Scheduled change executed|-|true|false");
}

// The outcome and its record land together, and only while the change is still executing:
// one marked failed while its archive waits for the flag keeps that status, and the archive is
// undone with it.
TEST_F(ScheduledChangesExecutorTest, OutcomeIsRecordedOnlyWhileTheChangeExecutes) {
  const Uuid flag = add_feature(team_, "late");
  const Uuid archive = add_change(
      {.feature = flag, .action = "ARCHIVE_FEATURE", .requested_by = lead_, .status = "EXECUTING"});
  auto claimed = db::list_feature_scheduled_changes(*pool_, flag);
  ASSERT_TRUE(claimed) << claimed.error().debug();
  auto holder = pool_->begin();
  ASSERT_TRUE(holder) << holder.error().debug();
  ASSERT_TRUE(holder->exec("SELECT id FROM features WHERE id = $1 FOR UPDATE", flag));
  auto executed = execute_held_at_the_flag(claimed->front(), *holder, [&] {
    run("UPDATE scheduled_feature_changes SET status = 'FAILED', failure_message = 'swept' "
        "WHERE id = $1",
        archive);
  });
  ASSERT_TRUE(executed) << executed.error().message();
  EXPECT_EQ(state(archive), "FAILED|-|swept|false|false");
  EXPECT_EQ(scalar("SELECT lifecycle_stage FROM features WHERE id = $1", flag), "active");
  EXPECT_EQ(activity(archive, "scheduled_change_executed"), "-");
  EXPECT_TRUE(published().empty());

  // A record that cannot be stored leaves no executed status behind it.
  run("ALTER TABLE activity_log ADD CONSTRAINT no_executed_records "
      "CHECK (activity_type <> 'scheduled_change_executed')");
  const Uuid enable = add_change({.feature = flag, .requested_by = lead_});
  EXPECT_EQ(pass().processed, 1u);
  EXPECT_EQ(state(enable), "FAILED|-|database error: Database error occurred|true|false");
}

// The changes of a batch wait for those claimed with them. One that another process took for
// interrupted meanwhile is not executed when its turn comes, neither while it waits again nor
// once another claim holds it; one whose execution has just started is not taken for
// interrupted, however long ago it was claimed.
TEST_F(ScheduledChangesExecutorTest, AChangeTakenForInterruptedIsNotExecutedLater) {
  const Uuid flag = add_feature(team_, "queued");
  run("UPDATE features SET kill_switch_enabled = false, active = false WHERE id = $1", flag);
  const Uuid waited = add_change({.feature = flag, .requested_by = lead_});
  auto claimed = db::claim_due_scheduled_changes(*pool_, kClaimLimit);
  ASSERT_TRUE(claimed) << claimed.error().debug();
  ASSERT_EQ(claimed->size(), 1u);
  run("UPDATE scheduled_feature_changes SET updated_at = now() - interval '11 minutes'");
  auto swept = db::recover_interrupted_scheduled_changes(*pool_, 600, "execution interrupted");
  ASSERT_TRUE(swept) << swept.error().debug();
  ASSERT_EQ(swept->due_again, std::vector<Uuid>{waited});

  auto executed = scheduler::execute_scheduled_change(claimed->front(), executor());
  ASSERT_TRUE(executed) << executed.error().message();
  EXPECT_EQ(state(waited), "PENDING|-|-|false|false");
  auto reclaimed = db::claim_due_scheduled_changes(*pool_, kClaimLimit);
  ASSERT_TRUE(reclaimed) << reclaimed.error().debug();
  ASSERT_EQ(reclaimed->size(), 1u);
  executed = scheduler::execute_scheduled_change(claimed->front(), executor());
  ASSERT_TRUE(executed) << executed.error().message();
  EXPECT_EQ(state(waited), "EXECUTING|-|-|false|false");
  EXPECT_EQ(scalar("SELECT kill_switch_enabled::text FROM features WHERE id = $1", flag), "false");
  EXPECT_EQ(activity(waited, "scheduled_change_executed"), "-");
  EXPECT_TRUE(published().empty());
  // The claim that holds it executes it, once.
  executed = scheduler::execute_scheduled_change(reclaimed->front(), executor());
  ASSERT_TRUE(executed) << executed.error().message();
  EXPECT_EQ(state(waited), "EXECUTED|Scheduled change executed|-|true|false");
  executed = scheduler::execute_scheduled_change(reclaimed->front(), executor());
  ASSERT_TRUE(executed) << executed.error().message();
  EXPECT_EQ(activity(waited, "scheduled_change_executed"),
            "Scheduled change executed|scheduled-change");

  const Uuid started = add_change({.feature = flag, .requested_by = lead_});
  claimed = db::claim_due_scheduled_changes(*pool_, kClaimLimit);
  ASSERT_TRUE(claimed) << claimed.error().debug();
  ASSERT_EQ(claimed->size(), 1u);
  run("UPDATE scheduled_feature_changes SET updated_at = now() - interval '11 minutes' "
      "WHERE id = $1",
      started);
  auto aged = db::list_feature_scheduled_changes(*pool_, flag);
  ASSERT_TRUE(aged) << aged.error().debug();
  const auto it = std::find_if(aged->begin(), aged->end(),
                               [&](const auto& change) { return change.id == started; });
  ASSERT_NE(it, aged->end());
  auto begun = db::start_scheduled_change(*pool_, *it);
  ASSERT_TRUE(begun) << begun.error().debug();
  EXPECT_TRUE(*begun);
  swept = db::recover_interrupted_scheduled_changes(*pool_, 600, "execution interrupted");
  ASSERT_TRUE(swept) << swept.error().debug();
  EXPECT_TRUE(swept->due_again.empty());
  EXPECT_TRUE(swept->failed.empty());
  EXPECT_EQ(state(started), "EXECUTING|-|-|false|false");
}

// A pass does not stop at one claim's 25 changes: it claims again while changes are due.
TEST_F(ScheduledChangesExecutorTest, APassClaimsAgainWhileChangesAreDue) {
  std::vector<Uuid> changes;
  for (int i = 0; i < 30; ++i) {
    const Uuid flag = add_feature(team_, fmt::format("busy-{}", i));
    run("UPDATE features SET kill_switch_enabled = false, active = false WHERE id = $1", flag);
    changes.push_back(add_change({.feature = flag, .requested_by = lead_}));
  }
  testing::LogCapture logs;
  EXPECT_EQ(pass().processed, 30u);
  EXPECT_EQ(logs.count("Scheduled feature changes processed 30 item(s)"), 1u);
  for (const Uuid& change : changes) {
    EXPECT_EQ(state(change), "EXECUTED|Scheduled change executed|-|true|false");
  }
  EXPECT_EQ(pass().processed, 0u);
}

// A pass whose time is spent claims no further batch: the rest are the next pass's.
TEST_F(ScheduledChangesExecutorTest, APassWhoseTimeIsSpentLeavesTheRestToTheNext) {
  for (int i = 0; i < 30; ++i) {
    const Uuid flag = add_feature(team_, fmt::format("late-{}", i));
    add_change({.feature = flag, .action = "DISABLE_FEATURE", .requested_by = lead_});
  }
  EXPECT_EQ(scheduler::process_scheduled_changes(executor(), std::chrono::seconds(0)).processed,
            25u);
  EXPECT_EQ(count("SELECT count(*) FROM scheduled_feature_changes WHERE status = 'PENDING'"), 5);
  EXPECT_EQ(scheduler::process_scheduled_changes(executor(), std::chrono::seconds(0)).processed,
            5u);
}

// A process that stops while it holds a claim leaves the changes it had not started yet
// "EXECUTING". Ten minutes after the claim they are due again, and a later pass runs them.
TEST_F(ScheduledChangesExecutorTest, ChangesOfAClaimerThatStoppedBeforeStartingThemRunLater) {
  const Uuid flag = add_feature(team_, "orphaned");
  run("UPDATE features SET kill_switch_enabled = false, active = false WHERE id = $1", flag);
  const Uuid change = add_change({.feature = flag, .requested_by = lead_});
  auto claimed = db::claim_due_scheduled_changes(*pool_, kClaimLimit);
  ASSERT_TRUE(claimed) << claimed.error().debug();
  ASSERT_EQ(claimed->size(), 1u);
  run("UPDATE scheduled_feature_changes SET updated_at = now() - interval '11 minutes' "
      "WHERE id = $1",
      change);

  testing::LogCapture logs;
  const auto done = pass();
  EXPECT_EQ(done.due_again, 1u);
  EXPECT_EQ(done.interrupted, 0u);
  EXPECT_EQ(done.processed, 1u);
  EXPECT_EQ(logs.count(fmt::format("Scheduled feature change {} was claimed by a process that "
                                   "stopped before executing it; it is due again",
                                   change.to_string())),
            1u);
  EXPECT_EQ(state(change), "EXECUTED|Scheduled change executed|-|true|false");
  EXPECT_EQ(scalar("SELECT kill_switch_enabled::text FROM features WHERE id = $1", flag), "true");
  EXPECT_EQ(activity(change, "scheduled_change_executed"),
            "Scheduled change executed|scheduled-change");
}

// A flag gone between the claim and the archive archives nothing: the change fails.
TEST_F(ScheduledChangesExecutorTest, ArchiveOfAFlagNoLongerThereFails) {
  const Uuid flag = add_feature(team_, "vanishing");
  add_change(
      {.feature = flag, .action = "ARCHIVE_FEATURE", .requested_by = lead_, .status = "EXECUTING"});
  auto claimed = db::list_feature_scheduled_changes(*pool_, flag);
  ASSERT_TRUE(claimed) << claimed.error().debug();
  auto holder = pool_->begin();
  ASSERT_TRUE(holder) << holder.error().debug();
  ASSERT_TRUE(holder->exec("SELECT id FROM features WHERE id = $1 FOR UPDATE", flag));
  auto executed = execute_held_at_the_flag(claimed->front(), *holder, [&] {
    EXPECT_TRUE(holder->exec("DELETE FROM features WHERE id = $1", flag));
  });
  ASSERT_FALSE(executed);
  EXPECT_EQ(executed.error().message(), "invalid scheduled change: feature not found");
  EXPECT_TRUE(published().empty());
}

// An execution that started and never finished (its process stopped) may have done its action:
// the next pass ten minutes after the start marks it failed, and it is not executed again.
TEST_F(ScheduledChangesExecutorTest, InterruptedExecutionsAreFailedByTheNextPass) {
  const Uuid flag = add_feature(team_, "stuck");
  const Uuid stuck = add_change({.feature = flag, .requested_by = lead_});
  auto claimed = db::claim_due_scheduled_changes(*pool_, kClaimLimit);
  ASSERT_TRUE(claimed) << claimed.error().debug();
  ASSERT_EQ(claimed->size(), 1u);
  ASSERT_TRUE(db::start_scheduled_change(*pool_, claimed->front()).value());
  run("UPDATE scheduled_feature_changes SET execution_started_at = now() - interval '11 minutes'");
  testing::LogCapture logs;
  const auto done = pass();
  EXPECT_EQ(done.interrupted, 1u);
  EXPECT_EQ(done.due_again, 0u);
  EXPECT_EQ(done.processed, 0u);
  EXPECT_EQ(state(stuck), "FAILED|-|invalid scheduled change: execution interrupted|true|false");
  EXPECT_EQ(logs.count(fmt::format("Scheduled feature change {} failed: invalid scheduled change: "
                                   "execution interrupted",
                                   stuck.to_string())),
            1u);
}

}  // namespace
}  // namespace quorvel::scheduled_changes_test
