// Teams against the real schema: the store and its name rule, what a team owns, the team
// service with its activity records and announcements, and the migration that makes names
// unique without regard to letter case.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "core/log_repeats.hpp"
#include "database/audit/activity_log.hpp"
#include "database/identity/team.hpp"
#include "database/migrations.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/team.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::team_store_test {
namespace {

using db::Team;
using db::TeamRepository;
using logic::ActingUser;
using logic::NotificationRequest;
using logic::TeamDto;
using logic::TeamLogic;

// Version under which the last test looks up the migration that builds the unique index on
// lower-cased names.
constexpr std::int64_t kCaseInsensitiveNames = 20261026120000;

class TeamStoreTest : public ::testing::Test {
 protected:
  void run(std::string_view sql) { ASSERT_TRUE(pool_->exec(sql)) << sql; }

  // Goes through the store and not through SQL, so the rule on unique names applies to test data
  // as well. A refused insert fails the test and yields an empty Team.
  Team add(std::string_view name, std::string_view description = "") {
    auto team = teams_.insert_team(name, description);
    EXPECT_TRUE(team) << name;
    return team.value_or(Team{});
  }

  // Stores a user that other rows can point to, such as team memberships and the actor of an
  // activity. The email is made from the name, so different names give different emails.
  Uuid add_user(std::string_view name) {
    const Uuid user = Uuid::v4();
    EXPECT_TRUE(
        pool_->exec("INSERT INTO users (id, username, password_hash, first_name, last_name, email) "
                    "VALUES ($1, $2, 'x', 'A', 'B', $3)",
                    user, name, std::string(name) + "@example.com"));
    return user;
  }

  // Gives the first column of the first row as text. A failed query, no rows and NULL all give
  // "<null>", and only the first of these fails the test.
  std::string text(std::string_view sql) {
    auto rows = pool_->exec(sql);
    EXPECT_TRUE(rows) << sql;
    if (!rows || rows->empty() || (*rows)[0][0].is_null()) return "<null>";
    return (*rows)[0][0].c_str();
  }

  // Searches by a single activity type and leaves the other criteria at their defaults, so a test
  // can tell created, updated and deleted records apart.
  std::vector<db::ActivityLog> activities(std::string_view type) {
    db::ActivitySearch search;
    search.activity_types = std::vector<std::string>{std::string(type)};
    auto found = activity_store_.search_activities(search);
    EXPECT_TRUE(found);
    return found.value_or(std::vector<db::ActivityLog>{});
  }

  // Each member is built from those above it: the pool from the database's address, the
  // repositories from the pool. The order of declaration must stay, since it also decides that the
  // repositories and the pool are destroyed before the database.
  testing::MigratedDatabase database_;
  std::shared_ptr<db::Pool> pool_ = *db::Pool::connect(database_.url());
  TeamRepository teams_{pool_};
  db::ActivityLogRepository activity_store_{pool_};
};

std::vector<std::string> names_of(const std::vector<Team>& teams) {
  std::vector<std::string> names;
  for (const auto& team : teams) names.push_back(team.name);
  return names;
}

// --- the store ---------------------------------------------------------------------------------

TEST_F(TeamStoreTest, ListFindsNamesContainingTheFilterInAnyLetterCase) {
  // Names whose order is the same under every collation.
  for (const auto* name : {"Platform", "Ops", "DevOps", "Abc", "Adc"}) add(name);
  struct Case {
    std::optional<std::string> filter;
    std::vector<std::string> names;
  };
  // The teams are added with Platform first, so the expected lists also prove sorting by name. No
  // filter and an empty filter both give every team.
  const std::vector<Case> cases = {
      {std::nullopt, {"Abc", "Adc", "DevOps", "Ops", "Platform"}},
      {"ops", {"DevOps", "Ops"}},
      {"OPS", {"DevOps", "Ops"}},
      {"a_c", {"Abc", "Adc"}},  // a LIKE pattern: '_' is any character
      {"", {"Abc", "Adc", "DevOps", "Ops", "Platform"}},
      {"nothing", {}},
  };
  for (const auto& c : cases) {
    auto listed = teams_.list_teams(c.filter);
    ASSERT_TRUE(listed);
    EXPECT_EQ(names_of(*listed), c.names) << c.filter.value_or("<none>");
  }
}

TEST_F(TeamStoreTest, MissingTeamsAreNotFound) {
  const Uuid missing = Uuid::v4();
  EXPECT_EQ(teams_.get_by_id(missing).error(), ServiceError::not_found(missing));
  EXPECT_EQ(teams_.delete_team(missing).error(), ServiceError::not_found(missing));
  // The name here is valid and free, so the missing row is the only thing that can be refused.
  EXPECT_EQ(teams_.update_team(missing, "Name", std::nullopt).error(),
            ServiceError::not_found(missing));
}

TEST_F(TeamStoreTest, UpdateKeepsWhatIsNotGiven) {
  const Team team = add("Ops", "runs things");
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> description;
    Team after;
  };
  // The cases run in order on the same row, and each starts from what the one before left. The
  // third expects an empty description because the second cleared it: an empty string is a value
  // to store, while nullopt keeps the old one.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, {team.id, "Ops", "runs things"}},
      {std::nullopt, "", {team.id, "Ops", ""}},
      {"Operations", std::nullopt, {team.id, "Operations", ""}},
      {"Ops", "again", {team.id, "Ops", "again"}},
  };
  for (const auto& c : cases) {
    auto updated = teams_.update_team(team.id, c.name, c.description);
    ASSERT_TRUE(updated);
    // Checks the returned team and then the stored one, so an update that answers correctly
    // without writing would be caught.
    EXPECT_EQ(*updated, c.after);
    EXPECT_EQ(*teams_.get_by_id(team.id), c.after);
  }
}

