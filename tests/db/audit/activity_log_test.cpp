// The activity store against the real schema: what a write stores and returns, the team the
// insert trigger resolves, the searches and the keyset range, the one-key metadata update, and
// failures, which come back untranslated and are logged once.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/log_repeats.hpp"
#include "database/audit/activity_log.hpp"
#include "database/columns.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::activity_log_test {
namespace {

using nlohmann::json;

// Writes, searches and updates activity rows through ActivityLogRepository, then compares the
// returned values with what plain SQL reads from the table. The fixture opens a pool on its own
// migrated database and seeds it with kBaseline, whose ids the constants below repeat, so the team
// expected on a row is known in advance. Writes go over the pool, where they stand at once, or
// through a caller's transaction, where they wait for its commit. ActivitySearchTest adds six rows
// with fixed times, against which filters, pages and the keyset walk are measured. Failing calls
// are checked for both the error returned and the log record.
Uuid id(std::string_view text) { return *Uuid::parse(text); }

// These ids are spelled out again inside kBaseline, so a change to one has to be made in both
// places.
const Uuid kTeamA = id("a0000000-0000-4000-8000-000000000001");
const Uuid kTeamB = id("b0000000-0000-4000-8000-000000000001");
const Uuid kUser = id("c0000000-0000-4000-8000-000000000001");
const Uuid kFeatureA = id("f0000000-0000-4000-8000-00000000000a");
const Uuid kFeatureB = id("f0000000-0000-4000-8000-00000000000b");
const Uuid kStageA = id("5a000000-0000-4000-8000-000000000001");
// A well-formed id that the baseline gives to no row, for references that must find nothing.
const Uuid kNoRow = id("00000000-dead-4000-8000-000000000001");

// Two teams, each with an environment and a flag; team A's flag has a stage, team B has a
// client with a registered relay.
constexpr std::string_view kBaseline = R"(
  INSERT INTO teams (id, name, description) VALUES
    ('a0000000-0000-4000-8000-000000000001', 'alpha', ''),
    ('b0000000-0000-4000-8000-000000000001', 'beta', '');
  INSERT INTO users (id, username, first_name, last_name, email) VALUES
    ('c0000000-0000-4000-8000-000000000001', 'ursula', 'Ursula', 'Ulm', 'ursula@example.com');
  INSERT INTO environments (id, name, active, team_id) VALUES
    ('e0000000-0000-4000-8000-00000000000a', 'dev', TRUE, 'a0000000-0000-4000-8000-000000000001'),
    ('e0000000-0000-4000-8000-00000000000b', 'dev', TRUE, 'b0000000-0000-4000-8000-000000000001');
  INSERT INTO features (id, key, feature_type, team_id) VALUES
    ('f0000000-0000-4000-8000-00000000000a', 'checkout', 'Simple', 'a0000000-0000-4000-8000-000000000001'),
    ('f0000000-0000-4000-8000-00000000000b', 'search', 'Simple', 'b0000000-0000-4000-8000-000000000001');
  INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, position) VALUES
    ('5a000000-0000-4000-8000-000000000001', 'f0000000-0000-4000-8000-00000000000a',
     'e0000000-0000-4000-8000-00000000000a', 0, 'first');
  INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) VALUES
    ('c1000000-0000-4000-8000-000000000001', 'b0000000-0000-4000-8000-000000000001', 'web',
     'Web', 'hash', 'e0000000-0000-4000-8000-00000000000b');
  INSERT INTO edge_relays (node_key, client_id, node_id, team_id) VALUES
    ('relay-1', 'c1000000-0000-4000-8000-000000000001', 'node-1',
     'b0000000-0000-4000-8000-000000000001');
)";

// The least a valid row needs, with no actor. Leaving metadata out stores SQL NULL, whereas
// passing json() stores a JSON null, so the two are not interchangeable.
NewActivity activity(std::string entity_type, std::string entity_id,
                     std::optional<json> metadata = std::nullopt) {
  return NewActivity{.activity_type = "something_happened",
                     .entity_type = std::move(entity_type),
                     .entity_id = std::move(entity_id),
                     .description = "Something happened",
                     .metadata = std::move(metadata)};
}

