// The SDK client service against the real schema: id texts parsed before the store is reached,
// the origin rules of each client type, the activity type a change records, a lost activity
// record that leaves the change standing, and the counts and pages it passes on.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "database/audit/activity_log.hpp"
#include "database/delivery/client.hpp"
#include "db/feature_fixture.hpp"
#include "logic/delivery/client.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::client_logic_test {
namespace {

using db::ClientType;
using logic::CreateClientRequest;
using logic::UpdateClientRequest;
using Origins = std::vector<std::string>;

// Drives the client service over a real database and compares its answers with what is left in the
// clients and activity_log tables. The fixture adds a team, an environment and an acting user,
// then builds the service on the same pool that the checks read through, so direct SQL sees what
// the service wrote. Its members depend on one another in declaration order: the environment needs
// the team, and the service comes last. Tests make clients through the create helper or straight
// through the service, then change, list or delete them and look at answers, rows or both.
class ClientLogicTest : public testing::FeatureDatabaseTest {
 protected:
  // The environment is fixed to the one of team_, so a request for another team has to be built by
  // hand, as the paging test does. Leaving enabled unset exercises the service's default.
  CreateClientRequest request(std::string name, ClientType type = ClientType::Backend,
                              std::optional<Origins> origins = std::nullopt) {
    return CreateClientRequest{.name = std::move(name),
                               .environment_id = environment_.to_string(),
                               .description = std::nullopt,
                               .web_origins = std::move(origins),
                               .client_type = type,
                               .enabled = std::nullopt};
  }

  logic::ClientResponse create(std::string name, ClientType type = ClientType::Backend,
                               std::optional<Origins> origins = std::nullopt) {
    // The request is built from a copy of the origins, and the acting user is passed along, so
    // activity rows made through this helper carry the name "ada".
    auto created =
        logic_.create_client(team_.to_string(), request(std::move(name), type, origins), actor_);
    // A fatal assertion cannot be used in a function that returns a value, so a failure is
    // recorded here and the caller carries on. The error is read only when the check fails.
    EXPECT_TRUE(created) << created.error().debug();
    // After a failed creation the caller gets a default response rather than a read of an absent
    // value.
    return created.value_or(logic::ClientResponse{});
  }

  // type|description|actor of the client's activity rows, oldest first.
  std::vector<std::string> activities_of(const std::string& id) {
    // COALESCE is needed because joining text with NULL gives NULL in SQL, which would blank the
    // whole line for a change without an actor. Ordering by id as well settles rows that share a
    // created_at.
    auto rows = pool_->exec(
        "SELECT activity_type || '|' || description || '|' || "
        "COALESCE(actor_name, '<none>') FROM activity_log WHERE entity_type = 'client' AND "
        "entity_id = $1 ORDER BY created_at, id",
        id);
    EXPECT_TRUE(rows) << rows.error().debug();
    std::vector<std::string> out;
    if (rows) {
      for (const auto& row : *rows) out.emplace_back(row[0].c_str());
    }
    return out;
  }

