// The team AI settings store: defaults for a team that never saved, the four switches written
// together, NotFound for a team that does not exist, and the settings change's lock, which
// makes a second change of one team wait, also when the team has no settings row yet.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>

#include "core/uuid.hpp"
#include "database/integrations/team_ai_settings.hpp"
#include "database/transaction.hpp"
#include "db/pool_fixture.hpp"

namespace quorvel::testing::team_ai_settings_test {
namespace {

// Runs the team settings repository against a migrated database, with one team inserted before
// each test. The first tests use the calls that work straight on the pool, the later ones those
// that join a transaction the caller opened, and compare what is visible inside and outside it.
// The last two hold such a transaction open while another connection works on the same team, to
// show what has to wait for the lock and what does not.
class TeamAiSettingsStoreTest : public PoolDatabaseTest {
 protected:
  void SetUp() override {
    run("INSERT INTO teams (id, name, description) VALUES ($1, 'switched', '')", team_);
  }

  // Whether some other session waits for a lock right now.
  bool someone_waits_for_a_lock() {
    // At most 500 polls with 10 ms between them, so roughly five seconds before giving up. The
    // filter on the current database keeps lock waits in other databases of the same server from
    // counting.
    for (int i = 0; i < 500; ++i) {
      if (count("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' "
                "AND datname = current_database()") > 0) {
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  Uuid team_ = Uuid::v4();
  db::TeamAiSettingsRepository settings_{pool_};
};

TEST_F(TeamAiSettingsStoreTest, ATeamThatNeverSavedHasEverySwitchOff) {
  auto read = settings_.get(team_);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(*read, db::TeamAiSettings{});
  // Not even a team: still the defaults, never not found.
  EXPECT_EQ(settings_.get(Uuid::v4()).value(), db::TeamAiSettings{});
}

TEST_F(TeamAiSettingsStoreTest, TheFourSwitchesAreWrittenTogether) {
  const Uuid admin = Uuid::v4();
  const db::TeamAiSwitches first{.approval_risk = true, .nl_search = true};
  auto saved = settings_.upsert(team_, first, admin);
  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_EQ(saved->switches, first);
  EXPECT_EQ(saved->updated_by, admin);
  ASSERT_TRUE(saved->updated_at.has_value());
  // The whole struct is compared, so what upsert returns must be what was stored, time included.
  EXPECT_EQ(settings_.get(team_).value(), *saved);

  // Names exactly the two switches the first save left off. A write that merged instead of
  // replacing would leave all four on and fail the comparison.
  const db::TeamAiSwitches second{.justification_check = true, .flag_kind = true};
  auto again = settings_.upsert(team_, second, std::nullopt);
  ASSERT_TRUE(again) << again.error().debug();
  EXPECT_EQ(again->switches, second);
  // Saving without a saver clears the earlier one; the first admin must not linger beside switches
  // that admin did not set.
  EXPECT_EQ(again->updated_by, std::nullopt);
  EXPECT_EQ(settings_.get(team_).value(), *again);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_ai_settings"), 1);
}

TEST_F(TeamAiSettingsStoreTest, SavingTheSameValuesAgainRewritesTheTimeAndTheSaver) {
  const db::TeamAiSwitches switches{.flag_kind = true};
  ASSERT_TRUE(settings_.upsert(team_, switches, Uuid::v4()));
  // Moves the stored time a day back, so the comparison below does not hang on the clock moving
  // between two quick saves.
  run("UPDATE team_ai_settings SET updated_at = NOW() - INTERVAL '1 day'");
  const auto before = settings_.get(team_).value();
  const Uuid second_admin = Uuid::v4();
  const auto after = settings_.upsert(team_, switches, second_admin).value();
  EXPECT_EQ(after.switches, switches);
  EXPECT_EQ(after.updated_by, second_admin);
  EXPECT_GT(*after.updated_at, *before.updated_at);
}

TEST_F(TeamAiSettingsStoreTest, SavingForATeamThatDoesNotExistIsNotFoundForItsId) {
  const Uuid nobody = Uuid::v4();
  auto saved = settings_.upsert(nobody, {.approval_risk = true}, std::nullopt);
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error(), ServiceError::not_found(nobody));

  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto in_tx = settings_.upsert(*tx, nobody, {.approval_risk = true}, std::nullopt);
  ASSERT_FALSE(in_tx);
  EXPECT_EQ(in_tx.error(), ServiceError::not_found(nobody));
  // The transaction is still open here and the count runs outside it, so this sees committed rows
  // only.
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_ai_settings"), 0);
}

TEST_F(TeamAiSettingsStoreTest, DeletingTheTeamRemovesItsSettings) {
  ASSERT_TRUE(settings_.upsert(team_, {.nl_search = true}, std::nullopt));
  // Nothing here touches the settings table, so the database itself has to remove the row along
  // with the team.
  run("DELETE FROM teams WHERE id = $1", team_);
  EXPECT_EQ(count("SELECT COUNT(*) FROM team_ai_settings"), 0);
}

TEST_F(TeamAiSettingsStoreTest, TheChangesReadAndWriteStayInTheCallersTransaction) {
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto before = settings_.get_for_update(*tx, team_);
  ASSERT_TRUE(before) << before.error().debug();
  EXPECT_EQ(*before, db::TeamAiSettings{});
  auto saved = settings_.upsert(*tx, team_, {.flag_kind = true}, std::nullopt);
  ASSERT_TRUE(saved) << saved.error().debug();
  EXPECT_TRUE(saved->switches.flag_kind);
  // This read goes through the pool, outside the open transaction. It would already see the new
  // switch if upsert had written on a connection of its own.
  EXPECT_EQ(settings_.get(team_).value(), db::TeamAiSettings{});
  ASSERT_TRUE(tx->commit());
  EXPECT_EQ(settings_.get(team_).value(), *saved);

  auto later = pool_->begin();
  ASSERT_TRUE(later);
  EXPECT_EQ(settings_.get_for_update(*later, team_).value(), *saved);
}

TEST_F(TeamAiSettingsStoreTest, TheChangesReadOfATeamThatDoesNotExistIsNotFound) {
  const Uuid nobody = Uuid::v4();
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // Unlike the plain get, which answers defaults for an unknown id, the locking read reports the
  // missing team.
  auto read = settings_.get_for_update(*tx, nobody);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), ServiceError::not_found(nobody));
}

TEST_F(TeamAiSettingsStoreTest, ASecondChangeOfOneTeamWaitsForTheFirstAndReadsWhatItSaved) {
  // With a settings row the row is the lock; without one (two first saves) the team's row.
  for (const bool saved_before : {true, false}) {
    SCOPED_TRACE(saved_before ? "saved before" : "first save");
    // Both rounds use the same team, so the row left by the first has to go, or the second would
    // not test a first save.
    run("DELETE FROM team_ai_settings");
    if (saved_before) {
      ASSERT_TRUE(settings_.upsert(team_, {}, std::nullopt));
    }

    auto first = pool_->begin();
    ASSERT_TRUE(first);
    ASSERT_TRUE(settings_.get_for_update(*first, team_));

    // Runs on its own thread because the locking read blocks until the first transaction ends.
    // Failures come back as nullopt, which then differs from the expected switches below.
    auto second_read = std::async(std::launch::async, [&]() -> std::optional<db::TeamAiSwitches> {
      auto second = pool_->begin();
      if (!second) return std::nullopt;
      auto read = settings_.get_for_update(*second, team_);
      if (!read) return std::nullopt;
      return read->switches;
    });
    // Asserted after the commit: the waiting read must not outlive the failed test.
    const bool waited = someone_waits_for_a_lock();

    const db::TeamAiSwitches written{.approval_risk = true, .nl_search = true};
    // EXPECT, not ASSERT, until the commit: an early return would destroy the future first, and
    // its destructor waits for a thread that is itself waiting for the lock this transaction still
    // holds.
    EXPECT_TRUE(settings_.upsert(*first, team_, written, std::nullopt));
    EXPECT_TRUE(first->commit());
    EXPECT_TRUE(waited);
    // The second change's "old" values are what the first one saved.
    EXPECT_EQ(second_read.get(), written);
  }
}

TEST_F(TeamAiSettingsStoreTest, TheFirstSavesLockLeavesTheTeamsOtherReferencesFree) {
  auto change = pool_->begin();
  ASSERT_TRUE(change);
  ASSERT_TRUE(settings_.get_for_update(*change, team_));

  // A row that references the team meanwhile is not held up.
  auto other = pool_->begin();
  ASSERT_TRUE(other);
  // If the insert did have to wait for the team's row, it would fail after two seconds instead of
  // hanging the test. LOCAL ends the setting with this transaction.
  ASSERT_TRUE(other->exec("SET LOCAL lock_timeout = '2s'"));
  auto inserted = other->exec(
      "INSERT INTO ai_judgments (id, team_id, subject_type, subject_id, kind, status, input, "
      "input_hash) VALUES ($1, $2, 'feature', $3, 'flag_kind', 'pending', '{}', 'h')",
      Uuid::v4(), team_, Uuid::v4());
  // PostgreSQL's foreign key check takes a KEY SHARE lock on the referenced row. FOR UPDATE would
  // block that, while FOR NO KEY UPDATE lets it through.
  EXPECT_TRUE(inserted) << inserted.error().debug();
  // Commits while the settings change is still open, so the reference is complete before the lock
  // is released.
  ASSERT_TRUE(other->commit());
  ASSERT_TRUE(change->commit());
}

}  // namespace
}  // namespace quorvel::testing::team_ai_settings_test