// The pool is built from the database's URL, so database_ must stay declared before pool_, and
// repository_ after it. Destruction runs the other way round and closes the pool before the
// database goes.
class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto seeded = pool_->exec(kBaseline);
    ASSERT_TRUE(seeded) << seeded.error().debug();
  }

  // The first column of the first row as text, so the query must return at least one row. SQL NULL
  // becomes "NULL" in capitals, which keeps it apart from the "null" that jsonb_typeof answers. A
  // failed query throws, since a gtest assertion cannot return from a function that has a result.
  std::string value(std::string_view sql) {
    auto result = pool_->exec(sql);
    if (!result) throw std::runtime_error(result.error().debug());
    return (*result)[0][0].is_null() ? "NULL" : (*result)[0][0].c_str();
  }

  // Counts over the pool and therefore sees only committed rows, which the transaction tests rely
  // on.
  std::int64_t rows() { return std::stoll(value("SELECT count(*) FROM activity_log")); }

  testing::MigratedDatabase database_;
  std::shared_ptr<Pool> pool_ = *Pool::connect(database_.url());
  ActivityLogRepository repository_{pool_};
};

// --- writing --------------------------------------------------------------------------------

TEST_F(ActivityLogTest, WriteStoresEveryFieldAndReturnsTheRowAsStored) {
  // Takes in the JSON kinds, nested values, and text with quotes, a backslash and non-ASCII
  // letters, so a fault in quoting or encoding shows when the object is compared.
  const json metadata = {
      {"team_id", kTeamB.to_string()},
      {"name", "Grüße \"quoted\" \\ ✓"},
      {"count", 3},
      {"ratio", 0.25},
      {"enabled", false},
      {"nothing", nullptr},
      {"nested", {{"list", {1, "two", json::object()}}}},
  };
  auto written = repository_.log_activity(NewActivity{
      .activity_type = "feature_created",
      .entity_type = "feature",
      .entity_id = kFeatureA.to_string(),
      .actor_id = kUser,
      .actor_name = "ursula",
      .description = "Created feature 'checkout'",
      .metadata = metadata,
  });
  ASSERT_TRUE(written) << written.error().debug();

  EXPECT_FALSE(written->id.is_nil());
  EXPECT_EQ(written->activity_type, "feature_created");
  EXPECT_EQ(written->entity_type, "feature");
  EXPECT_EQ(written->entity_id, kFeatureA.to_string());
  EXPECT_EQ(written->actor_id, kUser);
  EXPECT_EQ(written->actor_name, "ursula");
  EXPECT_EQ(written->description, "Created feature 'checkout'");
  EXPECT_EQ(written->metadata, metadata);
  // The metadata names team B, which wins over the flag's own team.
  EXPECT_EQ(written->team_id, kTeamB);

  // The returned time is the stored one to the microsecond, and the row has its position.
  const std::string where = " FROM activity_log WHERE id = '" + written->id.to_string() + "'";
  // Compared as whole microseconds, the precision PostgreSQL keeps, so a time rounded or shifted
  // on the way back would differ.
  EXPECT_EQ(std::to_string(to_unix_micros(written->created_at)),
            value("SELECT (EXTRACT(EPOCH FROM created_at) * 1000000)::bigint" + where));
  // The writer passes no tx_id, so a value here was filled in by the database.
  EXPECT_EQ(value("SELECT tx_id IS NOT NULL" + where), "t");
  EXPECT_EQ(value("SELECT metadata->>'name'" + where), "Grüße \"quoted\" \\ ✓");
}

TEST_F(ActivityLogTest, AbsentMetadataIsSqlNullAndJsonNullStaysJson) {
  // The first call passes no metadata at all; the second passes an optional that does hold a
  // value, and that value is JSON null.
  auto absent = repository_.log_activity(activity("user", kUser.to_string()));
  auto json_null = repository_.log_activity(activity("user", kUser.to_string(), json()));
  ASSERT_TRUE(absent && json_null);

  EXPECT_EQ(absent->metadata, std::nullopt);
  EXPECT_EQ(absent->actor_id, std::nullopt);
  EXPECT_EQ(absent->actor_name, std::nullopt);
  ASSERT_TRUE(json_null->metadata.has_value());
  EXPECT_TRUE(json_null->metadata->is_null());
  EXPECT_EQ(value("SELECT metadata IS NULL FROM activity_log WHERE id = '" +
                  absent->id.to_string() + "'"),
            "t");
  // A SQL NULL in the column would make jsonb_typeof return NULL, which value() spells "NULL". The
  // lower-case answer shows that a JSON null was stored.
  EXPECT_EQ(value("SELECT jsonb_typeof(metadata) FROM activity_log WHERE id = '" +
                  json_null->id.to_string() + "'"),
            "null");

  // Reading back gives the same distinction.
  auto found = repository_.search_activities({});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 2u);
  for (const auto& row : *found) {
    // Of the two rows only the one written with JSON null may have metadata, so the check works
    // whichever comes first.
    EXPECT_EQ(row.metadata.has_value(), row.id == json_null->id);
  }
}

