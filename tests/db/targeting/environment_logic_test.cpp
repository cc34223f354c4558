// The environment service's listings and changes, and the transactional environment routines of
// the endpoints: the name rules and the case-blind uniqueness check, the team's name lock that
// settles racing creates and renames, the row lock under a change, the usage count that blocks
// a deletion, and where activity records go when they cannot be written.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "database/targeting/environment.hpp"
#include "db/feature_fixture.hpp"
#include "logic/targeting/environment.hpp"
#include "logic/targeting/environment_tx.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::environment_logic_test {
namespace {

using db::CreateEnvironmentRequest;
using db::UpdateEnvironmentRequest;

// Keeps the order of the answer, so the listing tests can check sorting and filtering with one
// comparison.
std::vector<std::string> response_names(const std::vector<logic::EnvironmentResponse>& items) {
  std::vector<std::string> names;
  for (const auto& item : items) names.push_back(item.name);
  return names;
}

class EnvironmentServiceTest : public testing::FeatureDatabaseTest {
 protected:
  // Writes the row directly, past the service's name rules and without an activity record. Tests
  // can thus start from names the routines would judge, and still expect activity counts of zero.
  Uuid add_env(const Uuid& team, const std::string& name, bool active = true) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO environments (id, name, active, team_id) VALUES ($1, $2, $3, $4)", id, name,
        active, team);
    return id;
  }

  long activities(std::string_view type) {
    return count("SELECT COUNT(*) FROM activity_log WHERE activity_type = $1", std::string(type));
  }

  // Waits until `sessions` statements of this database wait for a lock.
  void await_lock_waiters(long sessions) {
    // The limit is 2000 rounds of 5 ms, so at least ten seconds before giving up. Polling the
    // server's own view replaces a fixed sleep, which could end before the other thread has
    // reached its lock.
    for (int i = 0; i < 2000; ++i) {
      // pg_stat_activity covers the whole server, so without the datname condition waiting
      // sessions of other databases would be counted too.
      if (count("SELECT COUNT(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND "
                "datname = current_database()") >= sessions) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // FAIL returns from this helper only. The calling test carries on to its commit, which
    // releases the lock the other thread may be waiting for.
    FAIL() << "no statement came to wait for a lock";
  }

  db::Tx begin() { return pool_->begin().value(); }

  Uuid team_ = add_team("payments");
  Uuid other_team_ = add_team("search");
  db::ActivityLogRepository activity_log_{pool_};
  // Members are initialised in the order declared, so activity_log_ must stay above the service
  // that receives it. The service owns its repository through the unique_ptr.
  logic::EnvironmentLogic service_{std::make_unique<db::EnvironmentRepository>(pool_),
                                   activity_log_};
  logic::ActingUser actor_{.id = add_user("alice"), .username = "alice"};
};

// --- service -----------------------------------------------------------------------------------

TEST_F(EnvironmentServiceTest, ServiceListsFindsAndPagesWithTextIds) {
  // Three of the names contain "prod" in some letter case, one of them is inactive, and the other
  // team has a similar name. The filters below have to tell them apart.
  add_env(team_, "Production");
  add_env(team_, "preprod", false);
  add_env(team_, "staging");
  add_env(team_, "prod");
  add_env(other_team_, "prod-elsewhere");
  const std::string team = team_.to_string();

  auto all = service_.list_team_environments(team, {});
  ASSERT_TRUE(all) << all.error().debug();
  // Capitals sort before small letters in this listing: "Production" comes ahead of "preprod",
  // which an order blind to case would reverse.
  EXPECT_EQ(response_names(*all),
            (std::vector<std::string>{"Production", "preprod", "prod", "staging"}));
  EXPECT_EQ(all->front().team_id, team);

  // Both filters must hold. "PROD" matches Production, preprod and prod in any case, and of these
  // only preprod is inactive.
  auto inactive = service_.list_team_environments(team, {.name = "PROD", .active = false});
  ASSERT_TRUE(inactive);
  EXPECT_EQ(response_names(*inactive), std::vector<std::string>{"preprod"});

  // This lookup compares the whole name, ignoring case. "Production" contains the text and is
  // active, but is not returned.
  auto found = service_.find_active_by_name(team, "PROD");
  ASSERT_TRUE(found);
  EXPECT_EQ(response_names(*found), std::vector<std::string>{"prod"});

  // The arguments are offset 1 and limit 2. "pr" matches three names, the offset skips Production,
  // and the total still says 3.
  auto page = service_.list_team_environments_page(team, {.name = "pr"}, 1, 2);
  ASSERT_TRUE(page);
  EXPECT_EQ(response_names(page->items), (std::vector<std::string>{"preprod", "prod"}));
  EXPECT_EQ(page->total, 3);

  // Here the numbers are page 2 and size 3: three of the four names are skipped, which leaves
  // staging.
  auto numbered = service_.list_team_environments_paginated(team, {}, 2, 3);
  ASSERT_TRUE(numbered);
  EXPECT_EQ(response_names(numbered->items), std::vector<std::string>{"staging"});
  EXPECT_EQ(numbered->total, 4);
  EXPECT_EQ(service_.list_team_environments_paginated(team, {}, 0, 3).error().kind(),
            ErrorKind::InvalidInput);

  EXPECT_EQ(service_.list_team_environments("not-a-uuid", {}).error().kind(),
            ErrorKind::InvalidInput);
}