TEST_F(TeamStoreTest, NamesAreUniqueWithoutRegardToLetterCase) {
  const Team ops = add("Ops");
  const Team dev = add("Dev");
  for (const auto* name : {"Ops", "ops", "OPS"}) {
    // The message quotes the name as it was asked for, not as it is stored: asking for "ops" while
    // "Ops" exists reports 'ops'.
    EXPECT_EQ(
        teams_.insert_team(name, "").error(),
        ServiceError::already_exists(std::string("Team with name '") + name + "' already exists"))
        << name;
  }
  EXPECT_EQ(teams_.update_team(dev.id, "oPs", std::nullopt).error(),
            ServiceError::already_exists("Team with name 'oPs' already exists"));
  // A team may change the letter case of its own name.
  EXPECT_TRUE(teams_.update_team(ops.id, "OPS", std::nullopt));
  // Two rows remain, so the three refused inserts and the refused rename changed nothing, while
  // the change of "Ops" to "OPS" was stored.
  EXPECT_EQ(text("SELECT string_agg(name, ',' ORDER BY name) FROM teams"), "Dev,OPS");
}

TEST_F(TeamStoreTest, DeleteRemovesTheTeamsMappingsAndWhatCascades) {
  const Team doomed = add("Doomed");
  const Team kept = add("Kept");
  const Uuid user = add_user("ann");
  const Uuid provider = Uuid::v4();
  ASSERT_TRUE(
      pool_->exec("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) "
                  "VALUES ($1, 'idp', 'IdP', 'https://idp.test', 'c')",
                  provider));
  // A mapping's target_id may name a team or a role depending on target_type, so a foreign key to
  // teams cannot clean it up and the delete has to remove such rows itself. Only g1 points at the
  // doomed team; g2 points at another team and g3 at a role, and both must stay.
  for (const auto& [group, type, target] : std::vector<std::tuple<std::string, std::string, Uuid>>{
           {"g1", "team", doomed.id},
           {"g2", "team", kept.id},
           {"g3", "role", *Uuid::parse("00000000-0000-0000-0000-000000000001")}}) {
    ASSERT_TRUE(pool_->exec(
        "INSERT INTO sso_group_mappings (id, provider_id, group_value, target_type, target_id) "
        "VALUES (gen_random_uuid(), $1, $2, $3, $4)",
        provider, group, type, target));
  }
  // The user belongs to both teams, so the check below can tell removing one membership from
  // removing all of the user's memberships.
  ASSERT_TRUE(pool_->exec("INSERT INTO user_teams (user_id, team_id) VALUES ($1, $2), ($1, $3)",
                          user, doomed.id, kept.id));
  ASSERT_TRUE(pool_->exec(
      "INSERT INTO environments (id, name, active, team_id) VALUES (gen_random_uuid(), 'prod', "
      "true, $1)",
      doomed.id));

  ASSERT_TRUE(teams_.delete_team(doomed.id));
  EXPECT_EQ(teams_.get_by_id(doomed.id).error(), ServiceError::not_found(doomed.id));
  EXPECT_EQ(text("SELECT string_agg(group_value, ',' ORDER BY group_value) "
                 "FROM sso_group_mappings"),
            "g2,g3");
  EXPECT_EQ(text("SELECT count(*) FROM environments"), "0");
  EXPECT_EQ(text("SELECT string_agg(team_id::text, ',') FROM user_teams"), kept.id.to_string());

  // Another repository over the same pool sees the same rows.
  EXPECT_EQ(names_of(*teams_.rebind().list_teams(std::nullopt)), std::vector<std::string>{"Kept"});
}