// One row to write and the team expected on it; no team means the row is system-wide.
struct TeamCase {
  std::string name;
  std::string entity_type;
  std::string entity_id;
  std::optional<json> metadata;
  std::optional<Uuid> team;
};

// The team the writer gets back on the returned row, for the rules writers rely on.
TEST_F(ActivityLogTest, ReturnedRowCarriesTheTeamTheDatabaseResolved) {
  // The id contains letters, so its upper-case form is a different string, and the flag is found
  // only if case is ignored.
  std::string upper_feature = kFeatureB.to_string();
  std::transform(upper_feature.begin(), upper_feature.end(), upper_feature.begin(), ::toupper);
  // Metadata is asked before the entity. A stage of team A's flag whose metadata names team B's
  // flag goes to team B. A team key that holds no UUID is passed over: teamId "payments" is
  // skipped and team_id decides. An array is not searched for keys, even when it contains a team's
  // id. A team entity takes its own id without a lookup, so even kNoRow comes back.
  const std::vector<TeamCase> cases = {
      {"team entity is its own team, existing or not", "team", kNoRow.to_string(), {}, kNoRow},
      {"flag", "feature", kFeatureA.to_string(), {}, kTeamA},
      {"flag id in upper case", "feature", upper_feature, {}, kTeamB},
      {"stage through its flag", "stage", kStageA.to_string(), {}, kTeamA},
      {"stage with another flag in the metadata", "stage", kStageA.to_string(),
       json{{"feature_id", kFeatureB.to_string()}}, kTeamB},
      {"relay by node key", "edge_relay", "relay-1", {}, kTeamB},
      {"unknown relay", "edge_relay", "relay-9", {}, std::nullopt},
      {"user with a team", "user", kUser.to_string(), json{{"teamId", kTeamB.to_string()}}, kTeamB},
      {"team key that is no uuid is skipped", "user", kUser.to_string(),
       json{{"teamId", "payments"}, {"team_id", kTeamA.to_string()}}, kTeamA},
      {"array metadata names nothing", "user", kUser.to_string(), json::array({kTeamA.to_string()}),
       std::nullopt},
      {"user alone is system-wide", "user", kUser.to_string(), json{{"role", "x"}}, std::nullopt},
      {"other entity with a flag in the metadata", "approval_request", kNoRow.to_string(),
       json{{"featureId", kFeatureA.to_string()}}, kTeamA},
  };
  for (const auto& c : cases) {
    auto written = insert_activity_row(*pool_, activity(c.entity_type, c.entity_id, c.metadata));
    ASSERT_TRUE(written) << c.name << ": " << written.error().debug();
    EXPECT_EQ(written->team_id, c.team) << c.name;
  }
}

