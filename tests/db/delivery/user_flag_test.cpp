// User flag assignments: the SDK client's authentication, pushes checked against its team and
// stored whole or not at all, and the listings, against the real schema.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "database/delivery/client.hpp"
#include "database/delivery/user_flag_assignment.hpp"
#include "db/feature_fixture.hpp"
#include "logic/delivery/user_flag.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::user_flag_test {
namespace {

using db::UserFlagAssignmentRecord;
using logic::UserFlagAssignmentInput;
using logic::UserFlagError;
using logic::UserFlagErrorKind;

// Records in a fixed order, since the store answers them in none.
std::vector<UserFlagAssignmentRecord> sorted(std::vector<UserFlagAssignmentRecord> records) {
  std::sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    // The key leaves out assigned and variant. That is enough to fix the order as long as each
    // user, flag and environment appears in one record, which the upserts keep true by replacing.
    return std::tie(a.user_id, a.feature_id, a.environment_id) <
           std::tie(b.user_id, b.feature_id, b.environment_id);
  });
  return records;
}

// The fixture rows are inserted by the member initializers, so they exist before a test body
// starts. Declaration order is therefore part of the setup: teams come before the environments and
// flags that take their ids, and clients_ comes before client_, whose initializer calls
// add_client().
class UserFlagTest : public testing::FeatureDatabaseTest {
 protected:
  // Goes through clients_, so it may only be called once that member is constructed. The result
  // carries both the stored client and the plain api_key that the authentication tests present.
  // Clients start enabled; a test that needs a disabled one changes the row afterwards.
  db::CreatedSdkClient add_client(std::string name, const Uuid& team, const Uuid& environment) {
    auto created = clients_.create_client(team, {.name = std::move(name),
                                                 .description = std::nullopt,
                                                 .web_origins = std::nullopt,
                                                 .environment_id = environment,
                                                 .enabled = true,
                                                 .client_type = db::ClientType::Backend});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns one. The error text is only built when the creation failed.
    EXPECT_TRUE(created) << created.error().debug();
    // After a failure an empty client is returned, so that construction can finish and the failure
    // above is what gets reported.
    return created.value_or(db::CreatedSdkClient{});
  }

  // Pushes carry their ids as text, so this helper can only build well-formed ones. Tests for
  // empty or malformed ids fill in the struct directly instead.
  UserFlagAssignmentInput input(std::string user, const Uuid& feature, const Uuid& environment,
                                bool assigned, std::optional<std::string> variant = std::nullopt) {
    return {.user_id = std::move(user),
            .feature_id = feature.to_string(),
            .environment_id = environment.to_string(),
            .assigned = assigned,
            .variant = std::move(variant)};
  }

  // Reads the table with plain SQL instead of the listing under test, so a fault in the listing
  // cannot hide one in the writing. It covers the rows of all teams and does not read assigned_at,
  // which the upsert test checks by itself.
  std::vector<UserFlagAssignmentRecord> stored() {
    auto rows = pool_->exec(
        "SELECT user_id, feature_id, environment_id, assigned, variant FROM user_flag_assignments");
    EXPECT_TRUE(rows);
    std::vector<UserFlagAssignmentRecord> records;
    for (const auto& row : *rows) {
      // A NULL variant becomes nullopt rather than an empty string, so the comparisons can tell a
      // cleared variant from an empty one.
      records.push_back({.user_id = row[0].c_str(),
                         .feature_id = *Uuid::parse(row[1].c_str()),
                         .environment_id = *Uuid::parse(row[2].c_str()),
                         .assigned = row[3].as<bool>(),
                         .variant = row[4].is_null() ? std::nullopt
                                                     : std::optional<std::string>(row[4].c_str())});
    }
    return sorted(std::move(records));
  }

  Uuid team_ = add_team("platform");
  Uuid other_team_ = add_team("payments");
  Uuid production_ = add_environment(team_, "production");
  Uuid staging_ = add_environment(team_, "staging");
  // Has the same name as the team's own environment, so only the owning team tells the two apart.
  Uuid foreign_environment_ = add_environment(other_team_, "production");
  Uuid checkout_ = add_feature(team_, "checkout");
  Uuid search_ = add_feature(team_, "search");
  Uuid foreign_feature_ = add_feature(other_team_, "billing");

