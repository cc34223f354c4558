// The environment store: filtered and paged listings, the case-blind name lookups, creation with
// its name check, updates that keep absent fields, deletion, and the environment service's
// lookup over it.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "database/audit/activity_log.hpp"
#include "database/targeting/environment.hpp"
#include "db/feature_fixture.hpp"
#include "logic/targeting/environment.hpp"
#include "logic/targeting/environment_lookup.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::environment_repository_test {
namespace {

using db::EnvironmentFilter;
using db::EnvironmentRow;

// Keeps the order of the rows, so comparing the result with a literal list checks sorting and
// duplicates as well as membership.
std::vector<std::string> names_of(const std::vector<EnvironmentRow>& rows) {
  std::vector<std::string> names;
  for (const auto& row : rows) names.push_back(row.name);
  return names;
}

// Rows are planted by plain SQL and read back through `store_`, so the read tests do not lean on
// the store's own creation path. The second team holds look-alike rows that a query without its
// team condition would return.
class EnvironmentRepositoryTest : public testing::FeatureDatabaseTest {
 protected:
  // Inserts directly and so bypasses the name check of `create_environment`. That is how a team
  // here can hold "Production", "production" and "PRODUCTION" side by side.
  Uuid add_env(const Uuid& team, const std::string& name, bool active = true,
               std::string_view type = "Development") {
    const Uuid id = Uuid::v4();
    run("INSERT INTO environments (id, name, active, team_id, environment_type) "
        "VALUES ($1, $2, $3, $4, $5)",
        id, name, active, team, type);
    return id;
  }