TEST_F(ActivityLogTest, RowsWrittenInATransactionShareItsFateAndPosition) {
  {
    // Leaving the block destroys the uncommitted transaction, which rolls the row back and gives
    // the count of zero below.
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(repository_.log_activity_in(*tx, activity("team", kTeamA.to_string())));
    // Dropped without commit.
  }
  EXPECT_EQ(rows(), 0);

  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  // This team exists only inside the open transaction. Its id on the returned rows shows that the
  // team is resolved before the commit.
  const Uuid new_team = Uuid::v4();
  ASSERT_TRUE(
      tx->exec("INSERT INTO teams (id, name, description) VALUES ($1, 'gamma', '')", new_team));
  auto first = repository_.log_activity_in(
      *tx, activity("environment", "not-yet", json{{"teamId", new_team.to_string()}}));
  // Uses the free function where the row before used the repository; both take part in the same
  // transaction.
  auto second = insert_activity_row(*tx, activity("team", new_team.to_string()));
  ASSERT_TRUE(first && second);
  // Not visible to others before the commit.
  EXPECT_EQ(rows(), 0);
  ASSERT_TRUE(tx->commit());

  EXPECT_EQ(rows(), 2);
  // Rows of one transaction share both time and tx_id, so neither can order them among themselves.
  EXPECT_EQ(first->created_at, second->created_at);
  EXPECT_EQ(first->team_id, new_team);
  EXPECT_EQ(second->team_id, new_team);
  EXPECT_EQ(value("SELECT count(DISTINCT tx_id) FROM activity_log"), "1");
}

TEST_F(ActivityLogTest, OwnConnectionWriteStaysWhenTheCallersTransactionRollsBack) {
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    ASSERT_TRUE(
        tx->exec("INSERT INTO teams (id, name, description) VALUES ($1, 'gamma', '')", Uuid::v4()));
    // Goes over the pool while tx holds a connection, so it needs a second one and does not share
    // the transaction's fate.
    ASSERT_TRUE(repository_.log_activity(activity("team", kTeamA.to_string())));
    // Visible at once, before the caller's transaction ends.
    EXPECT_EQ(rows(), 1);
  }
  // The team is rolled back while the activity row stays, which shows the two writes were
  // independent.
  EXPECT_EQ(value("SELECT count(*) FROM teams WHERE name = 'gamma'"), "0");
  EXPECT_EQ(rows(), 1);
}

// --- failures -------------------------------------------------------------------------------

TEST_F(ActivityLogTest, RefusedWritesReturnTheDatabaseErrorUntranslatedAndLogIt) {
  // Fifty characters is the most the type columns take, so one letter more makes the shortest text
  // that is refused.
  const std::string fifty(50, 'x');
  struct Case {
    std::string name;
    NewActivity activity;
    std::string sqlstate;  // empty: accepted
  };
  // Changes one thing in an otherwise valid activity, so a refusal can only come from that change.
  auto with = [](auto change) {
    NewActivity a = activity("user", "u");
    change(a);
    return a;
  };
  // The codes are PostgreSQL's own: 23503 for a broken foreign key, 22001 for text that is too
  // long and 22021 for a byte the encoding does not allow. The string with the NUL is given its
  // length, since it would otherwise end at that byte.
  const std::vector<Case> cases = {
      {"actor that is no user", with([](NewActivity& a) { a.actor_id = kNoRow; }), "23503"},
      {"activity type of 51 characters",
       with([&](NewActivity& a) { a.activity_type = fifty + "y"; }), "22001"},
      {"entity type of 51 characters", with([&](NewActivity& a) { a.entity_type = fifty + "y"; }),
       "22001"},
      {"NUL byte in the description",
       with([](NewActivity& a) { a.description = std::string("a\0b", 3); }), "22021"},
      {"50 characters, not bytes", with([](NewActivity& a) {
         a.activity_type.clear();
         // This letter takes two bytes in UTF-8, so fifty of them make 100 bytes. The write is
         // accepted, which shows the limit counts characters.
         for (int i = 0; i < 50; ++i) a.activity_type += "é";
       }),
       ""},
      {"empty texts", with([](NewActivity& a) {
         a.activity_type.clear();
         a.entity_type.clear();
         a.entity_id.clear();
         a.description.clear();
       }),
       ""},
  };
  for (const auto& c : cases) {
    testing::LogCapture logs;
    // Counted afresh for each case, because the accepted cases add rows to the same table.
    const auto before = rows();
    auto written = repository_.log_activity(c.activity);
    if (c.sqlstate.empty()) {
      EXPECT_TRUE(written) << c.name << ": " << written.error().debug();
      EXPECT_EQ(rows(), before + 1) << c.name;
      continue;
    }
    ASSERT_FALSE(written) << c.name;
    EXPECT_EQ(written.error().kind(), ErrorKind::DatabaseError) << c.name;
    // The code comes through as the database gave it, so a caller can tell a missing user from an
    // overlong text although both have the kind DatabaseError.
    EXPECT_EQ(written.error().database_failure().sqlstate, c.sqlstate) << c.name;
    EXPECT_EQ(rows(), before) << c.name;
    const auto records = logs.records();
    // One failure gives one record. The size is asserted first because the next lines read
    // records[0].
    ASSERT_EQ(records.size(), 1u) << c.name;
    EXPECT_EQ(records[0].level, spdlog::level::err);
    EXPECT_EQ(records[0].target, "cindral_backend::database");
    EXPECT_EQ(records[0].message, "Database error: " + written.error().database_failure().message);
  }
}