TEST_F(EnvironmentServiceTest, ServiceChangesRecordTheirActivityWithTheActor) {
  // No type is given, so the stored environment falls back to "Development".
  auto created = service_.create_environment(
      team_.to_string(), CreateEnvironmentRequest{.name = " ", .active = true}, actor_);
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(created->name, " ");  // blanks are a name; only the empty text is refused
  EXPECT_EQ(created->environment_type, "Development");

  // This change has no actor on purpose, so the records read below cover both a named and a
  // missing actor.
  auto updated = service_.update_environment(
      created->id, UpdateEnvironmentRequest{.name = "qa", .active = false}, std::nullopt);
  ASSERT_TRUE(updated) << updated.error().debug();
  EXPECT_EQ(updated->name, "qa");
  EXPECT_FALSE(updated->active);

  ASSERT_TRUE(service_.delete_environment(created->id, actor_));
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments"), 0);

  // The COALESCE around the actor is needed: joining text with NULL gives NULL, string_agg skips
  // it, and the record of the update would vanish from the result. The metadata keys appear
  // shortest first, "active" before "team_id" before "environment_id", the order in which
  // PostgreSQL's jsonb keeps them.
  EXPECT_EQ(scalar("SELECT string_agg(activity_type || '|' || entity_type || '|' || entity_id || "
                   "'|' || COALESCE(actor_name, '-') || '|' || description || '|' || "
                   "metadata::text, E'\\n' ORDER BY created_at, activity_type) "
                   "FROM activity_log WHERE activity_type LIKE 'environment_%'"),
            "environment_created|environment|" + created->id + "|alice|Created environment ' '|" +
                R"({"active": true, "team_id": ")" + team_.to_string() +
                R"(", "environment_id": ")" + created->id +
                R"(", "environment_name": " "})" + "\n" +
                "environment_updated|environment|" + created->id +
                "|-|Updated environment 'qa'|" + R"({"active": false, "environment_id": ")" +
                created->id + R"(", "environment_name": "qa"})" + "\n" +
                "environment_deleted|environment|" + created->id +
                "|alice|Deleted environment 'qa'|" + R"({"team_id": ")" + team_.to_string() +
                R"(", "environment_id": ")" + created->id + R"(", "environment_name": "qa"})");
}