TEST_F(TeamStoreTest, DependentsAreCountedUnderALockOnTheTeam) {
  const Team team = add("Busy");
  const Team idle = add("Idle");
  const Uuid user = add_user("ann");
  // Keys are inserted from flag-12 down to flag-01, so a list in insertion order would fail the
  // check. Padding to two digits makes text order match number order; without it flag-10 would
  // sort before flag-2.
  ASSERT_TRUE(pool_->exec(
      "INSERT INTO features (id, key, feature_type, team_id) SELECT gen_random_uuid(), "
      "'flag-' || lpad(n::text, 2, '0'), 'Simple', $1 FROM generate_series(12, 1, -1) n",
      team.id));
  ASSERT_TRUE(
      pool_->exec("INSERT INTO contexts (id, team_id, key) VALUES (gen_random_uuid(), $1, 'zone'), "
                  "(gen_random_uuid(), $1, 'country')",
                  team.id));
  ASSERT_TRUE(
      pool_->exec("INSERT INTO user_teams (user_id, team_id) VALUES ($1, $2)", user, team.id));

  // Counting takes the transaction as an argument because its lock on the team is held only as
  // long as that transaction. A caller that counts and then deletes needs both steps in the same
  // one.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto counted = db::count_team_dependents(*tx, team.id);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->features.count, 12);
  // The count covers all twelve features, but only the first ten keys are listed, in ascending
  // order.
  EXPECT_EQ(counted->features.listed,
            (std::vector<std::string>{"flag-01", "flag-02", "flag-03", "flag-04", "flag-05",
                                      "flag-06", "flag-07", "flag-08", "flag-09", "flag-10"}));
  EXPECT_EQ(counted->contexts, (db::DependentRows{2, {"country", "zone"}}));
  EXPECT_EQ(counted->environments, db::DependentRows{});
  EXPECT_EQ(counted->members, 1);
  EXPECT_EQ(counted->sso_mappings, 0);

  // The team row stays locked until the transaction ends.
  auto other = pool_->acquire();
  ASSERT_TRUE(other);
  // A second connection is needed, since a transaction is never blocked by its own lock. NOWAIT
  // makes the statement fail at once with 55P03, lock not available; a plain FOR UPDATE would wait
  // for a transaction that this same thread holds open.
  auto locked = other->exec("SELECT 1 FROM teams WHERE id = $1 FOR UPDATE NOWAIT", team.id);
  ASSERT_FALSE(locked);
  EXPECT_EQ(locked.error().database_failure().sqlstate, "55P03");
  // The lock covers one team's row, not the table. This check has to come before the idle team is
  // counted below, as counting locks that row too.
  EXPECT_TRUE(other->exec("SELECT 1 FROM teams WHERE id = $1 FOR UPDATE NOWAIT", idle.id));

  // Features and contexts stand in the way of a delete. The one member does not, and kinds with no
  // rows, here the environments, add no entry. The full count of 12 is kept beside the ten listed
  // keys.
  EXPECT_EQ(db::team_delete_blockers(*counted),
            (std::vector<TeamDeleteBlocker>{
                team_blocker::Features{12, counted->features.listed},
                team_blocker::Contexts{2, {"country", "zone"}},
            }));
  auto idle_counts = db::count_team_dependents(*tx, idle.id);
  ASSERT_TRUE(idle_counts);
  EXPECT_TRUE(db::team_delete_blockers(*idle_counts).empty());

  const Uuid missing = Uuid::v4();
  EXPECT_EQ(db::count_team_dependents(*tx, missing).error(), ServiceError::not_found(missing));
}