TEST_F(ActivityLogTest, ForeignKeyFailureKeepsItsConstraintName) {
  NewActivity a = activity("user", "u");
  a.actor_id = kNoRow;
  auto written = repository_.log_activity(a);
  ASSERT_FALSE(written);
  // The constraint's name is what tells a caller which reference was broken, as the code is the
  // same for any foreign key.
  EXPECT_EQ(written.error().database_failure().constraint, "fk_activity_log_actor");
}

TEST_F(ActivityLogTest, FailedWriteInsideATransactionFailsThatTransaction) {
  // After a failed statement PostgreSQL refuses further work in the transaction and can only roll
  // it back. An activity that cannot be written therefore takes the caller's other changes with
  // it, here the new team.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  ASSERT_TRUE(
      tx->exec("INSERT INTO teams (id, name, description) VALUES ($1, 'gamma', '')", Uuid::v4()));
  NewActivity a = activity("team", "t");
  a.activity_type = std::string(51, 'x');
  EXPECT_FALSE(repository_.log_activity_in(*tx, a));
  // The commit has to report failure; a success here would let the caller believe the team had
  // been stored.
  EXPECT_FALSE(tx->commit());
  EXPECT_EQ(value("SELECT count(*) FROM teams WHERE name = 'gamma'"), "0");
}

TEST_F(ActivityLogTest, NoConnectionToBeHadIsADatabaseErrorThatIsLogged) {
  // One connection and a wait of 50 milliseconds make the shortage certain and short.
  auto pool = Pool::connect(
      database_.url(), {.max_connections = 1, .acquire_timeout = std::chrono::milliseconds(50)});
  ASSERT_TRUE(pool);
  ActivityLogRepository repository(*pool);
  // Holds the only connection to the end of the test, so each call below times out.
  auto held = (*pool)->acquire();
  ASSERT_TRUE(held);

  testing::LogCapture logs;
  // The four calls return different result types. This reduces each to its error, or nothing on
  // success, so that one loop can check them.
  const auto failure = [](const auto& outcome) {
    return outcome ? std::nullopt : std::optional<ServiceError>(outcome.error());
  };
  for (const auto& error :
       {failure(repository.log_activity(activity("user", "u"))),
        failure(repository.search_activities({})), failure(repository.count_activities({})),
        failure(repository.set_activity_metadata(kNoRow, "k", 1))}) {
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->kind(), ErrorKind::DatabaseError);
  }
  // The first is written; its repeats are left out of the log and counted.
  EXPECT_EQ(logs.count("Database error: timed out waiting for a database connection"), 1u);
  // Four calls fail with the same message: one is logged and the other three are counted.
  EXPECT_EQ(log::repeat_limiter().recover(), 3u);
}

// --- searching ------------------------------------------------------------------------------

class ActivitySearchTest : public ActivityLogTest {
 protected:
  // The baseline goes in first because the rows below name its teams and its user.
  void SetUp() override {
    ActivityLogTest::SetUp();
    // Descriptions name the rows; r3 and r4 were written at the same instant.
    auto seeded = pool_->exec(R"(
      INSERT INTO activity_log (activity_type, entity_type, entity_id, actor_id, description,
                                created_at, team_id) VALUES
        ('feature_created', 'feature', 'F1', 'c0000000-0000-4000-8000-000000000001', 'r1',
         '2024-01-01 10:00:00.000001+00', 'a0000000-0000-4000-8000-000000000001'),
        ('feature_updated', 'feature', 'F1', NULL, 'r2',
         '2024-01-01 11:00:00+00', 'a0000000-0000-4000-8000-000000000001'),
        ('team_created', 'team', 'T', 'c0000000-0000-4000-8000-000000000001', 'r3',
         '2024-01-02 09:00:00.5+00', 'a0000000-0000-4000-8000-000000000001'),
        ('team_created', 'team', 'T2', NULL, 'r4',
         '2024-01-02 09:00:00.5+00', 'b0000000-0000-4000-8000-000000000001'),
        ('user_created', 'user', 'U', 'c0000000-0000-4000-8000-000000000001', 'r5',
         '2024-01-03 00:00:00+00', NULL),
        ('role_created', '', 'R', NULL, 'r6', '2024-01-04 00:00:00+00', NULL);
    )");
    ASSERT_TRUE(seeded) << seeded.error().debug();
  }