  Uuid team_ = add_team("platform");
  Uuid environment_ = add_environment(team_, "production");
  // Kept as an optional because the service takes one: tests pass std::nullopt instead to make a
  // change that has no actor.
  std::optional<logic::ActingUser> actor_ =
      logic::ActingUser{.id = add_user("ada"), .username = "ada"};
  // Clients and activity records go through two separate repositories on one pool, which lets a
  // test break the activity table alone.
  logic::ClientLogic logic_{std::make_unique<db::ClientRepository>(pool_),
                            db::ActivityLogRepository(pool_)};
};

// One client is looked up under four spellings of its id, then eight calls are given text that
// cannot be parsed. The error kind tells the cases apart: a well-formed but unknown id is
// NotFound, while malformed text is InvalidInput.
TEST_F(ClientLogicTest, IdTextsAreParsedInEveryFormBeforeTheStoreIsReached) {
  const auto created = create("web-app", ClientType::Web, Origins{"https://a.example"});
  std::string upper = created.id;
  // The cast to unsigned char is required because std::toupper is undefined for negative char
  // values.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string simple;
  // Dropping the four hyphens turns the 36-character form into the 32-digit one.
  for (char ch : created.id) {
    if (ch != '-') simple += ch;
  }
  for (const std::string& form :
       {upper, simple, "{" + created.id + "}", "urn:uuid:" + created.id}) {
    SCOPED_TRACE(form);
    auto found = logic_.get_client(form);
    ASSERT_TRUE(found) << found.error().debug();
    // Whatever spelling was asked for, the answer carries the id in the form that creation
    // returned.
    EXPECT_EQ(found->id, created.id);
    EXPECT_EQ(found->web_origins, Origins{"https://a.example"});
    // A read leaves the key out; the creation test finds it in the answer to a creation.
    EXPECT_FALSE(found->api_key.has_value());
  }

  const Uuid missing = Uuid::v4();
  auto not_found = logic_.get_client(missing.to_string());
  ASSERT_FALSE(not_found);
  EXPECT_EQ(not_found.error().kind(), ErrorKind::NotFound);

  // Nothing is read or written for text that is not an id.
  const std::string bad = "not-a-uuid";
  // The eight calls all run while the list is built, before the first check. Creation appears
  // twice, once with a bad team id and once with a good team but a bad environment id.
  for (auto error :
       {logic_.get_client(bad).error(), logic_.list_team_clients(bad, {}).error(),
        logic_.list_team_clients_offset(bad, {}, 0, 10).error(),
        logic_.create_client(bad, request("x"), actor_).error(),
        logic_
            .create_client(team_.to_string(),
                           CreateClientRequest{.name = "x", .environment_id = bad}, actor_)
            .error(),
        logic_.update_client(bad, {}, actor_).error(), logic_.delete_client(bad, actor_).error(),
        logic_.count_clients(bad, std::nullopt).error()}) {
    EXPECT_EQ(error.kind(), ErrorKind::InvalidInput);
  }
  // The single client, and the single activity below, come from the creation at the top of the
  // test.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log"), 1);
}

TEST_F(ClientLogicTest, CreationChecksTheOriginRuleAndRecordsItsClient) {
  struct Refused {
    ClientType type;
    std::optional<Origins> origins;
    std::string message;
  };
  // For a Web client an absent list and an empty one are refused alike. A Backend client is
  // refused only for a list with entries, since the last check of this test creates one without
  // any.
  const std::vector<Refused> refused = {
      {ClientType::Web, std::nullopt, "Web client must specify at least one web origin"},
      {ClientType::Web, Origins{}, "Web client must specify at least one web origin"},
      {ClientType::Backend, Origins{"https://a.example"}, "Backend client cannot have web origins"},
  };
  for (const auto& c : refused) {
    auto created =
        logic_.create_client(team_.to_string(), request("app", c.type, c.origins), actor_);
    ASSERT_FALSE(created);
    EXPECT_EQ(created.error().kind(), ErrorKind::InvalidInput);
    EXPECT_EQ(created.error().text(), c.message);
  }
  // This has to come before the first successful creation, as it counts the whole table.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0);

  const auto created = create("web-app", ClientType::Web, Origins{"https://a.example"});
  ASSERT_TRUE(created.api_key.has_value());
  // The answer holds the clear key and the row its SHA-256 digest in hex, so hashing the one must
  // give the other.
  EXPECT_EQ(scalar("SELECT api_key_hash FROM clients WHERE id = $1", *Uuid::parse(created.id)),
            crypto::sha256_hex(*created.api_key));
  EXPECT_TRUE(created.enabled);  // absent means enabled
  EXPECT_EQ(activities_of(created.id),
            std::vector<std::string>{"client_created|Created client 'web-app'|ada"});
  // Both sides are compared as parsed JSON, so member order and spacing do not matter. The query
  // has no WHERE clause and therefore must run before the second creation adds another activity
  // row.
  EXPECT_EQ(nlohmann::json::parse(scalar("SELECT metadata::text FROM activity_log")),
            (nlohmann::json{{"client_id", created.id},
                            {"client_name", "web-app"},
                            {"team_id", team_.to_string()},
                            {"enabled", true}}));

  // A Backend client answers an empty origin list, never none.
  EXPECT_EQ(create("server").web_origins, Origins{});
}

TEST_F(ClientLogicTest, ChangesRecordTheTypeTheRequestsEnabledMemberNames) {
  const auto created = create("web-app", ClientType::Web, Origins{"https://a.example"});
  struct Case {
    UpdateClientRequest change;
    std::string activity_type;
  };
  // The changes are applied in turn to one client, so each starts from the state the previous one
  // left. Members not named in a request stay absent, and without an enabled member the recorded
  // type is client_updated.
  const std::vector<Case> cases = {
      {{.enabled = false}, "client_disabled"},
      {{.enabled = false}, "client_disabled"},  // already disabled: recorded all the same
      {{.enabled = true}, "client_enabled"},
      {{.name = "renamed"}, "client_updated"},
      // A Web type without origins passes: the stored origins are not consulted.
      {{.client_type = ClientType::Web}, "client_updated"},
  };
  std::vector<std::string> types;
  for (const auto& c : cases) {
    auto updated = logic_.update_client(created.id, c.change, actor_);
    ASSERT_TRUE(updated) << updated.error().debug();
    types.push_back(c.activity_type);
  }
  const auto rows = activities_of(created.id);
  // The extra row is client_created, which sits at index 0 and shifts the updates by one.
  ASSERT_EQ(rows.size(), cases.size() + 1);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    // The type is the text before the first bar: for i = 0, rows[1] begins "client_disabled|" and
    // is cut to "client_disabled".
    EXPECT_EQ(rows[i + 1].substr(0, rows[i + 1].find('|')), types[i]);
  }
  // The last change gives only a type, so the name in its description comes from the stored
  // client, as renamed by the change before it.
  EXPECT_NE(rows.back().find("Updated client 'renamed'"), std::string::npos);