TEST_F(TeamStoreTest, ConcurrentUpdatesOfOneTeamApplyOneAfterTheOther) {
  const Team team = add("Before", "before");
  auto holder = pool_->begin();
  ASSERT_TRUE(holder);
  // Holding the row's lock makes both updates queue behind this transaction, so they are certain
  // to overlap instead of perhaps running one after the other by chance.
  ASSERT_TRUE(holder->exec("SELECT 1 FROM teams WHERE id = $1 FOR UPDATE", team.id));

  // Each thread changes a different field. If an update merged its field into values read before
  // it got the lock, the later one would write back the old value of the other field, such as the
  // name "Before".
  std::thread rename([&] { EXPECT_TRUE(teams_.update_team(team.id, "After", std::nullopt)); });
  std::thread describe([&] { EXPECT_TRUE(teams_.update_team(team.id, std::nullopt, "after")); });
  // Waits until two sessions are blocked on a lock, for at most 500 rounds of 10 ms, about five
  // seconds. The polling query contains the searched text itself but is not waiting for a lock, so
  // it does not count. With the holder and both updates open, polling needs a fourth connection
  // from the pool.
  for (int i = 0; i < 500 && text("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = "
                                  "'Lock' AND query LIKE '%FROM teams WHERE id%'") != "2";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Releases the row, and the two updates then go through in either order. Joining before the
  // final read makes sure both are done.
  ASSERT_TRUE(holder->commit());
  rename.join();
  describe.join();
  EXPECT_EQ(*teams_.get_by_id(team.id), (Team{team.id, "After", "after"}));
}

// --- the service -------------------------------------------------------------------------------

class TeamLogicTest : public TeamStoreTest {
 protected:
  // The actor must be a stored user, because the activity row has a foreign key to it. Without
  // that the change would succeed but its record would be missing.
  void SetUp() override { actor_ = ActingUser{add_user("bob"), "bob"}; }

  // Announcements end up in sent_, where tests can read them in the order they were made. The
  // callback only touches sent_ when it is called, so sent_ may be declared after logic_.
  TeamLogic logic_{
      TeamRepository(pool_), activity_store_,
      [this](NotificationRequest notification) { sent_.push_back(std::move(notification)); }};
  std::vector<NotificationRequest> sent_;
  std::optional<ActingUser> actor_;
};

TEST_F(TeamLogicTest, CreateStoresTheNameAsGivenRecordsAndAnnounces) {
  // The empty name is refused before anything is announced. A name of two spaces passes just
  // below, so the rule looks at the length and does not trim.
  EXPECT_EQ(logic_.create_team("", "d", actor_).error(),
            ServiceError::invalid_input("Team name cannot be empty"));
  EXPECT_TRUE(sent_.empty());

  auto spaced = logic_.create_team("  ", "", actor_);
  ASSERT_TRUE(spaced);
  EXPECT_EQ(spaced->name, "  ");

  auto ops = logic_.create_team("Ops", "Payments", actor_);
  ASSERT_TRUE(ops);
  // The text form of a UUID has 32 hex digits and 4 hyphens.
  EXPECT_EQ(ops->id.size(), 36u);
  EXPECT_EQ(*logic_.get_team(*Uuid::parse(ops->id)), *ops);

  const auto records = activities("team_created");
  // One record is for the team named with spaces and one for Ops; the refused empty name left
  // none.
  ASSERT_EQ(records.size(), 2u);
  const auto& record =
      records[0].entity_id == ops->id ? records[0] : records[1];  // equal times, any order
  EXPECT_EQ(record.entity_type, "team");
  EXPECT_EQ(record.actor_id, actor_->id);
  EXPECT_EQ(record.actor_name, "bob");
  EXPECT_EQ(record.description, "Created team 'Ops'");
  EXPECT_EQ(record.metadata, (nlohmann::json{{"team_id", ops->id}, {"team_name", "Ops"}}));
  EXPECT_EQ(record.team_id, Uuid::parse(ops->id).value());

  // Unlike the records, announcements keep the order of the calls, so index 1 is certain to be
  // Ops.
  ASSERT_EQ(sent_.size(), 2u);
  EXPECT_EQ(sent_[1].message, "bob created team 'Ops'. Description: Payments.");
  EXPECT_EQ(sent_[1].actor_id, actor_->id);

  // A clash is the store's answer.
  EXPECT_EQ(logic_.create_team("OPS", "", std::nullopt).error(),
            ServiceError::already_exists("Team with name 'OPS' already exists"));
}

TEST_F(TeamLogicTest, TheAnnouncementNamesTheCreatorAndTheDescription) {
  const TeamDto team{"11111111-1111-1111-1111-111111111111", "Ops", ""};
  const Uuid bob = *Uuid::parse("22222222-2222-2222-2222-222222222222");
  struct Case {
    std::string description;
    std::optional<ActingUser> actor;
    std::string message;
    nlohmann::json created_by;
  };
  // A description of only spaces is left out of the message but stays unchanged in the metadata.
  // The actor's name is trimmed, so "  bob " reads as bob, and a blank name is treated as if no
  // creator were known.
  const std::vector<Case> cases = {
      {"  ", std::nullopt, "A new team 'Ops' was created.", nullptr},
      {"Payments", std::nullopt, "A new team 'Ops' was created. Description: Payments.", nullptr},
      {"", ActingUser{bob, "bob"}, "bob created team 'Ops'.", "bob"},
      {"", ActingUser{bob, "  bob "}, "bob created team 'Ops'.", "bob"},
      {"", ActingUser{bob, "   "}, "A new team 'Ops' was created.", nullptr},
  };
  for (const auto& c : cases) {
    TeamDto described = team;
    described.description = c.description;
    const auto notification = logic::team_created_notification(described, c.actor);
    EXPECT_EQ(notification.notification_type, "team_created");
    EXPECT_EQ(notification.subject, "Team created: Ops");
    EXPECT_EQ(notification.message, c.message);
    // Without a usable name, created_by is still present and holds JSON null.
    EXPECT_EQ(notification.metadata.value(), (nlohmann::json{{"created_by", c.created_by},
                                                             {"team_description", c.description},
                                                             {"team_id", team.id},
                                                             {"team_name", "Ops"}}));
    // The dump starts with a brace and a quote, so a first key named created_by is found at
    // position 2.
    EXPECT_EQ(notification.metadata.value().dump().find("created_by"), 2u);  // keys ascending
    EXPECT_EQ(notification.team_id, std::nullopt);
    // The id is passed on even when the actor's name is blank, so the message and actor_id can
    // differ on whether there was a creator.
    EXPECT_EQ(notification.actor_id, c.actor ? std::optional<Uuid>(bob) : std::nullopt);
  }
}

TEST_F(TeamLogicTest, AFailedActivityDoesNotFailTheChange) {
  // An actor that is no user makes the activity's foreign key refuse the row.
  const ActingUser ghost{Uuid::v4(), "ghost"};
  // Has to exist before the first change, or the error logged for its failed activity would not be
  // captured.
  testing::LogCapture logs;
  auto created = logic_.create_team("Ops", "", ghost);
  ASSERT_TRUE(created);
  auto updated = logic_.update_team(created->id, "Ops Core", std::nullopt, ghost);
  ASSERT_TRUE(updated);
  EXPECT_EQ(updated->name, "Ops Core");
  EXPECT_TRUE(activities("team_created").empty());
  EXPECT_TRUE(activities("team_updated").empty());
  // The failed writes leave a trace: the first written, its repeat counted as left out.
  std::size_t errors = 0;
  // Two activity writes fail, but the repeat limiter may hold back the second message. The checks
  // therefore ask for at least one error in the log and at least one counted as left out.
  for (const auto& record : logs.records()) {
    if (record.level == spdlog::level::err) ++errors;
  }
  EXPECT_GE(errors, 1u);
  EXPECT_GE(log::repeat_limiter().recover(), 1u);
  // Creating the team was still announced although its activity was refused. The update adds
  // nothing, as updates are not announced.
  EXPECT_EQ(sent_.size(), 1u);
}

TEST_F(TeamLogicTest, UpdateParsesTheIdAndRecordsTheChange) {
  // The parser's message reaches the caller word for word. Its position counts from 1, so the `n`
  // that opens "not-a-uuid" is at 1.
  EXPECT_EQ(logic_.update_team("not-a-uuid", "Name", std::nullopt, actor_).error(),
            ServiceError::invalid_input(
                "invalid character: expected an optional prefix of `urn:uuid:` followed by "
                "[0-9a-fA-F-], found `n` at 1"));
  const Uuid missing = Uuid::v4();
  EXPECT_EQ(logic_.update_team(missing.to_string(), "Name", std::nullopt, actor_).error(),
            ServiceError::not_found(missing));

  // Created without an actor, which is allowed. The update below has one, and searching for
  // "team_updated" leaves the creation's record out.
  auto team = logic_.create_team("Ops", "old", std::nullopt);
  ASSERT_TRUE(team);
  // An id in capitals must find the same team, and both the answer and the record's entity_id
  // carry it in lower case, so records of one team can be matched by comparing text.
  std::string upper = team->id;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  auto updated = logic_.update_team(upper, std::nullopt, "new", actor_);
  ASSERT_TRUE(updated);
  EXPECT_EQ(*updated, (TeamDto{team->id, "Ops", "new"}));
  const auto records = activities("team_updated");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].description, "Updated team 'Ops'");
  EXPECT_EQ(records[0].entity_id, team->id);
  EXPECT_EQ(records[0].metadata, (nlohmann::json{{"team_id", team->id}, {"team_name", "Ops"}}));
  EXPECT_EQ(sent_.size(), 1u);  // updates are not announced
}

