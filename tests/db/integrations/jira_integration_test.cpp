// Jira integrations and their status rules against the real schema: every operation through the
// repository (its own connection or transaction) and through the functions over a caller's
// transaction, the shadow user each integration acts through, the update that changes only the
// fields it is given, the replacement of the rule list, and the failures the constraints raise.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <future>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "crypto/password.hpp"
#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/identity/system_client.hpp"
#include "database/integrations/jira_integration.hpp"
#include "database/transaction.hpp"
#include "db/feature_fixture.hpp"
#include "support/log_capture.hpp"

namespace quorvel::jira_integration_test {
namespace {

using db::JiraEnvironmentAliases;
using db::JiraIntegration;
using db::JiraIntegrationUpdate;
using db::JiraStatusRule;
using db::JiraWritebackUpdate;
using db::NewJiraIntegration;
using db::NewJiraStatusRule;
using db::Tx;

// Compared below with role_id::text, so it is written in the lower-case hyphenated form in which
// PostgreSQL prints a uuid.
constexpr std::string_view kRequesterRoleId = "00000000-0000-0000-0000-000000000002";

// Which form of the operations a case runs: the repository's, or the functions over a
// transaction the test holds and commits only after a success.
enum class Form { Repository, CallerTransaction };

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Form.
// Without it a failing case would print its parameter as raw bytes.
void PrintTo(Form form, std::ostream* out) {
  *out << (form == Form::Repository ? "Repository" : "CallerTransaction");
}

// The text becomes the suffix of the test's name, where GoogleTest accepts only letters, digits
// and underscores and wants each value to be unique. A third Form would fall into the second
// branch and clash with CallerTransaction, so it needs a branch here and in PrintTo.
std::string form_name(const ::testing::TestParamInfo<Form>& info) {
  return info.param == Form::Repository ? "Repository" : "CallerTransaction";
}

// Orders ids by their text. That text has a fixed width and lower-case hex digits, so the order is
// also the one PostgreSQL gives uuid values. Cases can therefore use it both to compare lists
// whatever their order and to predict an ORDER BY id.
std::vector<Uuid> sorted(std::vector<Uuid> ids) {
  std::ranges::sort(ids,
                    [](const Uuid& a, const Uuid& b) { return a.to_string() < b.to_string(); });
  return ids;
}

// Gives each case one team with two environments and a repository over the fixture's pool. The
// members are filled by default initialisers, which run in the constructor and before SetUp, so
// pool_, add_team and add_environment must already work once the base class is constructed.
class JiraIntegrationDatabaseTest : public testing::FeatureDatabaseTest {
 protected:
  // A complete, valid input that cases alter one field at a time. Passing a team changes team_id
  // alone: the aliases and the approved list still name environments of team_, and creating such
  // an integration for another team succeeds.
  NewJiraIntegration new_integration(const std::string& name,
                                     std::optional<Uuid> team = std::nullopt) const {
    return NewJiraIntegration{
        .team_id = team.value_or(team_),
        .name = name,
        .jira_base_url = std::string("https://jira.example.com"),
        .secret_hash = std::string(64, 'a'),
        .environment_field = "labels",
        .environment_aliases = {{"Staging", staging_}, {"Production", production_}},
        .jira_approved_environment_ids = {production_},
        .feature_key_field = std::string("customfield_10042"),
        .enabled = true,
    };
  }

  // Creates through the repository in both forms, so the row is committed before the step under
  // test starts. Names are unique within a team, so a case that calls this more than once has to
  // vary the name. The check is an EXPECT because ASSERT macros only work in functions returning
  // void.
  JiraIntegration stored(const std::string& name) {
    auto created = repository_.create_integration(new_integration(name));
    EXPECT_TRUE(created) << created.error().debug();
    return created.value();
  }

  // Counts the users by the name prefix that creation gives them, whether enabled or not. Deleting
  // an integration leaves its user row in place, so the count does not fall after a delete; cases
  // compare it with a value taken earlier.
  long shadow_users() {
    return count("SELECT COUNT(*) FROM users WHERE username LIKE 'jira-integration-%'");
  }

  // `run` on a transaction of the test's own, committed only when it succeeded.
  template <class Run>
  auto in_caller_transaction(Run run) {
    // The transaction is local, so after a failed outcome it goes out of scope uncommitted and its
    // work is rolled back. The test below looks at the Result and not at the optional inside it:
    // an operation that succeeds by finding no row is committed too.
    auto tx = pool_->begin();
    EXPECT_TRUE(tx) << tx.error().debug();
    auto outcome = run(*tx);
    if (outcome) {
      EXPECT_TRUE(tx->commit());
    }
    return outcome;
  }