TEST_F(EnvironmentServiceTest, ServiceRefusesBadInputBeforeTheStore) {
  struct Case {
    std::string name;
    std::string team;
    CreateEnvironmentRequest request;
    std::string message;
  };
  const std::vector<Case> cases = {
      // The name is judged before the team id is read.
      {"empty name, bad team", "nope", {.name = "", .active = true},
       "Environment name cannot be empty"},
      {"name too long", team_.to_string(), {.name = std::string(101, 'n'), .active = true},
       "Environment name must be at most 100 characters"},
      {"type too long",
       team_.to_string(),
       {.name = "qa", .active = true, .environment_type = std::string(51, 't')},
       "Environment type must be at most 50 characters"},
      {"team id", "nope", {.name = "qa", .active = true}, Uuid::parse("nope").error()},
  };
  // The full error is compared, so each case fixes both the kind and the exact message, and with
  // it the check that refused.
  for (const auto& c : cases) {
    auto created = service_.create_environment(c.team, c.request, actor_);
    ASSERT_FALSE(created) << c.name;
    EXPECT_EQ(created.error(), ServiceError::invalid_input(c.message)) << c.name;
  }
  // A hundred characters of any script fit.
  std::string hundred;
  // In UTF-8 this letter takes two bytes, so the name is 200 bytes long. It passes only if the
  // limit of 100 counts characters and not bytes.
  for (int i = 0; i < 100; ++i) hundred += "é";
  EXPECT_TRUE(service_.create_environment(team_.to_string(), {.name = hundred, .active = true},
                                          std::nullopt));
  // The one row is the hundred-character name, so the four refused requests above stored nothing.
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments"), 1);

  const Uuid missing = Uuid::v4();
  EXPECT_EQ(service_.delete_environment(missing.to_string(), actor_).error(),
            ServiceError::not_found(missing));
  // A deletion that found no environment must leave no record of one.
  EXPECT_EQ(activities("environment_deleted"), 0);
}

TEST_F(EnvironmentServiceTest, ServiceChangeStandsWhenItsActivityCannotBeWrittenAndTheLossIsLogged) {
  testing::LogCapture logs;
  // With its table renamed, writing an activity fails while inserting an environment still works.
  // This separates the change from its record.
  run("ALTER TABLE activity_log RENAME TO activity_log_gone");
  auto created = service_.create_environment(team_.to_string(), {.name = "qa", .active = true},
                                             actor_);
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments"), 1);
  bool logged = false;
  for (const auto& record : logs.records()) {
    // Other records may be captured as well, so one match among them is enough. The message is
    // compared only up to the environment's id, which leaves the text after it free.
    logged |= record.level == spdlog::level::err &&
              record.target == logic::kEnvironmentLogTarget &&
              record.message.starts_with("Failed to record environment_created activity for "
                                         "environment " +
                                         created->id);
  }
  EXPECT_TRUE(logged);
}

TEST(EnvironmentWritebackTest, OnlyTheSevenStageAndKillSwitchTypesAreWrittenBack) {
  for (std::string_view type :
       {"stage_approved", "stage_rejected", "stage_deployed", "stage_rollbacked",
        "kill_switch_activated", "kill_switch_deactivated", "approval_request_cancelled"}) {
    EXPECT_TRUE(logic::is_writeback_activity_type(type)) << type;
  }
  // Near misses show that the match is exact: a capital letter, a trailing blank and the empty
  // text are each refused.
  for (std::string_view type : {"Stage_deployed", "stage_deployed ", "environment_created", ""}) {
    EXPECT_FALSE(logic::is_writeback_activity_type(type)) << type;
  }
}

// --- name uniqueness ---------------------------------------------------------------------------

TEST_F(EnvironmentServiceTest, NameCheckComparesWholeNamesInAnyCaseWithinTheTeam) {
  // The id is kept because the cases for renaming pass it as the environment to leave out of the
  // check.
  const Uuid production = add_env(team_, "Production");
  add_env(team_, "Development");
  // Read as a pattern, this name would match "100x_live", with the percent sign standing for the
  // x. The cases below expect no clash there, but a clash with the same name in capitals.
  add_env(team_, "100%_live");
  add_env(other_team_, "staging");
  const std::string team = team_.to_string();

  struct Case {
    std::string label;
    std::string name;
    std::optional<std::string> exclude;
    // The refusal quotes the name as requested, not as stored: asking for "production" is answered
    // with "production" although the row says "Production".
    std::optional<std::string> conflict;  // the name the refusal names
  };
  const std::vector<Case> cases = {
      {"other case", "production", std::nullopt, "production"},
      {"prefix is no clash", "Dev", std::nullopt, std::nullopt},
      {"pattern characters are literal", "100x_live", std::nullopt, std::nullopt},
      {"pattern characters match themselves", "100%_LIVE", std::nullopt, "100%_LIVE"},
      {"surrounding blanks count", " Production ", std::nullopt, std::nullopt},
      {"other team's name", "staging", std::nullopt, std::nullopt},
      {"own name", "Production", production.to_string(), std::nullopt},
      {"own name in other case", "PRODUCTION", production.to_string(), std::nullopt},
      {"another's name while renaming", "development", production.to_string(), "development"},
  };
  for (const auto& c : cases) {
    // The view points into the table row of this loop, which outlives the call, so no copy of the
    // id is needed.
    const auto exclude = c.exclude ? std::optional<std::string_view>(*c.exclude) : std::nullopt;
    auto checked = logic::ensure_environment_name_unique(*pool_, team, c.name, exclude);
    if (c.conflict) {
      ASSERT_FALSE(checked) << c.label;
      EXPECT_EQ(checked.error(),
                ServiceError::already_exists("Environment with name '" + *c.conflict +
                                             "' already exists"))
          << c.label;
    } else {
      EXPECT_TRUE(checked) << c.label << ": " << checked.error().debug();
    }
  }
}