  db::ClientRepository clients_{pool_};
  db::CreatedSdkClient client_ = add_client("mobile", team_, production_);
  db::UserFlagAssignmentRepository assignments_{pool_};
  // The service owns its own repositories, but they work on the same pool as clients_ and
  // assignments_. Rows written through either side are visible to the other.
  logic::UserFlagLogic service_{std::make_unique<db::ClientRepository>(pool_),
                                std::make_unique<db::UserFlagAssignmentRepository>(pool_)};
};

TEST_F(UserFlagTest, AuthenticationAnswersTheTeamOfAnEnabledClientWithItsKey) {
  const std::string id = client_.client.id.to_string();
  // The id without hyphens and in upper case: 36 characters become 32.
  std::string upper_simple;
  for (char c : id) {
    // The cast matters because std::toupper is undefined for negative values, which a plain char
    // may hold.
    if (c != '-') upper_simple += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  // Four spellings of one UUID must all find the same client, so the id has to be parsed rather
  // than compared as text.
  for (const std::string& form : {id, upper_simple, "urn:uuid:" + id, "{" + id + "}"}) {
    auto team = service_.authenticate_client(form, client_.api_key);
    ASSERT_TRUE(team) << form;
    EXPECT_EQ(*team, team_) << form;
  }
}

TEST_F(UserFlagTest, AuthenticationRefusesEachFaultyCredentialWithItsOwnError) {
  auto disabled = add_client("disabled", team_, production_);
  // Only the row changes; the local copy keeps the api_key, which the last two cases need.
  run("UPDATE clients SET enabled = FALSE WHERE id = $1", disabled.client.id);
  // Kept in a variable because the expected error names the same id that is sent.
  const Uuid missing = Uuid::v4();
  const std::string id = client_.client.id.to_string();

  struct Case {
    std::string_view name;
    std::string client_id;
    std::string secret;
    UserFlagError expected;
  };
  // The cases also pin the order of the checks. Missing values are reported before a malformed id,
  // as "not-a-uuid" with an empty secret shows. The key is checked before the enabled flag, so
  // only a caller holding the right key learns that a client is disabled. The stored digest must
  // not pass as a key.
  const Case cases[] = {
      {"no id", "", client_.api_key,
       UserFlagError::invalid_argument("client_id and client_secret are required")},
      {"no secret with a malformed id", "not-a-uuid", "",
       UserFlagError::invalid_argument("client_id and client_secret are required")},
      {"no secret", id, "",
       UserFlagError::invalid_argument("client_id and client_secret are required")},
      {"malformed id", "not-a-uuid", client_.api_key,
       UserFlagError::invalid_argument("client_id must be a UUID")},
      {"id with a leading space", " " + id, client_.api_key,
       UserFlagError::invalid_argument("client_id must be a UUID")},
      {"no such client", missing.to_string(), client_.api_key,
       UserFlagError::client_not_found(missing)},
      {"another client's key", id, disabled.api_key,
       UserFlagError::unauthenticated("invalid client_secret")},
      {"the stored digest as the key", id, client_.client.api_key_hash,
       UserFlagError::unauthenticated("invalid client_secret")},
      {"disabled client, wrong key", disabled.client.id.to_string(), client_.api_key,
       UserFlagError::unauthenticated("invalid client_secret")},
      {"disabled client, right key", disabled.client.id.to_string(), disabled.api_key,
       UserFlagError::permission_denied("client is disabled")},
  };
  for (const auto& c : cases) {
    auto team = service_.authenticate_client(c.client_id, c.secret);
    ASSERT_FALSE(team) << c.name;
    EXPECT_EQ(team.error(), c.expected) << c.name;
  }
}

TEST_F(UserFlagTest, AFailedClientLookupIsAServiceError) {
  // The credentials are valid, so the missing table is the one reason left for the call to fail.
  // The answer must not look like an unknown client or a wrong key.
  run("ALTER TABLE clients RENAME TO clients_away");
  auto team = service_.authenticate_client(client_.client.id.to_string(), client_.api_key);
  ASSERT_FALSE(team);
  EXPECT_EQ(team.error().kind(), UserFlagErrorKind::Service);
  EXPECT_EQ(team.error().service_error().kind(), ErrorKind::DatabaseError);
}

TEST_F(UserFlagTest, PushStoresCompleteAssignmentsAndTheLastValuesOfARepeatedKey) {
  // Seven entries, of which three lack a user, flag or environment and are skipped. The remaining
  // four hold alice's checkout key in production twice, so three rows are left, hers with false
  // and "green". The repeat has to be merged before a batch is written, since the database refuses
  // a statement that changes one row twice.
  std::vector<UserFlagAssignmentInput> inputs = {
      input("alice", checkout_, production_, true, "blue"),
      input("", checkout_, production_, true),  // no user: skipped
      input("bob", checkout_, production_, false),
      input("alice", checkout_, production_, false, "green"),  // replaces the first
      {.user_id = "carol", .feature_id = "", .environment_id = production_.to_string()},
      {.user_id = "dave", .feature_id = checkout_.to_string(), .environment_id = ""},
      input("alice", search_, staging_, true),
  };
  ASSERT_TRUE(service_.push_assignments(team_, std::move(inputs)));

  EXPECT_EQ(stored(), sorted({
                          {"alice", checkout_, production_, false, "green"},
                          {"alice", search_, staging_, true, std::nullopt},
                          {"bob", checkout_, production_, false, std::nullopt},
                      }));
}

TEST_F(UserFlagTest, PushOfOnlyIncompleteAssignmentsSucceedsWithoutStatements) {
  // Without a single complete assignment the team is not even checked: a team that does not
  // exist passes.
  std::vector<UserFlagAssignmentInput> inputs = {input("", checkout_, production_, true),
                                                 {.user_id = "x"}};
  // The random team owns nothing, so a team check on these ids would have refused the push.
  EXPECT_TRUE(service_.push_assignments(Uuid::v4(), std::move(inputs)));
  EXPECT_TRUE(service_.push_assignments(team_, {}));
  EXPECT_TRUE(stored().empty());
}

TEST_F(UserFlagTest, AFaultyPushStoresNothingOfTheCall) {
  // One character over the limit of 100.
  const std::string long_variant(101, 'v');
  struct Case {
    std::string_view name;
    UserFlagAssignmentInput bad;
    UserFlagError expected;
  };
  // An empty id is skipped, but a malformed one fails the whole push. With both ids malformed the
  // flag's is the one reported. A flag that does not exist gets the same answer as another team's,
  // so the caller cannot find out which ids exist.
  const Case cases[] = {
      {"flag of another team", input("bob", foreign_feature_, production_, true),
       UserFlagError::permission_denied(
           "feature or environment does not belong to the client's team")},
      {"environment of another team", input("bob", checkout_, foreign_environment_, true),
       UserFlagError::permission_denied(
           "feature or environment does not belong to the client's team")},
      {"flag that does not exist", input("bob", Uuid::v4(), production_, true),
       UserFlagError::permission_denied(
           "feature or environment does not belong to the client's team")},
      {"malformed flag id",
       {.user_id = "bob", .feature_id = "checkout", .environment_id = "also-bad"},
       UserFlagError::invalid_argument("feature_id must be a UUID")},
      {"malformed environment id",
       {.user_id = "bob", .feature_id = checkout_.to_string(), .environment_id = "prod"},
       UserFlagError::invalid_argument("environment_id must be a UUID")},
      {"variant too long", input("bob", checkout_, production_, true, long_variant),
       UserFlagError::invalid_argument("variant must be at most 100 characters")},
  };
  for (const auto& c : cases) {
    // The bad entry stands between two good ones, so neither what comes before it nor what comes
    // after it may be stored. Every case starts from an empty table because the one before it left
    // nothing.
    std::vector<UserFlagAssignmentInput> inputs = {
        input("alice", checkout_, production_, true, "blue"), c.bad,
        input("carol", search_, staging_, true)};
    auto pushed = service_.push_assignments(team_, std::move(inputs));
    ASSERT_FALSE(pushed) << c.name;
    EXPECT_EQ(pushed.error(), c.expected) << c.name;
    EXPECT_TRUE(stored().empty()) << c.name;
  }

  // A hundred characters fit, counted as characters rather than bytes.
  std::string hundred;
  // In UTF-8 this letter takes two bytes, so the variant is 200 bytes long and a limit counted in
  // bytes would refuse it.
  for (int i = 0; i < 100; ++i) hundred += "é";
  std::vector<UserFlagAssignmentInput> fits = {input("bob", checkout_, production_, true, hundred)};
  ASSERT_TRUE(service_.push_assignments(team_, std::move(fits)));
  EXPECT_EQ(stored().at(0).variant, hundred);
}

TEST_F(UserFlagTest, TheTeamCheckCountsEachFlagAndEnvironmentOnce) {
  // 301 entries in each list but only two distinct ids. Comparing the number of rows found with
  // the length of the list would set 2 against 301 and wrongly refuse.
  std::vector<Uuid> features(300, checkout_);
  std::vector<Uuid> environments(300, production_);
  features.push_back(search_);
  environments.push_back(staging_);
  auto belongs = assignments_.features_belong_to_team(team_, features, environments);
  ASSERT_TRUE(belongs) << belongs.error().debug();
  EXPECT_TRUE(*belongs);

  struct Case {
    std::string_view name;
    std::vector<Uuid> features;
    std::vector<Uuid> environments;
    bool expected;
  };
  const Case cases[] = {
      {"nothing to check", {}, {}, true},
      {"a foreign flag among the team's",
       {checkout_, foreign_feature_, checkout_},
       {production_},
       false},
      {"a foreign environment", {checkout_}, {production_, foreign_environment_}, false},
  };
  for (const auto& c : cases) {
    auto answer = assignments_.features_belong_to_team(team_, c.features, c.environments);
    ASSERT_TRUE(answer) << c.name;
    EXPECT_EQ(*answer, c.expected) << c.name;
  }
  // The same ids that pass for their own team are refused for another.
  auto other = assignments_.features_belong_to_team(other_team_, {checkout_}, {production_});
  ASSERT_TRUE(other);
  EXPECT_FALSE(*other);
}

TEST_F(UserFlagTest, UpsertReplacesTheValuesAndStampsTheTimeAgain) {
  ASSERT_TRUE(assignments_.upsert_assignment("alice", checkout_, production_, true, "blue"));
  // Moves the stamp back a day, so the count below can only be 1 if the second upsert sets it
  // again.
  run("UPDATE user_flag_assignments SET assigned_at = now() - interval '1 day'");

  // No variant clears the stored one.
  ASSERT_TRUE(assignments_.upsert_assignment("alice", checkout_, production_, false, std::nullopt));
  EXPECT_EQ(stored(), std::vector<UserFlagAssignmentRecord>(
                          {{"alice", checkout_, production_, false, std::nullopt}}));
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_flag_assignments "
                  "WHERE assigned_at > now() - interval '1 hour'"),
            1);

  // One batch both replaces alice's row and inserts bob's.
  ASSERT_TRUE(assignments_.upsert_assignments({{"alice", checkout_, production_, true, "red"},
                                               {"bob", checkout_, production_, true, "red"}}));
  EXPECT_EQ(stored(), sorted({{"alice", checkout_, production_, true, "red"},
                              {"bob", checkout_, production_, true, "red"}}));
}