  static Timestamp time(std::string_view text) { return *parse_timestamptz(text); }

  // Keeps the order of the rows, for tests of sorting and paging.
  static std::vector<std::string> names(const std::vector<ActivityLog>& rows) {
    std::vector<std::string> out;
    for (const auto& row : rows) out.push_back(row.description);
    return out;
  }

  // Drops the order, and would also hide a row returned twice, so callers check the number of rows
  // or the count as well.
  static std::set<std::string> name_set(const std::vector<ActivityLog>& rows) {
    auto list = names(rows);
    return {list.begin(), list.end()};
  }
};

TEST_F(ActivitySearchTest, EachFilterAndTheirCombinationsSelectTheirRows) {
  // The odd microsecond lets the lower bound be tested at full precision: the exact time includes
  // r1, and one microsecond later leaves it out.
  const Timestamp r1 = time("2024-01-01 10:00:00.000001+00");
  const Timestamp r3 = time("2024-01-02 09:00:00.5+00");
  using Names = std::set<std::string>;
  const Names all = {"r1", "r2", "r3", "r4", "r5", "r6"};
  struct Case {
    std::string name;
    ActivitySearch search;
    Names expected;
  };
  // Conditions are joined by AND, and an exclusion outweighs an inclusion: asking for created and
  // updated flags while excluding updated leaves r1. An empty list adds no condition, but an empty
  // entity type does and finds only r6. Both date bounds are inclusive, so equal bounds still find
  // the two rows of that instant.
  const std::vector<Case> cases = {
      {"nothing", {}, all},
      {"empty type list adds no condition", {.activity_types = std::vector<std::string>{}}, all},
      {"types",
       {.activity_types = std::vector<std::string>{"feature_created", "team_created"}},
       {"r1", "r3", "r4"}},
      {"empty exclusion list", {.exclude_activity_types = std::vector<std::string>{}}, all},
      {"excluded types",
       {.exclude_activity_types = std::vector<std::string>{"feature_created", "feature_updated"}},
       {"r3", "r4", "r5", "r6"}},
      {"types and exclusions",
       {.activity_types = std::vector<std::string>{"feature_created", "feature_updated"},
        .exclude_activity_types = std::vector<std::string>{"feature_updated"}},
       {"r1"}},
      {"entity type", {.entity_type = "team"}, {"r3", "r4"}},
      {"entity type is exact", {.entity_type = "Team"}, {}},
      {"empty entity type is a condition", {.entity_type = ""}, {"r6"}},
      {"entity id", {.entity_id = "F1"}, {"r1", "r2"}},
      {"actor", {.actor_id = kUser}, {"r1", "r3", "r5"}},
      {"from is inclusive to the microsecond", {.from_date = r1}, all},
      {"from one microsecond later",
       {.from_date = r1 + std::chrono::microseconds(1)},
       {"r2", "r3", "r4", "r5", "r6"}},
      {"to is inclusive", {.to_date = r3}, {"r1", "r2", "r3", "r4"}},
      {"from equal to to is that instant", {.from_date = r3, .to_date = r3}, {"r3", "r4"}},
      {"team", {.team_id = kTeamA}, {"r1", "r2", "r3"}},
      {"entity type and team", {.entity_type = "team", .team_id = kTeamA}, {"r3"}},
      {"every field at once",
       {.activity_types = std::vector<std::string>{"team_created", "user_created"},
        .exclude_activity_types = std::vector<std::string>{"user_created"},
        .entity_type = "team",
        .entity_id = "T",
        .actor_id = kUser,
        .from_date = r1,
        .to_date = r3,
        .team_id = kTeamA},
       {"r3"}},
  };
  for (const auto& c : cases) {
    auto found = repository_.search_activities(c.search);
    ASSERT_TRUE(found) << c.name << ": " << found.error().debug();
    EXPECT_EQ(name_set(*found), c.expected) << c.name;
    auto counted = repository_.count_activities(c.search);
    ASSERT_TRUE(counted) << c.name;
    // Count and search must apply the same conditions, or a page's total would not fit its rows.
    // This also catches a duplicate that the set comparison hides.
    EXPECT_EQ(*counted, static_cast<std::int64_t>(c.expected.size())) << c.name;
  }
}