TEST_F(TeamLogicTest, ListAndDelete) {
  ASSERT_TRUE(logic_.create_team("Beta", "", std::nullopt));
  ASSERT_TRUE(logic_.create_team("Alpha", "", std::nullopt));
  auto listed = logic_.list_teams(std::nullopt);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  // Beta was created first, so Alpha in front shows that the service keeps the store's order by
  // name.
  EXPECT_EQ((*listed)[0].name, "Alpha");
  // Parsing an id and printing it again must give the same text, which holds only for the
  // canonical lower-case form with hyphens.
  for (const auto& team : *listed) EXPECT_EQ(Uuid::parse(team.id)->to_string(), team.id);
  EXPECT_EQ(logic_.list_teams("alp")->size(), 1u);

  const Uuid missing = Uuid::v4();
  EXPECT_EQ(logic_.delete_team(missing).error(), ServiceError::not_found(missing));
  // Deletes Alpha through a rebound service, and the next line sees the change through the
  // original one, so both work on the same data.
  ASSERT_TRUE(logic_.rebind()->delete_team(*Uuid::parse((*listed)[0].id)));
  EXPECT_EQ(logic_.list_teams(std::nullopt)->size(), 1u);
  // Deleting through the service writes no activity of this type, unlike creating and updating.
  EXPECT_TRUE(activities("team_deleted").empty());
}