  // Here the request itself holds both the type and the origins, and these contradict each other,
  // so it is refused without regard to what is stored.
  auto refused = logic_.update_client(
      created.id, {.web_origins = Origins{}, .client_type = ClientType::Web}, actor_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Web client must specify at least one web origin");
  refused = logic_.update_client(
      created.id, {.web_origins = Origins{"x"}, .client_type = ClientType::Backend}, actor_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "Backend client cannot have web origins");
  // Still six rows, one creation and five updates: the two refused changes recorded nothing.
  EXPECT_EQ(activities_of(created.id).size(), cases.size() + 1);
}

TEST_F(ClientLogicTest, DeletionOfAMissingClientRecordsNothing) {
  const auto created = create("doomed");
  auto missing = logic_.delete_client(Uuid::v4().to_string(), actor_);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'client_deleted'"), 0);

  ASSERT_TRUE(logic_.delete_client(created.id, std::nullopt));
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0);
  // The record keeps the client's name and team although its row is gone. A missing team_id would
  // turn the whole joined text into NULL and fail the comparison.
  EXPECT_EQ(scalar("SELECT description || '|' || COALESCE(actor_name, '<none>') || '|' || "
                   "(metadata->>'team_id') FROM activity_log "
                   "WHERE activity_type = 'client_deleted'"),
            "Deleted client 'doomed'|<none>|" + team_.to_string());
}

TEST_F(ClientLogicTest, ALostActivityRecordLeavesTheChangeStanding) {
  // The trigger raises on every insert into activity_log, so each of the three changes below
  // succeeds while its record fails.
  run(R"(
    CREATE FUNCTION refuse_activity() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN RAISE EXCEPTION 'activity refused'; END $$;
    CREATE TRIGGER refuse_activity BEFORE INSERT ON activity_log
      FOR EACH ROW EXECUTE FUNCTION refuse_activity();)");
  const auto created = create("kept");
  EXPECT_FALSE(created.id.empty());
  EXPECT_TRUE(created.api_key.has_value());
  auto updated = logic_.update_client(created.id, {.enabled = false}, actor_);
  ASSERT_TRUE(updated) << updated.error().debug();
  EXPECT_FALSE(updated->enabled);
  EXPECT_TRUE(logic_.delete_client(created.id, actor_));
  // The table is checked directly to show that the deletion took effect and was not undone with
  // its failed record.
  EXPECT_EQ(count("SELECT COUNT(*) FROM clients"), 0);
}

TEST_F(ClientLogicTest, CountsAndPagesPassTheStoresAnswersOn) {
  const Uuid other_team = add_team("payments");
  const Uuid other_environment = add_environment(other_team, "production");
  create("alpha");
  create("bravo");
  // The platform team now has alpha and bravo enabled and charlie disabled; delta joins the other
  // team next. That gives 4 clients in all, 3 enabled, 3 in the platform team and 1 of those
  // disabled.
  ASSERT_TRUE(logic_.update_client(create("charlie").id, {.enabled = false}, std::nullopt));
  ASSERT_TRUE(logic_.create_client(
      other_team.to_string(),
      CreateClientRequest{.name = "delta", .environment_id = other_environment.to_string()},
      std::nullopt));

  struct Count {
    std::optional<std::string> team;
    std::optional<bool> enabled;
    std::int64_t expected;
  };
  for (const auto& c : std::vector<Count>{{std::nullopt, std::nullopt, 4},
                                          {std::nullopt, true, 3},
                                          {team_.to_string(), std::nullopt, 3},
                                          {team_.to_string(), false, 1}}) {
    auto counted = logic_.count_clients(c.team, c.enabled);
    ASSERT_TRUE(counted) << counted.error().debug();
    EXPECT_EQ(*counted, c.expected);
  }

  // Page 0 is answered as the first page: two of the three clients, beginning with alpha.
  auto first = logic_.list_team_clients_page(team_.to_string(), {}, 0, 2);
  ASSERT_TRUE(first) << first.error().debug();
  EXPECT_EQ(first->total, 3);
  ASSERT_EQ(first->items.size(), 2u);
  EXPECT_EQ(first->items[0].name, "alpha");
  // Numbers beyond the store's range lie past the end: nothing, and the full count.
  constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
  constexpr auto kMax64 = std::numeric_limits<std::uint64_t>::max();
  // Simply cast to signed 32 bits, 4294967295 would become -1, which the store takes as page 1. An
  // empty page shows that the number is not wrapped that way.
  auto far = logic_.list_team_clients_page(team_.to_string(), {}, kMax32, kMax32);
  ASSERT_TRUE(far) << far.error().debug();
  EXPECT_TRUE(far->items.empty());
  EXPECT_EQ(far->total, 3);
  // The same holds for 64 bits: a wrapped offset of -1 would count as 0 and bring back the first
  // client.
  auto beyond = logic_.list_team_clients_offset(team_.to_string(), {}, kMax64, kMax64);
  ASSERT_TRUE(beyond) << beyond.error().debug();
  EXPECT_TRUE(beyond->items.empty());
  EXPECT_EQ(beyond->total, 3);

  // A copy serves the same store.
  auto copy = logic_.rebind();
  auto listed = copy->list_team_clients(team_.to_string(), {.enabled = false});
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "charlie");
}

}  // namespace
}  // namespace quorvel::client_logic_test