  // The order of these members matters: they are initialised from top to bottom, and both
  // environments are inserted for the team created first.
  Uuid team_ = add_team("checkout");
  Uuid staging_ = add_environment(team_, "staging");
  Uuid production_ = add_environment(team_, "production");
  db::JiraIntegrationRepository repository_{pool_};
};

// The shared cases, once per form.
class JiraIntegrationFormTest : public JiraIntegrationDatabaseTest,
                                public ::testing::WithParamInterface<Form> {
 protected:
  // The helpers below branch on this and return the same type either way, so a test body states
  // its expectations once and both forms have to meet them.
  bool by_repository() const { return GetParam() == Form::Repository; }

  Result<JiraIntegration> create(const NewJiraIntegration& integration) {
    if (by_repository()) return repository_.create_integration(integration);
    return in_caller_transaction(
        [&](Tx& tx) { return db::create_integration_in_tx(tx, integration); });
  }

  // In the caller's form each read opens a transaction of its own. A get that follows a write
  // therefore sees the change only if the write was really committed.
  Result<std::optional<JiraIntegration>> get(const Uuid& id) {
    if (by_repository()) return repository_.get_integration(id);
    return in_caller_transaction([&](Tx& tx) { return db::get_integration_in_tx(tx, id); });
  }

  // Two layers of answer: a failed Result is an error, while a successful one holding no value
  // means that no integration has this id. The other single-record operations answer in the same
  // way.
  Result<std::optional<JiraIntegration>> update(const Uuid& id,
                                                const JiraIntegrationUpdate& change) {
    if (by_repository()) return repository_.update_integration(id, change);
    return in_caller_transaction(
        [&](Tx& tx) { return db::update_integration_in_tx(tx, id, change); });
  }

  // Answers with the record as it stood before the delete, which is the caller's last chance to
  // see it.
  Result<std::optional<JiraIntegration>> remove(const Uuid& id) {
    if (by_repository()) return repository_.delete_integration(id);
    return in_caller_transaction([&](Tx& tx) { return db::delete_integration_in_tx(tx, id); });
  }

  Result<std::optional<JiraIntegration>> set_secret_hash(const Uuid& id, const std::string& hash) {
    if (by_repository()) return repository_.set_secret_hash(id, hash);
    return in_caller_transaction([&](Tx& tx) { return db::set_secret_hash_in_tx(tx, id, hash); });
  }

  // An absent value writes NULL and so removes the stored secret; it does not mean "leave it
  // alone", as a field left out of update does.
  Result<std::optional<JiraIntegration>> set_native_webhook_secret(
      const Uuid& id, const std::optional<std::string>& sealed) {
    if (by_repository()) return repository_.set_native_webhook_secret(id, sealed);
    return in_caller_transaction(
        [&](Tx& tx) { return db::set_native_webhook_secret_in_tx(tx, id, sealed); });
  }

  Result<std::optional<JiraIntegration>> set_paused_reason(
      const Uuid& id, const std::optional<std::string>& reason) {
    if (by_repository()) return repository_.set_writeback_paused_reason(id, reason);
    return in_caller_transaction(
        [&](Tx& tx) { return db::set_writeback_paused_reason_in_tx(tx, id, reason); });
  }

  Result<std::optional<JiraIntegration>> update_writeback(const Uuid& id,
                                                          const JiraWritebackUpdate& change) {
    if (by_repository()) return repository_.update_writeback(id, change);
    return in_caller_transaction(
        [&](Tx& tx) { return db::update_writeback_in_tx(tx, id, change); });
  }

  // The optional separates a team that does not exist from one that exists without environments.
  Result<std::optional<std::vector<Uuid>>> environment_ids(const Uuid& team) {
    if (by_repository()) return repository_.list_team_environment_ids(team);
    return in_caller_transaction(
        [&](Tx& tx) { return db::list_team_environment_ids_in_tx(tx, team); });
  }

  // The answer and the stored row are `before` with `apply` done to it, and a later updated_at.
  void expect_only_changed(const JiraIntegration& before,
                           const std::function<void(JiraIntegration&)>& apply,
                           const Result<std::optional<JiraIntegration>>& changed) {
    // An ASSERT in a helper leaves only the helper, so after a failure here the calling test goes
    // on with its next case.
    ASSERT_TRUE(changed) << changed.error().debug();
    ASSERT_TRUE(changed->has_value());
    JiraIntegration expected = before;
    apply(expected);
    // The new timestamp cannot be predicted, so it is checked on its own and then copied into the
    // expected record. After that, whole-record equality covers the remaining fields, including
    // those the case never mentions. The comparison is strict, so even an update that gives no
    // field must move updated_at.
    EXPECT_GT((*changed)->updated_at, before.updated_at);
    expected.updated_at = (*changed)->updated_at;
    EXPECT_EQ(**changed, expected);
    EXPECT_EQ(get(before.id).value(), expected);
  }

  Result<std::vector<JiraStatusRule>> rules(const Uuid& integration) {
    if (by_repository()) return repository_.list_status_rules(integration);
    return in_caller_transaction(
        [&](Tx& tx) { return db::list_status_rules_in_tx(tx, integration); });
  }

  // The order of the list is data: a rule's index becomes its stored position. The answer is the
  // new list as stored, with ids.
  Result<std::vector<JiraStatusRule>> replace(const Uuid& integration,
                                              const std::vector<NewJiraStatusRule>& list) {
    if (by_repository()) return repository_.replace_status_rules(integration, list);
    return in_caller_transaction(
        [&](Tx& tx) { return db::replace_status_rules_in_tx(tx, integration, list); });
  }
};

// Runs every TEST_P of the suite twice, once for each form.
INSTANTIATE_TEST_SUITE_P(Forms, JiraIntegrationFormTest,
                         ::testing::Values(Form::Repository, Form::CallerTransaction), form_name);

TEST_P(JiraIntegrationFormTest, CreateStoresTheIntegrationAsGivenWithWritebackOff) {
  const NewJiraIntegration input = new_integration("Checkout Jira");
  auto created = create(input);
  ASSERT_TRUE(created) << created.error().debug();

  EXPECT_EQ(created->team_id, team_);
  EXPECT_EQ(created->name, "Checkout Jira");
  EXPECT_EQ(created->jira_base_url, input.jira_base_url);
  EXPECT_EQ(created->secret_hash, input.secret_hash);
  EXPECT_EQ(created->environment_field, "labels");
  EXPECT_EQ(created->environment_aliases, input.environment_aliases);
  EXPECT_EQ(created->jira_approved_environment_ids, std::vector<Uuid>{production_});
  EXPECT_EQ(created->feature_key_field, input.feature_key_field);
  EXPECT_TRUE(created->enabled);
  // The acting user is a row with an id of its own, so the two ids must not be used for one
  // another.
  EXPECT_NE(created->actor_user_id, created->id);
  // The input sets none of the write-back fields, so these are the values a new row starts with:
  // the main switch is off while comments and remote links are already on, and credentials, pause
  // and native secret are absent.
  EXPECT_FALSE(created->writeback_enabled);
  EXPECT_TRUE(created->writeback_comments);
  EXPECT_TRUE(created->writeback_remote_link);
  EXPECT_EQ(created->jira_auth_kind, std::nullopt);
  EXPECT_EQ(created->jira_account_email, std::nullopt);
  EXPECT_EQ(created->jira_credential_enc, std::nullopt);
  EXPECT_EQ(created->writeback_paused_reason, std::nullopt);
  EXPECT_EQ(created->native_webhook_secret_enc, std::nullopt);
  // The aliases are stored as one compact object of UUID texts.
  EXPECT_EQ(
      scalar("SELECT environment_aliases::text FROM jira_integrations WHERE id = $1", created->id),
      "{\"Staging\": \"" + staging_.to_string() + "\", \"Production\": \"" +
          production_.to_string() + "\"}");

  // Comparing the whole record shows that the answer of create matches what a later read finds,
  // including the fields not checked one by one above.
  auto read = get(created->id);
  ASSERT_TRUE(read) << read.error().debug();
  EXPECT_EQ(*read, created.value());

  // A disabled integration stays disabled.
  NewJiraIntegration off = new_integration("Quiet Jira");
  // The same case also leaves out the optional texts and empties both containers. Absent texts
  // must come back absent rather than as empty strings, and empty containers must be stored and
  // read without an error.
  off.enabled = false;
  off.jira_base_url = std::nullopt;
  off.feature_key_field = std::nullopt;
  off.environment_aliases = {};
  off.jira_approved_environment_ids = {};
  auto quiet = create(off);
  ASSERT_TRUE(quiet) << quiet.error().debug();
  EXPECT_FALSE(quiet->enabled);
  EXPECT_EQ(quiet->jira_base_url, std::nullopt);
  EXPECT_EQ(quiet->feature_key_field, std::nullopt);
  EXPECT_TRUE(quiet->environment_aliases.empty());
  EXPECT_TRUE(quiet->jira_approved_environment_ids.empty());
}

// Looks at the user row behind an integration directly in the tables, because the integration's
// record shows only its id. Two creates must not share a user.
TEST_P(JiraIntegrationFormTest, EachIntegrationGetsAShadowUserOfItsOwnThatCannotSignIn) {
  auto first = create(new_integration("Checkout Jira"));
  auto second = create(new_integration("Payments Jira"));
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->actor_user_id, second->actor_user_id);