// Blank covers more than the space character: the first check passes a tab and the ideographic
// space U+3000, and passes although neither id can be parsed. Each later step makes one more input
// valid to show which check comes next.
TEST_F(EnvironmentServiceTest, NameCheckOrderBlankFirstThenTeamThenLookupThenExcludedId) {
  // A blank name is never looked up, whatever the ids say.
  EXPECT_TRUE(logic::ensure_environment_name_unique(*pool_, "nope", " \t\u3000", "nope"));
  auto team = logic::ensure_environment_name_unique(*pool_, "nope", "qa", std::nullopt);
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error(),
            ServiceError::invalid_input("invalid team_id: " + Uuid::parse("nope").error()));
  // The team id is valid now, so the unreadable excluded id is what gets reported. The prefix in
  // the message tells a caller which of the two ids was wrong.
  auto excluded = logic::ensure_environment_name_unique(*pool_, team_.to_string(), "qa", "nope");
  ASSERT_FALSE(excluded);
  EXPECT_EQ(excluded.error(),
            ServiceError::invalid_input("invalid environment_id: " + Uuid::parse("nope").error()));

  // The excluded id is still unreadable, yet the missing table is what gets reported. So the
  // lookup runs before that id is parsed.
  run("ALTER TABLE environments RENAME TO environments_gone");
  auto failed = logic::ensure_environment_name_unique(*pool_, team_.to_string(), "qa", "nope");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ErrorKind::DatabaseError);
}

// --- transactional routines --------------------------------------------------------------------

TEST_F(EnvironmentServiceTest, CreationInATransactionChecksTheTeamAndTheNameThere) {
  {
    // Each attempt gets a transaction in its own scope, which ends uncommitted, so one attempt
    // cannot influence the next.
    auto tx = begin();
    const Uuid missing = Uuid::v4();
    auto created = logic::create_environment_tx(tx, activity_log_, missing,
                                                {.name = "qa", .active = true}, actor_);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), ServiceError::not_found(missing));
  }
  add_env(team_, "QA");
  {
    auto tx = begin();
    // The stored "QA" and the requested "qa" differ only in case, and the message carries the
    // requested spelling.
    auto created = logic::create_environment_tx(tx, activity_log_, team_,
                                                {.name = "qa", .active = true}, actor_);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error(), ServiceError::already_exists("Environment with name 'qa' already "
                                                            "exists"));
  }
  {
    // Blanks skip the case-blind check; the exact check inside the insert step still holds.
    add_env(team_, "   ");
    auto tx = begin();
    auto created = logic::create_environment_tx(tx, activity_log_, team_,
                                                {.name = "   ", .active = true}, actor_);
    ASSERT_FALSE(created);
    // This message comes from the database layer's own text, not from the case-blind check above,
    // which shows which of the two checks refused the name.
    EXPECT_EQ(created.error(), ServiceError::already_exists(
                                   db::environment_name_taken("   ", team_)));
  }
  EXPECT_EQ(activities("environment_created"), 0);
}