  Uuid team_ = add_team("payments");
  Uuid other_team_ = add_team("search");
  db::EnvironmentRepository store_{pool_};
};

TEST_F(EnvironmentRepositoryTest, GetReadsEveryColumnAndAnswersNotFoundForAnUnknownId) {
  // Inactive and "Production" both differ from the helper's defaults, so a read that dropped a
  // column and fell back to those defaults would show in the comparison below.
  const Uuid id = add_env(team_, "Production", false, "Production");
  auto row = store_.get_environment(id);
  ASSERT_TRUE(row) << row.error().debug();
  EXPECT_EQ(*row, (EnvironmentRow{.id = id,
                                  .name = "Production",
                                  .active = false,
                                  .team_id = team_,
                                  .environment_type = "Production"}));

  const Uuid missing = Uuid::v4();
  auto none = store_.get_environment(missing);
  ASSERT_FALSE(none);
  // The error carries the id that was asked for, not just the kind of failure.
  EXPECT_EQ(none.error(), ServiceError::not_found(missing));
}

TEST_F(EnvironmentRepositoryTest, ListingsFilterByNameAndStateWithinTheTeam) {
  // The names are picked to tell literal from wildcard matching: if "p_od" were read as a LIKE
  // pattern, its underscore would also match the "rod" spellings, such as the end of "preprod".
  add_env(team_, "Production");
  add_env(team_, "preprod", false);
  add_env(team_, "PROD-EU");
  add_env(team_, "staging", false);
  add_env(team_, "p_od-canary");
  add_env(team_, "100%-rollout");
  add_env(other_team_, "prod");

  struct Case {
    const char* label;
    // A field left unset does not filter. `.active = false` is therefore a real condition,
    // different from leaving the state out, which lists both states.
    EnvironmentFilter filter;
    std::vector<std::string> names;
  };
  // Expected names stand in byte order: digits, capitals, then small letters. "PROD-EU" precedes
  // "Production" because 'R' sorts before 'r', and "p_od-canary" precedes "preprod" because '_'
  // sorts before 'r'. A case-blind order would put "preprod" ahead of both capitalised names.
  const std::vector<Case> cases = {
      {"no filter: both states, by name",
       {},
       {"100%-rollout", "PROD-EU", "Production", "p_od-canary", "preprod", "staging"}},
      {"name anywhere, any letter case", {.name = "prod"}, {"PROD-EU", "Production", "preprod"}},
      {"empty name keeps all",
       {.name = ""},
       {"100%-rollout", "PROD-EU", "Production", "p_od-canary", "preprod", "staging"}},
      {"underscore is literal", {.name = "p_od"}, {"p_od-canary"}},
      {"percent is literal", {.name = "0%"}, {"100%-rollout"}},
      {"inactive only", {.active = false}, {"preprod", "staging"}},
      {"active only",
       {.active = true},
       {"100%-rollout", "PROD-EU", "Production", "p_od-canary"}},
      {"both filters", {.name = "PROD", .active = true}, {"PROD-EU", "Production"}},
      {"nothing matches", {.name = "qa"}, {}},
  };
  for (const auto& c : cases) {
    // Adds the label to failures reported in this round. A failed ASSERT leaves the whole test
    // body, so the cases after it do not run.
    SCOPED_TRACE(c.label);
    auto rows = store_.list_team_environments(team_, c.filter);
    ASSERT_TRUE(rows) << rows.error().debug();
    EXPECT_EQ(names_of(*rows), c.names);

    // The paged forms apply the same filters to the rows and the total.
    auto page = store_.list_team_environments_page(team_, c.filter, 0, 100);
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(names_of(page->environments), c.names);
    // At most six rows match and the page has room for 100, so the page is the full result and the
    // total must equal its length.
    EXPECT_EQ(page->total, static_cast<std::int64_t>(c.names.size()));
    // Page numbers start at 1 where offsets start at 0, so this asks for the same rows as the call
    // above.
    auto numbered = store_.list_team_environments_by_page(team_, c.filter, 1, 100);
    ASSERT_TRUE(numbered) << numbered.error().debug();
    EXPECT_EQ(names_of(numbered->environments), c.names);
    EXPECT_EQ(numbered->total, static_cast<std::int64_t>(c.names.size()));
  }
}

// Two rows qualify. The other three fail one condition apiece: one is inactive, one belongs to the
// other team, and "Production-EU" shows that the whole name must match, not a part of it.
TEST_F(EnvironmentRepositoryTest, FindActiveByNameIgnoresCaseAndSkipsInactiveAndOtherTeams) {
  const Uuid production = add_env(team_, "Production");
  const Uuid lower = add_env(team_, "production");
  add_env(team_, "PRODUCTION", false);
  add_env(other_team_, "Production");
  add_env(team_, "Production-EU");

  // The search text is spelled exactly like the inactive row, which must still be left out while
  // the two differently spelled active rows are found.
  auto found = store_.find_active_by_name(team_, "PRODUCTION");
  ASSERT_TRUE(found) << found.error().debug();
  // The size is asserted before the rows are indexed, since a shorter result would make the next
  // two lines read past its end.
  ASSERT_EQ(found->size(), 2u);
  EXPECT_EQ((*found)[0].id, production);
  EXPECT_EQ((*found)[1].id, lower);

  // Switches off the rows of this team only. The other team's "Production" stays active, so the
  // empty answer below also shows that the lookup keeps to its team.
  run("UPDATE environments SET active = FALSE WHERE team_id = $1", team_);
  auto none = store_.find_active_by_name(team_, "production");
  // No match is a successful, empty list, unlike the lookup by id, which answers an error.
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// Adds 25 rows to the base fixture. The inserts can run in the constructor because the base class,
// with its `team_` and database access, is fully built by then.
class EnvironmentPagingTest : public EnvironmentRepositoryTest {
 protected:
  // env-01 ... env-25, so that name order is number order.
  EnvironmentPagingTest() {
    // The two-digit padding matters: without it "env-10" would sort before "env-2", and the
    // expected ranges would no longer be runs of numbers.
    for (int i = 1; i <= 25; ++i) add_env(team_, fmt::format("env-{:02}", i));
  }

  // Both ends are included, so range(21, 25) gives five names.
  static std::vector<std::string> range(int first, int last) {
    std::vector<std::string> names;
    for (int i = first; i <= last; ++i) names.push_back(fmt::format("env-{:02}", i));
    return names;
  }
};

TEST_F(EnvironmentPagingTest, PageNumbersSkipWholePages) {
  struct Case {
    std::int32_t page;
    std::int32_t size;
    std::vector<std::string> names;
  };
  // A page skips (page - 1) * size rows. Page 3 of size 10 skips 20 and finds the last five, page
  // 4 skips 30 of 25 and finds none, and page 2 of size 1 skips just "env-01".
  const std::vector<Case> cases = {
      {1, 10, range(1, 10)},
      {3, 10, range(21, 25)},
      {4, 10, {}},
      {2, 1, {"env-02"}},
      {1, 0, {}},  // only the total
      // Far beyond 32 bits once multiplied: an empty page, not a wrapped offset.
      {std::numeric_limits<std::int32_t>::max(), std::numeric_limits<std::int32_t>::max(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("page {} size {}", c.page, c.size));
    auto page = store_.list_team_environments_by_page(team_, {}, c.page, c.size);
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(names_of(page->environments), c.names);
    // The total counts the matching rows whatever the page holds. It must stay 25 on the empty
    // pages too, where there is no returned row to take it from.
    EXPECT_EQ(page->total, 25);
  }
}

TEST_F(EnvironmentPagingTest, PageNumbersBelowOneAndNegativeSizesAreRefused) {
  struct Case {
    std::int32_t page;
    std::int32_t size;
    const char* message;
  };
  // A size of 0 is valid, so {0, 0} is refused for its page alone. With the smallest 32-bit page
  // number, page - 1 would overflow in that width, so the check has to come before such
  // arithmetic.
  const std::vector<Case> cases = {
      {0, 10, "Page number must be at least 1"},
      {0, 0, "Page number must be at least 1"},
      {-3, 10, "Page number must be at least 1"},
      {std::numeric_limits<std::int32_t>::min(), 10, "Page number must be at least 1"},
      {1, -1, "Page size must not be negative"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("page {} size {}", c.page, c.size));
    auto page = store_.list_team_environments_by_page(team_, {}, c.page, c.size);
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error(), ServiceError::invalid_input(c.message));
  }
}

// Unlike the page-number form, this one corrects bad input: a negative offset becomes 0 and a
// limit below 1 becomes 1. A limit of 0 thus returns one row here, while a page size of 0 returns
// none.
TEST_F(EnvironmentPagingTest, OffsetsAndLimitsAreClampedNotRefused) {
  struct Case {
    std::int64_t offset;
    std::int64_t limit;
    std::vector<std::string> names;
  };
  // From offset 23 only two of the 25 rows remain, though ten are asked for. In the last case
  // offset plus limit would exceed 64 bits, and the answer is still an empty page with the right
  // total.
  const std::vector<Case> cases = {
      {-5, 0, {"env-01"}},
      {0, -7, {"env-01"}},
      {std::numeric_limits<std::int64_t>::min(), 2, {"env-01", "env-02"}},
      {23, 10, {"env-24", "env-25"}},
      {25, 10, {}},
      {std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::max(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("offset {} limit {}", c.offset, c.limit));
    auto page = store_.list_team_environments_page(team_, {}, c.offset, c.limit);
    ASSERT_TRUE(page) << page.error().debug();
    EXPECT_EQ(names_of(page->environments), c.names);
    EXPECT_EQ(page->total, 25);
  }
}

TEST_F(EnvironmentRepositoryTest, CreationStoresTheRowAndRefusesANameTheTeamHasInAnyCase) {
  // No type is given here, and the stored row ends up as "Development".
  auto created = store_.create_environment(team_, {.name = "staging", .active = true});
  ASSERT_TRUE(created) << created.error().debug();
  EXPECT_EQ(created->name, "staging");
  EXPECT_TRUE(created->active);
  EXPECT_EQ(created->team_id, team_);
  EXPECT_EQ(created->environment_type, "Development");
  // Reads the row past the store, so that what was saved is checked and not merely what the call
  // returned.
  EXPECT_EQ(scalar("SELECT name || '|' || active || '|' || environment_type FROM environments "
                   "WHERE id = $1",
                   created->id),
            "staging|true|Development");

  auto typed = store_.create_environment(
      team_, {.name = "live", .active = false, .environment_type = "Production"});
  ASSERT_TRUE(typed) << typed.error().debug();
  EXPECT_EQ(typed->environment_type, "Production");
  EXPECT_FALSE(typed->active);

  add_env(team_, "PROD");
  auto clash = store_.create_environment(team_, {.name = "prod", .active = true});
  ASSERT_FALSE(clash);
  // The message quotes the name as requested, 'prod', and not the stored spelling "PROD".
  EXPECT_EQ(clash.error(), ServiceError::already_exists(
                               "Environment with name 'prod' already exists for team " +
                               team_.to_string()));

  // Another team's PROD, or a longer name, is no clash.
  EXPECT_TRUE(store_.create_environment(other_team_, {.name = "prod", .active = true}));
  EXPECT_TRUE(store_.create_environment(team_, {.name = "production", .active = true}));
  // Counted over both teams: the planted "PROD" and the other team's "prod". The refused creation
  // must not have added a third.
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE lower(name) = 'prod'"), 2);
}

TEST_F(EnvironmentRepositoryTest, CreationForATeamThatDoesNotExistIsADatabaseError) {
  auto created = store_.create_environment(Uuid::v4(), {.name = "qa", .active = true});
  ASSERT_FALSE(created);
  // Only the kind is compared, because the rest of the error depends on the database's own report.
  EXPECT_EQ(created.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments"), 0);
}

TEST_F(EnvironmentRepositoryTest, UpdateKeepsAbsentFieldsAndNeverMovesTheTeam) {
  const Uuid id = add_env(team_, "qa", true, "Development");
  add_env(team_, "Production");

  // An update with no fields set is no error and answers the row as it stands.
  auto unchanged = store_.update_environment(id, {});
  ASSERT_TRUE(unchanged) << unchanged.error().debug();
  EXPECT_EQ(*unchanged, (EnvironmentRow{.id = id,
                                        .name = "qa",
                                        .active = true,
                                        .team_id = team_,
                                        .environment_type = "Development"}));

  auto deactivated = store_.update_environment(id, {.active = false});
  ASSERT_TRUE(deactivated);
  EXPECT_EQ(deactivated->name, "qa");
  EXPECT_FALSE(deactivated->active);

  // The state is absent here, so the row must keep the inactive state left by the previous update.
  // These steps build on one another and cannot be reordered freely.
  auto renamed = store_.update_environment(id, {.name = "qa-eu", .environment_type = "Production"});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed, (EnvironmentRow{.id = id,
                                      .name = "qa-eu",
                                      .active = false,
                                      .team_id = team_,
                                      .environment_type = "Production"}));
  EXPECT_EQ(*store_.get_environment(id), *renamed);

  auto clash = store_.update_environment(id, {.name = "Production"});
  ASSERT_FALSE(clash);
  // A rename onto a taken name reports the general "record" text, without the name and team that
  // creation puts in its message.
  EXPECT_EQ(clash.error(), ServiceError::already_exists("record"));
  // The refused rename leaves the earlier name in place.
  EXPECT_EQ(store_.get_environment(id)->name, "qa-eu");

  const Uuid missing = Uuid::v4();
  auto none = store_.update_environment(missing, {.name = "x"});
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ServiceError::not_found(missing));
}

TEST_F(EnvironmentRepositoryTest, DeleteRemovesTheRowAndAnswersNotFoundForAnUnknownId) {
  const Uuid id = add_env(team_, "qa");
  // A second row of the same team shows that the deletion goes by id and takes nothing else with
  // it.
  const Uuid kept = add_env(team_, "prod");
  ASSERT_TRUE(store_.delete_environment(id));
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = $1", id), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM environments WHERE id = $1", kept), 1);