  const Uuid user = first->actor_user_id;
  const std::string id = first->id.to_string();
  // The username keeps the hyphens of the id and the mail address drops them. After the 17
  // characters of the prefix, the username has 36 more and the local part of the address has 32.
  std::string digits = id;
  std::erase(digits, '-');
  auto rows = pool_->exec(
      "SELECT username, password_hash, first_name, last_name, email, is_admin, enabled, "
      "is_temporary_password, auth_source FROM users WHERE id = $1",
      user);
  ASSERT_TRUE(rows && rows->size() == 1);
  const auto row = (*rows)[0];
  EXPECT_EQ(row["username"].as<std::string>(), "jira-integration-" + id);
  EXPECT_EQ(row["first_name"].as<std::string>(), "Checkout Jira");
  EXPECT_EQ(row["last_name"].as<std::string>(), "Jira");
  EXPECT_EQ(row["email"].as<std::string>(),
            "jira-integration-" + digits + "@" + std::string(db::kShadowMailDomain));
  EXPECT_FALSE(row["is_admin"].as<bool>());
  EXPECT_TRUE(row["enabled"].as<bool>());
  EXPECT_FALSE(row["is_temporary_password"].as<bool>());
  EXPECT_EQ(row["auth_source"].as<std::string>(), "system");
  // The stored marker is no password hash, so password sign-in finds nothing to verify against.
  EXPECT_EQ(row["password_hash"].as<std::string>(), "JIRA_INTEGRATION_NO_LOGIN");
  // Parsing is tried on the stored text itself, so a marker changed into something that parses as
  // a hash would fail here.
  EXPECT_FALSE(crypto::parse_password_hash(row["password_hash"].as<std::string>()));

  // Only the Requester role, given by nobody, and no membership of the team.
  EXPECT_EQ(scalar("SELECT string_agg(role_id::text || '/' || COALESCE(assigned_by::text, "
                   "'none') || '/' || source, ',') FROM user_roles WHERE user_id = $1",
                   user),
            std::string(kRequesterRoleId) + "/none/manual");
  // Reaching a team through user_teams is kept apart from the role: the user belongs to no team,
  // not even the one its integration serves.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_teams WHERE user_id = $1", user), 0);
}

// Creating writes a user and an integration, so a refusal must undo both. Each case is refused for
// a different reason and compares the number of shadow users with the count taken after the one
// successful create.
TEST_P(JiraIntegrationFormTest, RefusedCreatesLeaveNoShadowUserBehind) {
  ASSERT_TRUE(create(new_integration("Checkout Jira")));
  const long before = shadow_users();
  // A random id, so no team has it. The refusal must name this id, which is why it is kept in a
  // variable.
  const Uuid missing_team = Uuid::v4();

  struct Case {
    std::string label;
    NewJiraIntegration input;
    ServiceError expected;
  };
  NewJiraIntegration not_utf8 = new_integration("Broken aliases");
  // The byte 0xff never occurs in valid UTF-8. The rest of the input is usable, so the alias alone
  // causes the refusal.
  not_utf8.environment_aliases = {{"Prod\xff", production_}};
  const std::vector<Case> cases = {
      {"alias that is not UTF-8", not_utf8,
       ServiceError::invalid_input("environment aliases must hold valid UTF-8 text")},
      {"name taken in the team", new_integration("Checkout Jira"),
       ServiceError::already_exists("Jira integration 'Checkout Jira'")},
      {"unknown team", new_integration("Elsewhere", missing_team),
       ServiceError::not_found(missing_team)},
  };
  // The log capture is made anew in each round, before the call, so a record from one case cannot
  // count against the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A refusal of the caller's input is an answer, not a fault: nothing is logged.
    testing::LogCapture logs;
    auto refused = create(c.input);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.expected);
    // In the caller's form it is the rollback of the uncommitted transaction that removes a user
    // already inserted; in the repository's form the repository has to see to it itself.
    EXPECT_EQ(shadow_users(), before);
    // The streamed message is evaluated only when the expectation fails, so front() is not called
    // on an empty list.
    EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
  }
  // Only the create at the top of the test has left a row.
  EXPECT_EQ(count("SELECT COUNT(*) FROM jira_integrations"), 1);

  // The same name in another team is no clash.
  const Uuid other_team = add_team("payments");
  auto elsewhere = create(new_integration("Checkout Jira", other_team));
  ASSERT_TRUE(elsewhere) << elsewhere.error().debug();
  EXPECT_EQ(elsewhere->team_id, other_team);
}

