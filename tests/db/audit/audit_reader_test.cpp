// The audit reader against the real schema: the two regions and their order, cursors in both
// directions, the filters, and above all that rows of transactions that commit late (or out of
// order) are never handed out behind a position a reader already has.
//
// Transaction ids are cluster-wide, so a writing transaction of another test on the same server
// can hold rows back for a moment; reads that expect rows to have become visible wait for them.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "database/audit/audit_event.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::audit_reader_test {
namespace {

using nlohmann::json;

Uuid id(std::string_view text) { return *Uuid::parse(text); }
Timestamp at(std::string_view text) { return *parse_rfc3339(text); }

const Uuid kUser = id("c0000000-0000-4000-8000-000000000001");
const Uuid kClient = id("c0000000-0000-4000-8000-000000000002");
const Uuid kTeam = id("a0000000-0000-4000-8000-000000000001");

constexpr std::string_view kBaseline = R"(
  INSERT INTO teams (id, name, description) VALUES
    ('a0000000-0000-4000-8000-000000000001', 'alpha', '');
  INSERT INTO users (id, username, first_name, last_name, email) VALUES
    ('c0000000-0000-4000-8000-000000000001', 'ursula', 'U', 'U', 'ursula@example.com'),
    ('c0000000-0000-4000-8000-000000000002', 'robot', 'R', 'R', 'robot@example.com');
  INSERT INTO system_clients (id, team_id, name, expires_at) VALUES
    ('c0000000-0000-4000-8000-000000000002', 'a0000000-0000-4000-8000-000000000001', 'robot',
     '2999-01-01T00:00:00Z');
)";

std::vector<std::string> descriptions(const std::vector<AuditRow>& rows) {
  std::vector<std::string> out;
  for (const auto& row : rows) out.push_back(row.activity.description);
  return out;
}

class AuditReaderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto seeded = pool_->exec(kBaseline);
    ASSERT_TRUE(seeded) << seeded.error().debug();
  }

  // A row as written before the table recorded transactions.
  Uuid legacy(std::string description, std::string_view created_at,
              std::optional<Uuid> id = std::nullopt) {
    auto result = pool_->exec(
        "INSERT INTO activity_log (id, activity_type, entity_type, entity_id, description, "
        "created_at, tx_id) VALUES (COALESCE($1::uuid, gen_random_uuid()), 'legacy_thing', "
        "'thing', 'x', $2, $3, NULL) RETURNING id",
        id, description, at(created_at));
    if (!result) throw std::runtime_error(result.error().debug());
    return read_id(*result);
  }

  NewActivity activity(std::string description, std::string activity_type = "thing_done",
                       std::optional<Uuid> actor = std::nullopt) {
    return NewActivity{.activity_type = std::move(activity_type),
                       .entity_type = "thing",
                       .entity_id = "x",
                       .actor_id = actor,
                       .description = std::move(description)};
  }

  // A row committed in a transaction of its own.
  Uuid committed(std::string description, std::string activity_type = "thing_done",
                 std::optional<Uuid> actor = std::nullopt) {
    auto row = insert_activity_row(
        *pool_, activity(std::move(description), std::move(activity_type), actor));
    if (!row) throw std::runtime_error(row.error().debug());
    return row->id;
  }

  static Uuid read_id(const pqxx::result& result) { return *Uuid::parse(result[0][0].c_str()); }

  std::vector<AuditRow> read(AuditFilter filter) {
    auto rows = repository_.list_audit_rows(filter);
    if (!rows) throw std::runtime_error(rows.error().debug());
    return *rows;
  }

  // Reads until at least `count` rows are visible (another test's transaction on the server
  // may hold them back for a moment).
  std::vector<AuditRow> read_at_least(AuditFilter filter, std::size_t count) {
    for (int attempt = 0;; ++attempt) {
      auto rows = read(filter);
      if (rows.size() >= count || attempt == 300) return rows;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  testing::MigratedDatabase database_;
  std::shared_ptr<Pool> pool_ = *Pool::connect(database_.url());
  AuditEventRepository repository_{pool_};
};

TEST_F(AuditReaderTest, EmptyTableAndEmptyTypeLists) {
  EXPECT_TRUE(read({}).empty());
  committed("one");
  AuditFilter no_types;
  no_types.types = std::vector<std::string>{};
  EXPECT_TRUE(read(no_types).empty());
  AuditFilter no_exclusions;
  no_exclusions.exclude_types = std::vector<std::string>{};
  EXPECT_EQ(read_at_least(no_exclusions, 1).size(), 1u);
}

TEST_F(AuditReaderTest, LegacyRegionFirstThenCommittedInBothDirections) {
  legacy("legacy-2", "2020-01-02T00:00:00Z");
  legacy("legacy-1", "2020-01-01T00:00:00Z");
  committed("committed-1");
  committed("committed-2");
  // A legacy row stamped later than every committed one still comes first.
  legacy("legacy-3", "2999-01-01T00:00:00Z");

  AuditFilter ascending;
  EXPECT_EQ(
      descriptions(read_at_least(ascending, 5)),
      (std::vector<std::string>{"legacy-1", "legacy-2", "legacy-3", "committed-1", "committed-2"}));
  AuditFilter descending;
  descending.order = AuditOrder::Descending;
  EXPECT_EQ(
      descriptions(read(descending)),
      (std::vector<std::string>{"committed-2", "committed-1", "legacy-3", "legacy-2", "legacy-1"}));
}

TEST_F(AuditReaderTest, PagesCrossFromLegacyIntoCommitted) {
  legacy("legacy-1", "2020-01-01T00:00:00Z");
  legacy("legacy-2", "2020-01-02T00:00:00Z");
  committed("committed-1");
  committed("committed-2");
  read_at_least({}, 4);

  AuditFilter page;
  page.limit = 3;
  auto first = read(page);
  ASSERT_EQ(descriptions(first), (std::vector<std::string>{"legacy-1", "legacy-2", "committed-1"}));
  EXPECT_FALSE(first[0].tx_id);
  ASSERT_TRUE(first[2].tx_id);
  const auto position = first[2].position();
  ASSERT_TRUE(std::holds_alternative<CommittedPosition>(position));
  EXPECT_EQ(std::get<CommittedPosition>(position).tx_id, *first[2].tx_id);

  page.cursor = position;
  EXPECT_EQ(descriptions(read(page)), std::vector<std::string>{"committed-2"});

  // A legacy cursor read ascending still has the whole committed region ahead of it...
  page.cursor = first[0].position();
  EXPECT_EQ(descriptions(read(page)),
            (std::vector<std::string>{"legacy-2", "committed-1", "committed-2"}));
  // ... and read descending only legacy rows before it.
  page.order = AuditOrder::Descending;
  page.cursor = first[1].position();
  EXPECT_EQ(descriptions(read(page)), std::vector<std::string>{"legacy-1"});
  // A committed cursor read descending goes on into the legacy region.
  page.cursor = position;
  EXPECT_EQ(descriptions(read(page)), (std::vector<std::string>{"legacy-2", "legacy-1"}));
}

TEST_F(AuditReaderTest, RowsOfOneTransactionComeInIdOrder) {
  const Uuid low = id("00000000-0000-4000-8000-000000000001");
  const Uuid high = id("ffffffff-0000-4000-8000-000000000001");
  {
    auto tx = pool_->begin().value();
    // Written high first: the order is by id, not by insertion.
    ASSERT_TRUE(
        tx.exec("INSERT INTO activity_log (id, activity_type, entity_type, entity_id, "
                "description) VALUES ($1, 't', 'thing', 'x', 'high'), ($2, 't', 'thing', "
                "'x', 'low')",
                high, low));
    ASSERT_TRUE(tx.commit());
  }
  auto rows = read_at_least({}, 2);
  ASSERT_EQ(descriptions(rows), (std::vector<std::string>{"low", "high"}));
  EXPECT_EQ(rows[0].tx_id, rows[1].tx_id);

  AuditFilter after_first;
  after_first.cursor = rows[0].position();
  EXPECT_EQ(descriptions(read(after_first)), std::vector<std::string>{"high"});
  AuditFilter before_second;
  before_second.order = AuditOrder::Descending;
  before_second.cursor = rows[1].position();
  EXPECT_EQ(descriptions(read(before_second)), std::vector<std::string>{"low"});
  // Legacy rows of one instant likewise.
  legacy("legacy-high", "2020-01-01T00:00:00Z", id("ffffffff-0000-4000-8000-000000000002"));
  legacy("legacy-low", "2020-01-01T00:00:00Z", id("00000000-0000-4000-8000-000000000002"));
  AuditFilter legacy_only;
  legacy_only.limit = 2;
  EXPECT_EQ(descriptions(read(legacy_only)),
            (std::vector<std::string>{"legacy-low", "legacy-high"}));
}

TEST_F(AuditReaderTest, TimeBoundsAreHalfOpen) {
  legacy("at-noon", "2024-01-01T12:00:00Z");
  legacy("before", "2024-01-01T11:59:59.999999Z");
  AuditFilter filter;
  filter.from = at("2024-01-01T12:00:00Z");
  filter.to = at("2024-01-01T12:00:00Z");
  EXPECT_TRUE(read(filter).empty());
  filter.from = at("2024-01-01T00:00:00Z");
  EXPECT_EQ(descriptions(read(filter)), std::vector<std::string>{"before"});
  filter.to = at("2024-01-01T12:00:00.000001Z");
  EXPECT_EQ(descriptions(read(filter)), (std::vector<std::string>{"before", "at-noon"}));
}

TEST_F(AuditReaderTest, Filters) {
  committed("by-user", "feature_created", kUser);
  committed("by-client", "feature_updated", kClient);
  auto team_row = insert_activity_row(*pool_, NewActivity{.activity_type = "team_updated",
                                                          .entity_type = "team",
                                                          .entity_id = kTeam.to_string(),
                                                          .description = "team-row"});
  ASSERT_TRUE(team_row);
  read_at_least({}, 3);

  struct Case {
    std::function<void(AuditFilter&)> set;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {[](AuditFilter& f) { f.actor_id = kUser; }, {"by-user"}},
      {[](AuditFilter& f) { f.team_id = kTeam; }, {"team-row"}},
      {[](AuditFilter& f) {
         f.types = std::vector<std::string>{"feature_updated", "nope"};
       },
       {"by-client"}},
      {[](AuditFilter& f) { f.exclude_types = std::vector<std::string>{"feature_updated"}; },
       {"by-user", "team-row"}},
      {[](AuditFilter& f) { f.entity_type = "team"; }, {"team-row"}},
      {[](AuditFilter& f) { f.entity_id = kTeam.to_string(); }, {"team-row"}},
      {[](AuditFilter& f) { f.entity_type = ""; }, {}},
  };
  for (std::size_t k = 0; k < cases.size(); ++k) {
    AuditFilter filter;
    cases[k].set(filter);
    EXPECT_EQ(descriptions(read(filter)), cases[k].expected) << "case " << k;
  }

  auto rows = read({});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(rows[0].actor_is_system_client);
  EXPECT_TRUE(rows[1].actor_is_system_client);
  EXPECT_FALSE(rows[2].actor_is_system_client);  // no actor
  EXPECT_EQ(rows[2].activity.team_id, kTeam);
}

TEST_F(AuditReaderTest, OpenTransactionHoldsBackLaterRows) {
  committed("before");
  read_at_least({}, 1);

  auto open = pool_->begin().value();
  ASSERT_TRUE(insert_activity_row(open, activity("in-open")));
  // Committed after the open transaction took its id: held back with it.
  committed("after-1");
  committed("after-2");
  EXPECT_EQ(descriptions(read({})), std::vector<std::string>{"before"});

  ASSERT_TRUE(open.commit());
  EXPECT_EQ(descriptions(read_at_least({}, 4)),
            (std::vector<std::string>{"before", "in-open", "after-1", "after-2"}));
}

// Two writers commit in the opposite order of their transaction ids while a poller pages
// through with limit 1: every row is handed out exactly once, in transaction order.
TEST_F(AuditReaderTest, PagingLosesAndRepeatsNothingWhenCommitsComeOutOfOrder) {
  std::vector<Uuid> seen;
  std::optional<AuditCursor> cursor;
  auto poll = [&] {
    while (true) {
      AuditFilter page;
      page.limit = 1;
      page.cursor = cursor;
      auto rows = read(page);
      if (rows.empty()) return;
      seen.push_back(rows.back().activity.id);
      cursor = rows.back().position();
    }
  };

  const Uuid first = committed("first");
  read_at_least({}, 1);
  poll();

  auto early = pool_->begin().value();
  auto early_row = insert_activity_row(early, activity("early"));
  ASSERT_TRUE(early_row);
  auto late = pool_->begin().value();
  auto late_row = insert_activity_row(late, activity("late"));
  ASSERT_TRUE(late_row);
  const Uuid between = committed("between");
  poll();

  ASSERT_TRUE(late.commit());  // the later transaction commits first
  poll();
  EXPECT_EQ(seen, std::vector<Uuid>{first}) << "rows behind a running transaction leaked";

  auto early_second = insert_activity_row(early, activity("early-2"));
  ASSERT_TRUE(early_second);
  ASSERT_TRUE(early.commit());
  read_at_least({}, 5);
  poll();

  const std::vector<Uuid> expected = {first, early_row->id, early_second->id, late_row->id,
                                      between};
  ASSERT_EQ(seen.size(), expected.size());
  // Rows of one transaction come in id order.
  EXPECT_EQ(seen[0], first);
  EXPECT_EQ(std::set<Uuid>(seen.begin() + 1, seen.begin() + 3),
            (std::set<Uuid>{early_row->id, early_second->id}));
  EXPECT_LT(seen[1], seen[2]);
  EXPECT_EQ(seen[3], late_row->id);
  EXPECT_EQ(seen[4], between);
  EXPECT_EQ(std::set<Uuid>(seen.begin(), seen.end()).size(), seen.size());
}

TEST_F(AuditReaderTest, InstallationSource) {
  auto source = repository_.installation_id();
  ASSERT_TRUE(source) << source.error().debug();
  EXPECT_EQ(source->product, "quorvel");
  EXPECT_EQ(source->version, "2.0.1");
  auto stored = pool_->exec("SELECT id FROM installation");
  ASSERT_TRUE(stored);
  EXPECT_EQ(source->installation_id.to_string(), (*stored)[0][0].c_str());
  EXPECT_EQ(repository_.clone_box()->installation_id().value(), *source);

  ASSERT_TRUE(pool_->exec("DELETE FROM installation"));
  auto missing = repository_.installation_id();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::DatabaseError);
}

TEST_F(AuditReaderTest, FailuresComeBackAsDatabaseErrors) {
  // A number no double can hold cannot be decoded; the whole read fails, nothing partial.
  committed("fine");
  ASSERT_TRUE(pool_->exec(
      "INSERT INTO activity_log (activity_type, entity_type, entity_id, description, metadata) "
      "VALUES ('t', 'thing', 'x', 'huge', '{\"n\": 1e400}')"));
  for (int attempt = 0; attempt < 300; ++attempt) {  // until the rows are visible
    if (!repository_.list_audit_rows({})) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto rows = repository_.list_audit_rows({});
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), ErrorKind::DatabaseError);

  ASSERT_TRUE(pool_->exec("ALTER TABLE activity_log RENAME TO activity_log_gone"));
  auto gone = repository_.list_audit_rows({});
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().database_failure().sqlstate, "42P01");
}

}  // namespace
}  // namespace quorvel::db::audit_reader_test