TEST_F(ActivitySearchTest, NewestComeFirstAndLimitAndOffsetCutThePage) {
  // Team A is used because its three rows have different times, so newest first has just one
  // possible order.
  auto team_a = repository_.search_activities({.team_id = kTeamA});
  ASSERT_TRUE(team_a);
  EXPECT_EQ(names(*team_a), (std::vector<std::string>{"r3", "r2", "r1"}));
  EXPECT_EQ(team_a->front().created_at, time("2024-01-02 09:00:00.5+00"));
  EXPECT_EQ(team_a->front().team_id, kTeamA);
  EXPECT_EQ(team_a->front().actor_id, kUser);

  // Skipping one of r3, r2, r1 and taking two gives r2 and r1. The total stays 3, as it counts the
  // matches before the page is cut.
  auto page = repository_.search_activities_page({.team_id = kTeamA, .limit = 2, .offset = 1});
  ASSERT_TRUE(page);
  EXPECT_EQ(names(page->activities), (std::vector<std::string>{"r2", "r1"}));
  EXPECT_EQ(page->total, 3);

  auto first = repository_.search_activities({.limit = 2});
  ASSERT_TRUE(first);
  EXPECT_EQ(names(*first), (std::vector<std::string>{"r6", "r5"}));

  // A limit of zero means no rows, not no limit, and the total is still counted.
  auto none = repository_.search_activities_page({.limit = 0});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->activities.empty());
  EXPECT_EQ(none->total, 6);

  // An offset equal to the number of rows is just past the last one and gives an empty result, not
  // an error.
  auto past_the_end = repository_.search_activities({.offset = 6});
  ASSERT_TRUE(past_the_end);
  EXPECT_TRUE(past_the_end->empty());
}

TEST_F(ActivitySearchTest, KeysetRangeWalksEveryRowOnceInPositionOrder) {
  // These five types cover all six rows, since two rows are of type team_created.
  const std::vector<std::string> types = {"feature_created", "feature_updated", "team_created",
                                          "user_created", "role_created"};
  const Timestamp from = time("2024-01-01 00:00:00+00");
  const Timestamp to = time("2024-12-31 00:00:00+00");

  std::vector<ActivityLog> walked;
  std::optional<ActivityPosition> after;
  // With two rows a batch, three full batches are followed by an empty fourth that ends the walk.
  // The bound of ten stops the test if the position ever failed to advance.
  for (int batch = 0; batch < 10; ++batch) {
    auto rows = repository_.list_activities_range(types, from, to, after, 2);
    ASSERT_TRUE(rows) << rows.error().debug();
    walked.insert(walked.end(), rows->begin(), rows->end());
    if (rows->size() < 2) break;
    // The position is time and id together. By time alone, rows of the same instant, such as r3
    // and r4, could not be told apart when a batch ends between them.
    after = ActivityPosition{rows->back().created_at, rows->back().id};
  }
  // The size is checked on its own because the set below would not notice a row walked twice.
  ASSERT_EQ(walked.size(), 6u);
  EXPECT_EQ(name_set(walked), (std::set<std::string>{"r1", "r2", "r3", "r4", "r5", "r6"}));
  // The range runs oldest first, the reverse of the search, with the id deciding between equal
  // times.
  EXPECT_TRUE(std::is_sorted(walked.begin(), walked.end(), [](const auto& a, const auto& b) {
    return std::tie(a.created_at, a.id) < std::tie(b.created_at, b.id);
  }));

  auto first = repository_.list_activities_for_export(types, from, to, 3);
  ASSERT_TRUE(first);
  // Compared with the walk and not with fixed names: r3 and r4 share a time and their ids are not
  // set by the test, so either may come third.
  EXPECT_EQ(names(*first), (std::vector<std::string>({walked[0].description, walked[1].description,
                                                      walked[2].description})));
}