TEST_P(JiraIntegrationFormTest, UpdateChangesOnlyTheFieldsItIsGiven) {
  using Expect = std::function<void(JiraIntegration&)>;
  // Pairs an update with the same change written by hand on a record. The two must lead to equal
  // records, so a field that update touches without being asked shows up as a difference.
  struct Case {
    std::string label;
    // The clearable texts have three states. A field left out keeps the stored value, an empty
    // std::optional<std::string> writes NULL, and one holding "" writes an empty text. The inner
    // type is spelled out in the cases because a bare std::nullopt would mean "not given".
    JiraIntegrationUpdate change;
    Expect apply;  // what the change does to the stored record
  };
  // An environment that new_integration does not use, so the cases that write it really change the
  // stored lists.
  const Uuid other = add_environment(team_, "qa");
  const std::vector<Case> cases = {
      {"nothing given", {}, [](JiraIntegration&) {}},
      {"name", {.name = "Renamed"}, [](JiraIntegration& i) { i.name = "Renamed"; }},
      {"base url set",
       {.jira_base_url = std::optional<std::string>("https://other.example.com")},
       [](JiraIntegration& i) { i.jira_base_url = "https://other.example.com"; }},
      {"base url cleared",
       {.jira_base_url = std::optional<std::string>()},
       [](JiraIntegration& i) { i.jira_base_url = std::nullopt; }},
      {"base url empty text",
       {.jira_base_url = std::optional<std::string>("")},
       [](JiraIntegration& i) { i.jira_base_url = ""; }},
      {"environment field",
       {.environment_field = "customfield_1"},
       [](JiraIntegration& i) { i.environment_field = "customfield_1"; }},
      {"aliases",
       {.environment_aliases = JiraEnvironmentAliases{{"QA", other}}},
       [other](JiraIntegration& i) {
         i.environment_aliases = {{"QA", other}};
       }},
      {"aliases emptied",
       {.environment_aliases = JiraEnvironmentAliases{}},
       [](JiraIntegration& i) { i.environment_aliases.clear(); }},
      {"approved environments",
       {.jira_approved_environment_ids = std::vector<Uuid>{other, staging_}},
       [&](JiraIntegration& i) {
         // The ids are compared as a vector, so their order must survive storage as given.
         i.jira_approved_environment_ids = {other, staging_};
       }},
      {"feature key field cleared",
       {.feature_key_field = std::optional<std::string>()},
       [](JiraIntegration& i) { i.feature_key_field = std::nullopt; }},
      {"feature key field set",
       {.feature_key_field = std::optional<std::string>("customfield_2")},
       [](JiraIntegration& i) { i.feature_key_field = "customfield_2"; }},
      {"disabled", {.enabled = false}, [](JiraIntegration& i) { i.enabled = false; }},
      {"several at once",
       {.name = "All", .environment_field = "components", .enabled = false},
       [](JiraIntegration& i) {
         i.name = "All";
         i.environment_field = "components";
         i.enabled = false;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case starts from a fresh integration, so no change carries over into the next. The
    // label makes the name unique in the team, and the "Integration " prefix keeps it apart from
    // the names the cases rename to.
    const JiraIntegration before = stored("Integration " + c.label);
    expect_only_changed(before, c.apply, update(before.id, c.change));
  }
}

TEST_P(JiraIntegrationFormTest, RenameKeepsTheShadowUserNameAndRefusesATakenName) {
  const JiraIntegration integration = stored("Checkout Jira");
  // Holds the name that the second rename asks for.
  stored("Payments Jira");
  const Uuid other_team = add_team("payments");
  // Puts the name of the first rename into another team, so that rename also shows that uniqueness
  // is judged within one team.
  ASSERT_TRUE(repository_.create_integration(new_integration("Elsewhere", other_team)));

  auto renamed = update(integration.id, {.name = "Elsewhere"});
  ASSERT_TRUE(renamed && renamed->has_value());
  // The user's first name is set once at creation, so after a rename it no longer matches the
  // integration's name.
  EXPECT_EQ(scalar("SELECT first_name FROM users WHERE id = $1", integration.actor_user_id),
            "Checkout Jira");

  testing::LogCapture logs;
  // Also asks to disable the integration. The name is refused, and the check of enabled below then
  // proves that no part of the change was kept.
  auto clash = update(integration.id, {.name = "Payments Jira", .enabled = false});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), ServiceError::already_exists("Jira integration 'Payments Jira'"));
  EXPECT_TRUE(logs.records().empty()) << logs.records().front().message;
  EXPECT_EQ(get(integration.id).value()->name, "Elsewhere");
  EXPECT_TRUE(get(integration.id).value()->enabled);
}