  // Deleting twice is not silently accepted: the second call finds no row and says so.
  auto again = store_.delete_environment(id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), ServiceError::not_found(id));
}

TEST_F(EnvironmentRepositoryTest, RebindGivesAStoreOverTheSamePool) {
  const Uuid id = add_env(team_, "qa");
  // The row was planted before the copy was made, so finding it through the copy shows that both
  // reach the same database.
  auto copy = store_.rebind();
  ASSERT_TRUE(copy);
  auto row = copy->get_environment(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->name, "qa");
}

// --- The environment service's lookup -----------------------------------------------------------

class EnvironmentLogicTest : public EnvironmentRepositoryTest {
 protected:
  // The service owns a repository of its own, separate from `store_`. Both are built on `pool_`,
  // so rows planted by the fixture are visible to the service.
  logic::EnvironmentLogic service_{std::make_unique<db::EnvironmentRepository>(pool_),
                                   db::ActivityLogRepository(pool_)};
};

TEST_F(EnvironmentLogicTest, GetAnswersTheEnvironmentWithIdsAsLowerCaseText) {
  const Uuid id = add_env(team_, "Production", true, "Production");
  const logic::EnvironmentResponse expected{.id = id.to_string(),
                                            .name = "Production",
                                            .team_id = team_.to_string(),
                                            .active = true,
                                            .environment_type = "Production"};
  auto found = service_.get_environment(id.to_string());
  ASSERT_TRUE(found) << found.error().debug();
  EXPECT_EQ(*found, expected);
  // Any form the UUID parser reads names the environment.
  auto upper = service_.get_environment(text::to_upper_ascii(id.to_string()));
  ASSERT_TRUE(upper) << upper.error().debug();
  // The ids in the answer are the same as before, so they are written from the row and not echoed
  // from the capitals in the request.
  EXPECT_EQ(*upper, expected);

  auto copy = service_.rebind();
  auto again = copy->get_environment(id.to_string());
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, expected);
}