TEST_F(UserFlagTest, ABatchUpsertFailsWholeWhenTheDatabaseRefusesOneRow) {
  // An empty batch is a success, not an error.
  ASSERT_TRUE(assignments_.upsert_assignments({}));

  // These go straight to the repository, past the checks and merging of the service, so the
  // refusal comes from the database itself. In both batches the first record is fine on its own,
  // and must still not be stored.
  const std::vector<std::vector<UserFlagAssignmentRecord>> refused = {
      // One statement cannot change a row twice.
      {{"alice", checkout_, production_, true, "a"}, {"alice", checkout_, production_, false, "b"}},
      // The column keeps at most 100 characters.
      {{"bob", checkout_, production_, true, "a"},
       {"carol", checkout_, production_, true, std::string(101, 'x')}},
  };
  for (const auto& records : refused) {
    auto written = assignments_.upsert_assignments(records);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::DatabaseError);
    EXPECT_TRUE(stored().empty());
  }
}

TEST_F(UserFlagTest, ListsFilterByFlagAndEnvironment) {
  // Gives each flag a stage in one environment only: checkout in production, search in staging.
  // The listing by environment alone depends on this.
  add_stage(checkout_, production_, 0);
  add_stage(search_, staging_, 0);
  // The repository does not check teams, which lets dave's foreign row in. No listing below may
  // show it.
  ASSERT_TRUE(assignments_.upsert_assignments({
      {"alice", checkout_, production_, true, "blue"},
      {"alice", checkout_, staging_, true, std::nullopt},  // checkout has no staging stage
      {"bob", search_, staging_, false, std::nullopt},
      {"carol", search_, production_, true, std::nullopt},  // search has no production stage
      {"dave", foreign_feature_, foreign_environment_, true, std::nullopt},
  }));
  const UserFlagAssignmentRecord alice_prod{"alice", checkout_, production_, true, "blue"};
  const UserFlagAssignmentRecord alice_staging{"alice", checkout_, staging_, true, std::nullopt};
  const UserFlagAssignmentRecord bob{"bob", search_, staging_, false, std::nullopt};
  const UserFlagAssignmentRecord carol{"carol", search_, production_, true, std::nullopt};

  // The cases hold string views, so these strings need names that outlive the table; temporaries
  // would leave the views dangling.
  const std::string checkout = checkout_.to_string();
  const std::string search = search_.to_string();
  const std::string production = production_.to_string();
  const std::string staging = staging_.to_string();
  const std::string foreign = foreign_feature_.to_string();
  struct Case {
    std::string_view name;
    std::optional<std::string_view> feature;
    std::optional<std::string_view> environment;
    std::vector<UserFlagAssignmentRecord> expected;
  };
  // Stages count only when the environment is given alone. Production alone leaves out carol,
  // since search has no stage there, while search together with production lists her.
  const Case cases[] = {
      {"the whole team", std::nullopt, std::nullopt, {alice_prod, alice_staging, bob, carol}},
      {"empty ids filter nothing", "", "", {alice_prod, alice_staging, bob, carol}},
      {"one flag", checkout, std::nullopt, {alice_prod, alice_staging}},
      {"one flag, empty environment", checkout, "", {alice_prod, alice_staging}},
      {"one flag in one environment, stage or not", search, production, {carol}},
      {"one environment: flags with a stage there", std::nullopt, staging, {bob}},
      {"the other environment: flags with a stage there", std::nullopt, production, {alice_prod}},
      {"another team's flag", foreign, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    auto listed = service_.list_assignments(team_, c.feature, c.environment);
    ASSERT_TRUE(listed) << c.name;
    EXPECT_EQ(sorted(*listed), sorted(c.expected)) << c.name;
  }

  // Both ids are malformed and the flag's is reported, in the same order as for a push.
  auto bad_feature = service_.list_assignments(team_, "checkout", "also-bad");
  ASSERT_FALSE(bad_feature);
  EXPECT_EQ(bad_feature.error(), UserFlagError::invalid_argument("feature_id must be a UUID"));
  auto bad_environment = service_.list_assignments(team_, checkout, "prod");
  ASSERT_FALSE(bad_environment);
  EXPECT_EQ(bad_environment.error(),
            UserFlagError::invalid_argument("environment_id must be a UUID"));
}

TEST_F(UserFlagTest, ARebindServesTheSameStores) {
  auto rebound = service_.rebind();
  // The team answered here is passed on to the push, so the rebound service is tried on both its
  // client and its assignment store.
  auto team = rebound->authenticate_client(client_.client.id.to_string(), client_.api_key);
  ASSERT_TRUE(team);
  std::vector<UserFlagAssignmentInput> inputs = {input("alice", checkout_, production_, true)};
  ASSERT_TRUE(rebound->push_assignments(*team, std::move(inputs)));
  EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
}  // namespace quorvel::user_flag_test