// For an unknown id each single-record operation must succeed with an empty optional. Callers rely
// on that to tell a missing record from a database fault.
TEST_P(JiraIntegrationFormTest, UnknownIdsAreAbsentNotErrors) {
  stored("Checkout Jira");
  const Uuid missing = Uuid::v4();
  // Deleting disables a user, so this count shows that a call for an unknown id did not disable
  // somebody else's.
  const long enabled_users = count("SELECT COUNT(*) FROM users WHERE enabled");

  using Call = std::function<Result<std::optional<JiraIntegration>>()>;
  // The empty update has its own entry because it has nothing to write and still must find out
  // whether the row exists: for a stored id it answers with the record, here with nothing.
  const std::vector<std::pair<std::string, Call>> calls = {
      {"get", [&] { return get(missing); }},
      {"update", [&] { return update(missing, {.name = "x"}); }},
      {"empty update", [&] { return update(missing, {}); }},
      {"delete", [&] { return remove(missing); }},
      {"secret hash", [&] { return set_secret_hash(missing, "b"); }},
      {"native secret", [&] { return set_native_webhook_secret(missing, "sealed"); }},
      {"paused reason", [&] { return set_paused_reason(missing, "paused"); }},
      {"write-back", [&] { return update_writeback(missing, {}); }},
  };
  for (const auto& [label, call] : calls) {
    SCOPED_TRACE(label);
    auto outcome = call();
    // The outer Result is asserted first, since the optional may be read only from a success.
    ASSERT_TRUE(outcome) << outcome.error().debug();
    EXPECT_EQ(*outcome, std::nullopt);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM users WHERE enabled"), enabled_users);
}

// Both integrations get the same kind of rule and event, so a delete that reached too far would
// show up in the one that is kept.
TEST_P(JiraIntegrationFormTest, DeleteTakesTheRowsOfTheIntegrationAndDisablesItsShadowUser) {
  const JiraIntegration integration = stored("Checkout Jira");
  const JiraIntegration kept = stored("Payments Jira");
  for (const auto& id : {integration.id, kept.id}) {
    ASSERT_TRUE(
        repository_.replace_status_rules(id, {{.jira_status = "Done", .action = "deploy"}}));
    // Events are inserted with plain SQL; the cases here use no repository operation for them.
    run("INSERT INTO jira_integration_events (integration_id, issue_key) VALUES ($1, 'OPS-1')", id);
  }

  auto deleted = remove(integration.id);
  ASSERT_TRUE(deleted) << deleted.error().debug();
  ASSERT_TRUE(deleted->has_value());
  EXPECT_EQ(**deleted, integration);

  EXPECT_EQ(get(integration.id).value(), std::nullopt);
  // The user row outlives the integration and is only switched off. The value is the text form of
  // a PostgreSQL boolean, "f" here and "t" for the kept one.
  EXPECT_EQ(scalar("SELECT enabled FROM users WHERE id = $1", integration.actor_user_id), "f");
  // The role grant stays with the disabled user.
  EXPECT_EQ(count("SELECT COUNT(*) FROM user_roles WHERE user_id = $1", integration.actor_user_id),
            1);
  // Listing the rules of a deleted integration is an empty success, not an error.
  EXPECT_TRUE(rules(integration.id).value().empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM jira_integration_events WHERE integration_id = $1",
                  integration.id),
            0);

  // The other integration and its user are untouched.
  EXPECT_EQ(get(kept.id).value(), kept);
  EXPECT_EQ(rules(kept.id).value().size(), 1u);
  EXPECT_EQ(scalar("SELECT enabled FROM users WHERE id = $1", kept.actor_user_id), "t");

  // A second delete finds nothing.
  EXPECT_EQ(remove(integration.id).value(), std::nullopt);
}