TEST_F(EnvironmentLogicTest, GetRefusesTextThatIsNoUuidAndAnswersNotFoundForAnUnknownOne) {
  auto bad = service_.get_environment("abc");
  ASSERT_FALSE(bad);
  // The expected text is taken from the parser itself, so the test holds that the parser's message
  // is passed on without fixing its wording.
  EXPECT_EQ(bad.error(), ServiceError::invalid_input(Uuid::parse("abc").error()));

  const Uuid missing = Uuid::v4();
  auto none = service_.get_environment(missing.to_string());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), ServiceError::not_found(missing));
}

TEST_F(EnvironmentLogicTest, TheEnvironmentsOfStagesAreLoadedOnceEach) {
  const Uuid production = add_env(team_, "Production");
  const Uuid staging = add_env(team_, "staging");
  const Uuid flag = add_feature(team_, "checkout");
  add_stage(flag, staging, 0);
  add_stage(flag, production, 1);
  const Uuid other_flag = add_feature(team_, "search");
  add_stage(other_flag, production, 0);
  std::vector<db::FeatureStageRow> stages = *features_.list_feature_stages(flag);
  const auto more = *features_.list_feature_stages(other_flag);
  // The joined list has three stages but names only two environments, "Production" being used by
  // both flags.
  stages.insert(stages.end(), more.begin(), more.end());

  auto loaded =
      logic::load_environments_by_ids(std::span<const db::FeatureStageRow>(stages), service_);
  ASSERT_TRUE(loaded) << loaded.error().debug();
  // The result is keyed by environment id, so the repeated "Production" gives one entry and the
  // size is two, not three.
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ(loaded->at(production).name, "Production");
  EXPECT_EQ(loaded->at(staging).team_id, team_.to_string());

  // An environment that has gone fails the whole call.
  run("DELETE FROM features_pipeline_stages WHERE environment_id = $1", staging);
  // `stages` was read earlier and lives in memory, so it still names the staging environment after
  // its rows are gone. That is what makes the next lookup miss.
  run("DELETE FROM environments WHERE id = $1", staging);
  auto gone = logic::load_environments_by_ids(std::span<const db::FeatureStageRow>(stages),
                                              service_);
  ASSERT_FALSE(gone);
  // The error names the missing environment. "Production" still exists, but no partial result is
  // handed back.
  EXPECT_EQ(gone.error(), ServiceError::not_found(staging));
}

}  // namespace
}  // namespace quorvel::environment_repository_test