TEST_F(EnvironmentServiceTest, RacingCreatesWhoseNamesDifferInCaseLeaveOneEnvironment) {
  // This transaction stays open after its insert and so keeps holding the team's name lock. An
  // exact comparison would see "Prod" and "PROD" as different names, so the lock and the
  // case-blind check have to settle the race together.
  auto first = begin();
  ASSERT_TRUE(logic::create_environment_tx(first, activity_log_, team_,
                                           {.name = "Prod", .active = true}, actor_));
  auto second = std::async(std::launch::async, [&] {
    auto tx = begin();
    auto created = logic::create_environment_tx(tx, activity_log_, team_,
                                                {.name = "PROD", .active = true}, actor_);
    if (created) {
      EXPECT_TRUE(tx.commit());
    }
    return created;
  });
  // The commit must not come before the second creation is really waiting. Otherwise the two would
  // just run one after the other, and the test would say nothing about a race.
  await_lock_waiters(1);
  ASSERT_TRUE(first.commit());
  auto lost = second.get();
  ASSERT_FALSE(lost);
  // After the wait the second creation has to see the row that was just committed. A name check
  // made before taking the lock would have missed it.
  EXPECT_EQ(lost.error(), ServiceError::already_exists("Environment with name 'PROD' already "
                                                       "exists"));
  EXPECT_EQ(scalar("SELECT string_agg(name, ',') FROM environments"), "Prod");
  EXPECT_EQ(activities("environment_created"), 1);
}

TEST_F(EnvironmentServiceTest, RenameRacingACreateOfTheSameNameInOtherCaseLoses) {
  const Uuid qa = add_env(team_, "qa");
  auto create = begin();
  ASSERT_TRUE(logic::create_environment_tx(create, activity_log_, team_,
                                           {.name = "Live", .active = true}, actor_));
  auto rename = std::async(std::launch::async, [&] {
    auto tx = begin();
    // Nothing is committed here because a refusal is expected. The rename must take the same name
    // lock as the creation, or it would not wait below and both names could be stored.
    return logic::update_environment_tx(tx, qa.to_string(), {.name = "LIVE"}, actor_,
                                        activity_log_);
  });
  await_lock_waiters(1);
  ASSERT_TRUE(create.commit());
  auto lost = rename.get();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error(), ServiceError::already_exists("Environment with name 'LIVE' already "
                                                       "exists"));
}

TEST_F(EnvironmentServiceTest, ConcurrentChangesOfOneEnvironmentMergeIntoTheLatestRow) {
  const Uuid qa = add_env(team_, "qa");
  auto rename = begin();
  // The rename is written but not committed, so it holds the row while the other thread tries to
  // change the same environment.
  ASSERT_TRUE(logic::update_environment_tx(rename, qa.to_string(), {.name = "test"}, actor_,
                                           activity_log_));
  auto deactivate = std::async(std::launch::async, [&] {
    auto tx = begin();
    auto updated =
        logic::update_environment_tx(tx, qa.to_string(), {.active = false}, actor_, activity_log_);
    if (updated) {
      EXPECT_TRUE(tx.commit());
    }
    return updated;
  });
  await_lock_waiters(1);
  ASSERT_TRUE(rename.commit());
  auto merged = deactivate.get();
  ASSERT_TRUE(merged) << merged.error().debug();
  // Without the row lock the second change would write back the name it read before.
  EXPECT_EQ(merged->name, "test");
  EXPECT_FALSE(merged->active);
  // The stored row is checked too, so the merged answer above cannot differ from what the table
  // holds.
  EXPECT_EQ(scalar("SELECT name || '|' || active::text FROM environments WHERE id = $1", qa),
            "test|false");
}