TEST_P(JiraIntegrationFormTest, SingleColumnUpdatesWriteTheirValueOrNull) {
  using Call = std::function<Result<std::optional<JiraIntegration>>(const Uuid&)>;
  using Expect = std::function<void(JiraIntegration&)>;
  struct Case {
    std::string label;
    Call call;
    Expect apply;
  };
  // Differs from the 64 letters 'a' that new_integration stores, so the write is visible. The
  // cases capture it by reference, so it has to be declared before them and outlive them.
  const std::string digest(64, 'f');
  const std::vector<Case> cases = {
      {"secret hash", [&](const Uuid& id) { return set_secret_hash(id, digest); },
       [&](JiraIntegration& i) { i.secret_hash = digest; }},
      {"native secret set",
       [&](const Uuid& id) { return set_native_webhook_secret(id, "c2VhbGVk"); },
       [](JiraIntegration& i) { i.native_webhook_secret_enc = "c2VhbGVk"; }},
      {"native secret removed",
       [&](const Uuid& id) {
         // A new row already holds NULL here, so removing at once would prove nothing. The secret
         // is set first and then removed.
         EXPECT_TRUE(set_native_webhook_secret(id, "c2VhbGVk"));
         return set_native_webhook_secret(id, std::nullopt);
       },
       [](JiraIntegration& i) { i.native_webhook_secret_enc = std::nullopt; }},
      {"paused", [&](const Uuid& id) { return set_paused_reason(id, "credential refused"); },
       [](JiraIntegration& i) { i.writeback_paused_reason = "credential refused"; }},
      {"resumed",
       [&](const Uuid& id) {
         // Pauses first for the same reason: the column starts as NULL.
         EXPECT_TRUE(set_paused_reason(id, "credential refused"));
         return set_paused_reason(id, std::nullopt);
       },
       [](JiraIntegration& i) { i.writeback_paused_reason = std::nullopt; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const JiraIntegration before = stored("Integration " + c.label);
    // The record to compare with dates from before the case's calls. Where a case sets and then
    // clears, the row must end up equal to it again except for updated_at.
    expect_only_changed(before, c.apply, c.call(before.id));
  }
}

// Walks one integration through on, off, on and resume, because what matters is what each write
// leaves of the one before it.
TEST_P(JiraIntegrationFormTest, WritebackSettingsAreWrittenWholeAndThePauseIsClearedOnlyOnRequest) {
  const JiraIntegration integration = stored("Checkout Jira");
  // The pause is in place before the first write-back update, so each later step can show whether
  // it was kept or cleared.
  ASSERT_TRUE(set_paused_reason(integration.id, "credential refused"));

  // Comments are switched off here because a new row has them on; a write that ignored the field
  // would be noticed.
  const JiraWritebackUpdate on{
      .writeback_enabled = true,
      .writeback_comments = false,
      .writeback_remote_link = true,
      .jira_auth_kind = "cloud_basic",
      .jira_account_email = "bot@example.com",
      .jira_credential_enc = "c2NapGKgHNQfb8Jk",
      .clear_paused_reason = false,
  };
  auto switched_on = update_writeback(integration.id, on);
  ASSERT_TRUE(switched_on && switched_on->has_value());
  // Refers into switched_on, which stays unchanged until the end of the test.
  const JiraIntegration& after_on = **switched_on;
  EXPECT_TRUE(after_on.writeback_enabled);
  EXPECT_FALSE(after_on.writeback_comments);
  EXPECT_TRUE(after_on.writeback_remote_link);
  EXPECT_EQ(after_on.jira_auth_kind, "cloud_basic");
  EXPECT_EQ(after_on.jira_account_email, "bot@example.com");
  EXPECT_EQ(after_on.jira_credential_enc, "c2NapGKgHNQfb8Jk");
  EXPECT_EQ(after_on.writeback_paused_reason, "credential refused");

  // Off and on again keeps the pause; absent texts are written as NULL.
  auto off = update_writeback(integration.id, {.writeback_enabled = false});
  ASSERT_TRUE(off && off->has_value());
  EXPECT_FALSE((*off)->writeback_enabled);
  // The settings are written as a whole, unlike in update: texts that are left out erase what was
  // stored. A caller that only wants to flip the switch must send the auth kind, the email and the
  // credential again.
  EXPECT_EQ((*off)->jira_auth_kind, std::nullopt);
  EXPECT_EQ((*off)->jira_account_email, std::nullopt);
  EXPECT_EQ((*off)->jira_credential_enc, std::nullopt);
  EXPECT_EQ((*off)->writeback_paused_reason, "credential refused");
  auto again = update_writeback(integration.id, on);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ((*again)->writeback_paused_reason, "credential refused");

  JiraWritebackUpdate resume = on;
  // Differs from the earlier writes in this flag alone, so the flag is what lifts the pause.
  resume.clear_paused_reason = true;
  auto resumed = update_writeback(integration.id, resume);
  ASSERT_TRUE(resumed && resumed->has_value());
  EXPECT_EQ((*resumed)->writeback_paused_reason, std::nullopt);
  // Nothing else of the row moves.
  JiraIntegration expected = integration;
  // The expected record starts from the one read before the pause, so its pause reason is already
  // absent and only the write-back fields and the timestamp need to be set.
  expected.writeback_enabled = true;
  expected.writeback_comments = false;
  expected.writeback_remote_link = true;
  expected.jira_auth_kind = "cloud_basic";
  expected.jira_account_email = "bot@example.com";
  expected.jira_credential_enc = "c2NapGKgHNQfb8Jk";
  expected.updated_at = (*resumed)->updated_at;
  EXPECT_EQ(**resumed, expected);

  // An auth kind the table does not know is a fault of the caller's checks, not input.
  JiraWritebackUpdate unknown_kind = on;
  unknown_kind.jira_auth_kind = "oauth";
  auto refused = update_writeback(integration.id, unknown_kind);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::DatabaseError);
  // The refused write changed nothing: the kind of the last successful write is still stored.
  EXPECT_EQ(get(integration.id).value()->jira_auth_kind, "cloud_basic");
}

TEST_P(JiraIntegrationFormTest, TeamEnvironmentIdsTellAnUnknownTeamFromAnEmptyOne) {
  // A team that exists but has no environments; it must answer with an empty list and not with an
  // absent one.
  const Uuid empty_team = add_team("empty");
  auto unknown = environment_ids(Uuid::v4());
  ASSERT_TRUE(unknown) << unknown.error().debug();
  EXPECT_EQ(*unknown, std::nullopt);

  auto none = environment_ids(empty_team);
  ASSERT_TRUE(none && none->has_value());
  EXPECT_TRUE((*none)->empty());

  auto both = environment_ids(team_);
  ASSERT_TRUE(both && both->has_value());
  // Both sides are sorted because the order of the ids is not part of what is checked here.
  EXPECT_EQ(sorted(**both), sorted({staging_, production_}));
}

TEST_P(JiraIntegrationFormTest, ReplacingRulesStoresTheWholeListInOrderWithFreshIds) {
  const JiraIntegration integration = stored("Checkout Jira");
  EXPECT_TRUE(rules(integration.id).value().empty());

  // Covers the three states of environment_ids: absent, a list and an empty list. The two ids are
  // given as production, then staging, so a read that reordered them would fail.
  const std::vector<NewJiraStatusRule> first_list = {
      {.jira_status = "In Review", .action = "request", .environment_ids = std::nullopt},
      {.jira_status = "Approved",
       .action = "approve",
       .environment_ids = std::vector<Uuid>{production_, staging_}},
      {.jira_status = "Done",
       .action = "deploy",
       .environment_ids = std::vector<Uuid>{},
       .enabled = false},
      // Letter case counts for the uniqueness of (status, action).
      {.jira_status = "done", .action = "deploy"},
  };
  auto stored_rules = replace(integration.id, first_list);
  ASSERT_TRUE(stored_rules) << stored_rules.error().debug();
  ASSERT_EQ(stored_rules->size(), first_list.size());
  for (std::size_t i = 0; i < first_list.size(); ++i) {
    SCOPED_TRACE(i);
    const JiraStatusRule& rule = (*stored_rules)[i];
    EXPECT_EQ(rule.integration_id, integration.id);
    // Positions count from 0 in list order, so the four rules get 0, 1, 2 and 3. The cast matches
    // the signed type of the column.
    EXPECT_EQ(rule.position, static_cast<std::int32_t>(i));
    EXPECT_EQ(rule.jira_status, first_list[i].jira_status);
    EXPECT_EQ(rule.action, first_list[i].action);
    EXPECT_EQ(rule.environment_ids, first_list[i].environment_ids);
    EXPECT_EQ(rule.enabled, first_list[i].enabled);
  }
  // Absent is stored as NULL, an empty list as an empty array.
  EXPECT_EQ(scalar("SELECT string_agg(COALESCE(environment_ids::text, 'NULL'), ' ' "
                   "ORDER BY position) FROM jira_status_rules WHERE integration_id = $1",
                   integration.id),
            "NULL {" + production_.to_string() + "," + staging_.to_string() + "} {} NULL");
  // A later read must give the same ids and the same order as the answer of the replacement.
  EXPECT_EQ(rules(integration.id).value(), *stored_rules);

  // The same rules again still get new ids; a shorter list drops the rest.
  auto second = replace(integration.id, {first_list[1], first_list[0]});
  ASSERT_TRUE(second) << second.error().debug();
  ASSERT_EQ(second->size(), 2u);
  // The first two rules of the old list were sent in reverse, so positions follow the new list and
  // not the place a rule had before.
  EXPECT_EQ((*second)[0].jira_status, "Approved");
  EXPECT_EQ((*second)[1].jira_status, "In Review");
  EXPECT_EQ((*second)[1].position, 1);
  for (const auto& rule : *second) {
    // No id of the old list comes back, even for a rule with the same content. Whoever keeps a
    // rule id must expect it to be gone after a replacement.
    EXPECT_TRUE(std::ranges::none_of(*stored_rules,
                                     [&](const JiraStatusRule& old) { return old.id == rule.id; }));
  }
  EXPECT_EQ(rules(integration.id).value(), *second);

  // An empty list is a valid request that removes every rule of the integration.
  auto emptied = replace(integration.id, {});
  ASSERT_TRUE(emptied) << emptied.error().debug();
  EXPECT_TRUE(emptied->empty());
  EXPECT_TRUE(rules(integration.id).value().empty());
}

TEST_P(JiraIntegrationFormTest, RefusedRuleListsKeepThePreviousRules) {
  const JiraIntegration integration = stored("Checkout Jira");
  const JiraIntegration other = stored("Payments Jira");
  auto previous = replace(integration.id, {{.jira_status = "Done", .action = "deploy"}});
  ASSERT_TRUE(previous);
  // The same status and action for a second integration is accepted, so the pair has to be unique
  // only within one integration.
  ASSERT_TRUE(replace(other.id, {{.jira_status = "Done", .action = "deploy"}}));

  struct Case {
    std::string label;
    Uuid integration_id;
    std::vector<NewJiraStatusRule> list;
    // Only the duplicate gets a kind of its own. An unknown action or integration is reported as a
    // database error, unlike an unknown team in create, which is answered as not found.
    ErrorKind expected;
  };
  const std::vector<Case> cases = {
      {"same status and action twice",
       integration.id,
       {{.jira_status = "Approved", .action = "approve"},
        {.jira_status = "Approved", .action = "approve"}},
       ErrorKind::RecordAlreadyExists},
      {"unknown action",
       integration.id,
       {{.jira_status = "Approved", .action = "merge"}},
       ErrorKind::DatabaseError},
      {"unknown integration",
       Uuid::v4(),
       {{.jira_status = "Approved", .action = "approve"}},
       ErrorKind::DatabaseError},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    auto refused = replace(c.integration_id, c.list);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), c.expected);
    if (c.expected == ErrorKind::RecordAlreadyExists) {
      // The text names just a "record", where create names the integration, so the caller cannot
      // learn from it which rule was the duplicate.
      EXPECT_EQ(refused.error(), ServiceError::already_exists("record"));
    }
    // A replacement either happens completely or not at all: after each refusal the old rule is
    // there with its old id.
    EXPECT_EQ(rules(integration.id).value(), *previous);
  }
  EXPECT_EQ(rules(other.id).value().size(), 1u);

  // With nothing to insert an unknown integration is no failure.
  auto nothing = replace(Uuid::v4(), {});
  // No row refers to the unknown integration, so no constraint can object. A caller that must know
  // whether the integration exists has to look it up separately.
  ASSERT_TRUE(nothing) << nothing.error().debug();
  EXPECT_TRUE(nothing->empty());
}