TEST_F(ActivitySearchTest, KeysetRangeBoundsAreInclusiveAndNeedTypes) {
  // r1 lies exactly on the lower bound and r5 exactly on the upper, and both are returned. r6 has
  // a listed type but falls a day after the end.
  auto bounded = repository_.list_activities_range(
      {"feature_created", "user_created", "role_created"}, time("2024-01-01 10:00:00.000001+00"),
      time("2024-01-03 00:00:00+00"), std::nullopt, 100);
  ASSERT_TRUE(bounded);
  EXPECT_EQ(names(*bounded), (std::vector<std::string>{"r1", "r5"}));

  // No types means no rows here, even over a century. In the search an empty type list adds no
  // condition.
  auto no_types = repository_.list_activities_range(
      {}, time("2000-01-01 00:00:00+00"), time("2100-01-01 00:00:00+00"), std::nullopt, 100);
  ASSERT_TRUE(no_types);
  EXPECT_TRUE(no_types->empty());
}

// --- metadata key ---------------------------------------------------------------------------

TEST_F(ActivityLogTest, MetadataKeyIsSetAloneAndLeavesTeamAndPositionAlone) {
  auto bare = repository_.log_activity(activity("feature", kFeatureA.to_string()));
  auto with = repository_.log_activity(
      activity("feature", kFeatureA.to_string(), json{{"a", 1}, {"b", 2}}));
  ASSERT_TRUE(bare && with);
  // Joins the three columns that must not change into one text, for comparison before and after
  // the updates.
  const auto position = [&](const Uuid& row) {
    return value(
        "SELECT concat_ws('|', team_id, created_at, tx_id) FROM activity_log WHERE id = '" +
        row.to_string() + "'");
  };
  const std::string bare_position = position(bare->id);
  const std::string with_position = position(with->id);

  // The row has no metadata yet, so setting a key must create the object that holds it.
  ASSERT_TRUE(repository_.set_activity_metadata(bare->id, "jira", json{{"key", "X-1"}}));
  // Replaces b and must leave a as it was. The value also changes from a number to a string.
  ASSERT_TRUE(repository_.set_activity_metadata(with->id, "b", "x"));
  // The quote in the key must arrive as plain text and not end a string in the statement.
  ASSERT_TRUE(repository_.set_activity_metadata(with->id, "c'd", json::array({true})));
  // An id that names no row succeeds and changes nothing.
  ASSERT_TRUE(repository_.set_activity_metadata(kNoRow, "a", 9));

  auto rows = repository_.search_activities({});
  ASSERT_TRUE(rows);
  std::map<Uuid, json> metadata;
  // Missing metadata gets a marker of its own, so a row left without any could not pass for one
  // with an expected value.
  for (const auto& row : *rows) metadata[row.id] = row.metadata.value_or(json("absent"));
  EXPECT_EQ(metadata[bare->id], json::parse(R"({"jira": {"key": "X-1"}})"));
  EXPECT_EQ(metadata[with->id], json::parse(R"({"a": 1, "b": "x", "c'd": [true]})"));
  // Changing metadata must not resolve the team again or give the row a new time or tx_id.
  EXPECT_EQ(position(bare->id), bare_position);
  EXPECT_EQ(position(with->id), with_position);
  EXPECT_EQ(bare->team_id, kTeamA);
}

TEST_F(ActivityLogTest, MetadataKeyOnAnArrayIsRefusedByTheDatabase) {
  // An array has positions and no named keys, so PostgreSQL cannot set "k" in it.
  auto row = repository_.log_activity(activity("user", "u", json::array({1, 2})));
  ASSERT_TRUE(row);
  testing::LogCapture logs;
  auto outcome = repository_.set_activity_metadata(row->id, "k", 1);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(logs.records().size(), 1u);
  // The refused update leaves the array as it was. The table holds only this row, so the query
  // needs no condition.
  EXPECT_EQ(value("SELECT metadata::text FROM activity_log"), "[1, 2]");
}

}  // namespace
}  // namespace quorvel::db::activity_log_test