// --- the migration -----------------------------------------------------------------------------

TEST_F(TeamStoreTest, TheNameIndexMigrationStopsOnNamesThatDifferOnlyInCase) {
  const auto migrations = db::embedded_migrations();
  // Searches the embedded migrations by their version member. If the version were not among them,
  // the check below would stop the test before the iterator is used.
  const auto migration =
      std::ranges::find(migrations, kCaseInsensitiveNames, &db::Migration::version);
  ASSERT_NE(migration, migrations.end());

  // The test database already has this index, and it would refuse the second of the two names that
  // differ only in case. Dropping it brings back the state in which the migration has to cope with
  // such names.
  run("DROP INDEX teams_name_lower_key");
  run("INSERT INTO teams (id, name, description) VALUES (gen_random_uuid(), 'Ops', ''), "
      "(gen_random_uuid(), 'ops', ''), (gen_random_uuid(), 'Dev', '')");
  // Runs the migration's SQL directly on the pool. It must fail with a message that names the
  // teams to rename, 'Ops' and 'ops', and leaves out Dev, which clashes with nothing.
  auto refused = pool_->exec(migration->sql);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().database_failure().message.find(
                "Team names must differ in more than letter case; rename these teams first: "
                "'Ops', 'ops'"),
            std::string::npos)
      << refused.error().database_failure().message;

  // The comparison is case-sensitive, so only 'ops' is renamed and 'Ops' stays. After that the
  // same SQL goes through, which shows that the refused run left nothing in its way.
  run("UPDATE teams SET name = 'Ops 2' WHERE name = 'ops'");
  ASSERT_TRUE(pool_->exec(migration->sql));
  // Compares the definition as PostgreSQL prints it, which proves that the index is unique and
  // built on the lower-cased name, not on the name itself.
  EXPECT_EQ(
      text("SELECT indexdef FROM pg_indexes WHERE indexname = 'teams_name_lower_key'"),
      "CREATE UNIQUE INDEX teams_name_lower_key ON public.teams USING btree (lower((name)::text))");
}

}  // namespace
}  // namespace quorvel::team_store_test