using JiraIntegrationStoreTest = JiraIntegrationDatabaseTest;

TEST_F(JiraIntegrationStoreTest, ATeamsIntegrationsAreListedByNameThenId) {
  stored("b jira");
  stored("A jira");
  stored("a jira");
  const Uuid other_team = add_team("payments");
  // A name close to the others but in a different team; it would make a fourth entry if the list
  // were not limited to the team.
  ASSERT_TRUE(repository_.create_integration(new_integration("aa jira", other_team)));

  auto listed = repository_.list_team_integrations(team_);
  ASSERT_TRUE(listed) << listed.error().debug();
  std::vector<std::string> names;
  for (const auto& integration : *listed) names.push_back(integration.name);
  // The database's collation decides the order of names; the test only asks that it is the one
  // an ORDER BY name gives.
  EXPECT_EQ(names.size(), 3u);
  // Lets the database sort the same rows by name and id and joins them with commas. In plain byte
  // order that would be "A jira,a jira,b jira", while another collation may swap the first two.
  auto expected = pool_->exec(
      "SELECT string_agg(name, ',' ORDER BY name, id) FROM jira_integrations WHERE team_id = $1",
      team_);
  ASSERT_TRUE(expected);
  std::string joined;
  // Puts a comma before each name but the first, to match the form string_agg returns.
  for (const auto& name : names) joined += (joined.empty() ? "" : ",") + name;
  EXPECT_EQ(joined, (*expected)[0][0].as<std::string>());

  auto unknown = repository_.list_team_integrations(Uuid::v4());
  ASSERT_TRUE(unknown);
  // An unknown team gives an empty list here, so this call cannot tell it from a team without
  // integrations, as list_team_environment_ids does.
  EXPECT_TRUE(unknown->empty());
}

TEST_F(JiraIntegrationStoreTest, RulesOfEqualPositionAreListedById) {
  const JiraIntegration integration = stored("Checkout Jira");
  std::vector<Uuid> ids = {Uuid::v4(), Uuid::v4(), Uuid::v4()};
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // Written with plain SQL because replacing a list numbers its rules 0, 1, 2 and so on and
    // cannot produce a tie. The last rule inserted gets position 0 and the first two share
    // position 5, so insertion order alone cannot give the expected result.
    run("INSERT INTO jira_status_rules (id, integration_id, jira_status, action, position) "
        "VALUES ($1, $2, $3, 'deploy', $4)",
        ids[i], integration.id, "Status " + std::to_string(i), i == 2 ? 0 : 5);
  }
  auto listed = repository_.list_status_rules(integration.id);
  ASSERT_TRUE(listed) << listed.error().debug();
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].id, ids[2]);
  const std::vector<Uuid> tied = {(*listed)[1].id, (*listed)[2].id};
  // The two tied rules must come in the order of their ids, which sorted() reproduces.
  EXPECT_EQ(tied, sorted({ids[0], ids[1]}));
}

TEST_F(JiraIntegrationStoreTest, StoredAliasesOfAnotherShapeFailTheRead) {
  const JiraIntegration integration = stored("Checkout Jira");
  // Each text is valid JSON, so the column takes it and the failure comes from reading it back.
  // The first two are not objects; the others are objects whose value is not the text of a UUID.
  const std::vector<std::string> shapes = {
      "[]",
      "\"Production\"",
      "{\"Production\": 7}",
      "{\"Production\": \"not a uuid\"}",
      "{\"Production\": null}",
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape);
    // Overwrites the previous shape on the same row, so every round tests one shape alone.
    run("UPDATE jira_integrations SET environment_aliases = $2::jsonb WHERE id = $1",
        integration.id, shape);
    auto read = repository_.get_integration(integration.id);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind(), ErrorKind::DatabaseError);
    // One unreadable row fails the whole list instead of being left out of it.
    auto listed = repository_.list_team_integrations(team_);
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().kind(), ErrorKind::DatabaseError);
  }
}