TEST_F(EnvironmentServiceTest, UsageCountsDistinctUsersAndListsTheFirstTenByName) {
  const Uuid environment = add_env(team_, "prod");
  const Uuid other = add_env(team_, "staging");
  // The flags are added from 12 down to 1, so the ascending list expected below must come from
  // sorting. Twelve is more than the ten keys that are listed.
  for (int i = 12; i >= 1; --i) {
    const Uuid flag = add_feature(team_, fmt::format("flag-{:02}", i));
    add_stage(flag, environment, 0);
    // Each flag also has a stage in the other environment. A count not limited to the environment
    // asked about would take in those stages as well.
    add_stage(flag, other, 1);
  }
  const Uuid pipeline = Uuid::v4();
  run("INSERT INTO pipelines (id, name, active, team_id) VALUES ($1, 'Main', TRUE, $2)", pipeline,
      team_);
  // One pipeline with a stage in each environment; the shared parameter $2 puts both stages in the
  // same pipeline.
  run("INSERT INTO pipeline_stages (id, pipeline_id, environment_id, order_index, position) "
      "VALUES ($1, $2, $3, 0, 'p0'), ($4, $2, $5, 1, 'p1')",
      Uuid::v4(), pipeline, environment, Uuid::v4(), other);

  auto tx = begin();
  // The environment is locked before its usage is read, the same order a deletion needs for its
  // count to stay true.
  ASSERT_TRUE(db::lock_environment(tx, environment));
  auto usage = db::environment_usage_in_tx(tx, environment);
  ASSERT_TRUE(usage) << usage.error().debug();
  EXPECT_EQ(usage->pipeline_count, 1);
  EXPECT_EQ(usage->pipeline_names, std::vector<std::string>{"Main"});
  EXPECT_EQ(usage->flag_count, 12);
  // The count covers the twelve flags, while the list stops after ten keys, flag-01 to flag-10.
  // The size is asserted because front() and back() need a list that is not empty.
  ASSERT_EQ(usage->flag_keys.size(), 10u);
  EXPECT_EQ(usage->flag_keys.front(), "flag-01");
  EXPECT_EQ(usage->flag_keys.back(), "flag-10");
  EXPECT_EQ(usage->client_count, 0);
  EXPECT_TRUE(usage->client_names.empty());

  // Each kind of user with a count above zero gives one blocker, pipelines before flag stages. The
  // client count is zero, so there is no third.
  const auto blockers = logic::environment_delete_blockers(*usage);
  ASSERT_EQ(blockers.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<environment_blocker::Pipelines>(blockers[0]));
  EXPECT_TRUE(std::holds_alternative<environment_blocker::FlagStages>(blockers[1]));
}

TEST_F(EnvironmentServiceTest, NoNewUserSlipsInBetweenTheCountAndTheDeletion) {
  const Uuid environment = add_env(team_, "prod");
  const Uuid flag = add_feature(team_, "checkout");
  auto deletion = begin();
  // The lock must come before the count. Taken afterwards, it would leave a gap in which a new
  // stage could be added that the count of zero does not include.
  ASSERT_TRUE(db::lock_environment(deletion, environment));
  auto usage = db::environment_usage_in_tx(deletion, environment);
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->flag_count, 0);
  // A stage that would point at the environment waits for the lock, then finds it gone.
  auto stage = std::async(std::launch::async, [&] {
    // This insert runs on the pool, outside the deletion's transaction. Its reference to the
    // environment is what makes it wait for the locked row.
    return pool_->exec(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position) VALUES ($1, $2, $3, 0, 'p0')",
        Uuid::v4(), flag, environment);
  });
  await_lock_waiters(1);
  ASSERT_TRUE(db::delete_environment_in_tx(deletion, environment));
  ASSERT_TRUE(deletion.commit());
  // Once the deletion is committed the environment no longer exists, so the waiting insert fails
  // and no stage is left pointing at nothing.
  EXPECT_FALSE(stage.get());
  EXPECT_EQ(count("SELECT COUNT(*) FROM features_pipeline_stages"), 0);
}

TEST_F(EnvironmentServiceTest, DeletionInATransactionRecordsItAndAnswersNotFoundForAMissingOne) {
  const Uuid environment = add_env(team_, "prod");
  {
    auto tx = begin();
    ASSERT_TRUE(logic::delete_environment_tx(tx, environment.to_string(), actor_, activity_log_));
    // The commit makes both the deletion and its record last, so the transaction opened below
    // finds the environment gone.
    ASSERT_TRUE(tx.commit());
  }
  auto tx = begin();
  auto again = logic::delete_environment_tx(tx, environment.to_string(), actor_, activity_log_);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ServiceError::not_found(environment));
  EXPECT_EQ(logic::delete_environment_tx(tx, "nope", actor_, activity_log_).error(),
            ServiceError::invalid_input(Uuid::parse("nope").error()));
  // The one record belongs to the committed deletion; the repeated call and the unreadable id add
  // none.
  EXPECT_EQ(activities("environment_deleted"), 1);
}

}  // namespace
}  // namespace quorvel::environment_logic_test