TEST_F(JiraIntegrationStoreTest, EnvironmentIdsReaderTellsNullFromEmptyAndRefusesOtherTypes) {
  const Uuid a = Uuid::v4();
  const Uuid b = Uuid::v4();
  // Runs the reader on a one-row result. The alias matters because the reader takes the column by
  // the name environment_ids, and the rows stay alive until decoding is done.
  const auto read = [&](const std::string& select) {
    auto rows = pool_->exec("SELECT " + select + " AS environment_ids");
    EXPECT_TRUE(rows) << rows.error().debug();
    return db::decoded([&] { return db::get_environment_ids_column((*rows)[0]); });
  };

  struct Case {
    std::string select;
    std::optional<std::vector<Uuid>> expected;
  };
  // The last entry lists b before a, so the order of the array must be kept.
  const std::vector<Case> readable = {
      {"NULL::uuid[]", std::nullopt},
      {"'{}'::uuid[]", std::vector<Uuid>{}},
      {"ARRAY['" + b.to_string() + "', '" + a.to_string() + "']::uuid[]", std::vector<Uuid>{b, a}},
  };
  for (const auto& c : readable) {
    SCOPED_TRACE(c.select);
    auto ids = read(c.select);
    ASSERT_TRUE(ids) << ids.error().debug();
    EXPECT_EQ(*ids, c.expected);
  }

  // The element type counts and not only the content: a text[] holding a proper UUID is refused,
  // as are a single uuid and an integer array. An array with a NULL element is refused as a whole,
  // not read without that element.
  const std::vector<std::string> refused = {
      "ARRAY['" + a.to_string() + "']::text[]",
      "'" + a.to_string() + "'::uuid",
      "ARRAY[1, 2]",
      "ARRAY[NULL, '" + a.to_string() + "']::uuid[]",
  };
  for (const auto& select : refused) {
    SCOPED_TRACE(select);
    auto ids = read(select);
    ASSERT_FALSE(ids);
    ASSERT_EQ(ids.error().kind(), ErrorKind::DatabaseError);
    // The message has to name the column, so that a failed read can be traced to it. The kind is
    // asserted before the database failure is read out.
    EXPECT_NE(ids.error().database_failure().message.find("environment_ids"), std::string::npos)
        << ids.error().database_failure().message;
  }
}

// The _in_tx functions must neither commit nor keep anything outside the transaction they are
// given.
TEST_F(JiraIntegrationStoreTest, TheCallersTransactionDecidesWhatStays) {
  const long users_before = shadow_users();
  // The dropped round goes first on purpose: both rounds create the same name, so if anything of
  // the first survived, the create of the second would be refused as a duplicate.
  for (const bool commit : {false, true}) {
    SCOPED_TRACE(commit ? "committed" : "dropped");
    Uuid id;
    {
      // Lives in its own block, so an uncommitted transaction has ended before the repository
      // looks from outside.
      auto tx = pool_->begin();
      ASSERT_TRUE(tx);
      auto created = db::create_integration_in_tx(*tx, new_integration("Checkout Jira"));
      ASSERT_TRUE(created) << created.error().debug();
      id = created->id;
      ASSERT_TRUE(
          db::replace_status_rules_in_tx(*tx, id, {{.jira_status = "Done", .action = "deploy"}}));
      // The caller's own reads see its uncommitted work.
      EXPECT_TRUE(db::get_integration_in_tx(*tx, id).value().has_value());
      EXPECT_EQ(db::list_status_rules_in_tx(*tx, id).value().size(), 1u);
      if (commit) {
        ASSERT_TRUE(tx->commit());
      }
    }
    // The id is known in both rounds, but after the dropped one it belongs to no row: integration,
    // rule and shadow user are then all absent.
    EXPECT_EQ(repository_.get_integration(id).value().has_value(), commit);
    EXPECT_EQ(repository_.list_status_rules(id).value().size(), commit ? 1u : 0u);
    EXPECT_EQ(shadow_users(), users_before + (commit ? 1 : 0));
  }

  // A refused replace inside the caller's transaction leaves the rules to its rollback.
  const JiraIntegration integration = repository_.list_team_integrations(team_).value().at(0);
  {
    auto tx = pool_->begin();
    ASSERT_TRUE(tx);
    // Both entries of the list are equal, so the insert breaks the uniqueness of status and action
    // after the replacement has begun.
    auto refused = db::replace_status_rules_in_tx(
        *tx, integration.id,
        {{.jira_status = "Done", .action = "deploy"}, {.jira_status = "Done", .action = "deploy"}});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), ServiceError::already_exists("record"));
  }
  // The transaction ended without a commit, so the single rule from the committed round is back.
  EXPECT_EQ(repository_.list_status_rules(integration.id).value().size(), 1u);
}

TEST_F(JiraIntegrationStoreTest, OfTwoConcurrentCreatesWithOneNameOneWins) {
  const long users_before = shadow_users();
  // Keeps the first create open so that its name is taken but not yet visible to the other
  // connection.
  auto tx = pool_->begin();
  ASSERT_TRUE(tx);
  auto first = db::create_integration_in_tx(*tx, new_integration("Checkout Jira"));
  ASSERT_TRUE(first) << first.error().debug();

  // The second waits on the first's uncommitted name, or finds it committed.
  auto second = std::async(std::launch::async, [&] {
    return repository_.create_integration(new_integration("Checkout Jira"));
  });
  // The commit must come before second.get(). The other create may be waiting for this transaction
  // to end, and waiting for its result first would leave both sides stuck.
  ASSERT_TRUE(tx->commit());
  auto lost = second.get();
  ASSERT_FALSE(lost);
  // The error is the same whether the second create waited for the commit or started after it, so
  // the case does not depend on timing.
  EXPECT_EQ(lost.error(), ServiceError::already_exists("Jira integration 'Checkout Jira'"));
  // The loser's shadow user is gone as well, which leaves exactly the one of the winner.
  EXPECT_EQ(shadow_users(), users_before + 1);
}

TEST_F(JiraIntegrationStoreTest, ACloneWorksOverTheSamePool) {
  const JiraIntegration integration = stored("Checkout Jira");
  // The clone is a separate object that must read what the original has stored.
  auto clone = repository_.clone_box();
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->get_integration(integration.id).value(), integration);
}

}  // namespace
}  // namespace quorvel::jira_integration_test
