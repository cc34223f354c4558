// The audit trail, notification, Jira, AI, single sign-on, SCIM, edge and code-reference tables
// as the migrations leave them: the seeded rows, the constraints that repositories recognise by
// name, what a delete carries along or leaves behind, the team the audit trail derives for each
// entry, and the data steps that rewrite rows an older database already holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "database/migrations.hpp"
#include "database/pool.hpp"
#include "support/migrated_database.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::schema_integration_tables_test {
namespace {

// Rows that the cases name as @name in their SQL; `expand` turns each into its quoted id.
const std::map<std::string, std::string, std::less<>> kIds = {
    {"team_a", "a0000000-0000-4000-8000-000000000001"},
    {"team_b", "b0000000-0000-4000-8000-000000000001"},
    {"user", "c0000000-0000-4000-8000-000000000001"},
    {"jira_user", "c0000000-0000-4000-8000-000000000002"},
    {"scim_user_1", "c0000000-0000-4000-8000-000000000003"},
    {"scim_user_2", "c0000000-0000-4000-8000-000000000004"},
    {"env_a", "e0000000-0000-4000-8000-00000000000a"},
    {"env_b", "e0000000-0000-4000-8000-00000000000b"},
    {"feature_a", "f0000000-0000-4000-8000-00000000000a"},
    {"feature_b", "f0000000-0000-4000-8000-00000000000b"},
    {"stage_a", "5a000000-0000-4000-8000-000000000001"},
    {"criterion_a", "5c000000-0000-4000-8000-000000000001"},
    {"rule_group_a", "56000000-0000-4000-8000-000000000001"},
    {"client_a", "c1000000-0000-4000-8000-000000000001"},
    {"pipeline_a", "91000000-0000-4000-8000-000000000001"},
    {"system_client_a", "5c100000-0000-4000-8000-000000000001"},
    {"context_a", "c0e00000-0000-4000-8000-000000000001"},
    {"policy_a", "9011c000-0000-4000-8000-000000000001"},
    {"template_a", "7e000000-0000-4000-8000-000000000001"},
    {"system_template", "7e000000-0000-4000-8000-000000000002"},
    {"freeze_a", "f4000000-0000-4000-8000-000000000001"},
    {"scheduled_a", "5d000000-0000-4000-8000-000000000001"},
    {"provider", "d0000000-0000-4000-8000-000000000001"},
    {"provider_2", "d0000000-0000-4000-8000-000000000002"},
    {"jira", "1a000000-0000-4000-8000-000000000001"},
    {"repository", "4e000000-0000-4000-8000-000000000001"},
    {"branch", "4b000000-0000-4000-8000-000000000001"},
    {"scim_group", "96000000-0000-4000-8000-000000000001"},
    // An id that no row has: a deleted entity.
    {"gone", "00000000-dead-4000-8000-000000000001"},
};

// Copies the SQL and swaps each @name found in kIds for its id in single quotes, so "VALUES
// (@team_b, 'x')" becomes "VALUES ('b0000000-0000-4000-8000-000000000001', 'x')". The result is an
// untyped literal, which PostgreSQL reads as uuid or text depending on where it stands, so one
// name serves uuid columns and text columns alike. The scan knows nothing of SQL quoting: a known
// @name inside a string literal is replaced too and its quotes would end that literal.
std::string expand(std::string_view sql) {
  std::string out;
  // The loop header has no increment because both branches move i themselves: the copying branch
  // by one character, the name branch to the end of the name, which lies at least two characters
  // on. A new branch has to advance i as well, or the loop never ends.
  for (std::size_t i = 0; i < sql.size();) {
    // An "@" that is the last character, or that no lowercase letter follows, is copied by itself,
    // which leaves operators such as "@>" intact. The length test has to stand before the read of
    // sql[i + 1], since an "@" at the end has no next character.
    if (sql[i] != '@' || i + 1 == sql.size() ||
        !std::islower(static_cast<unsigned char>(sql[i + 1]))) {
      out += sql[i++];
      continue;
    }
    // The name takes the longest run of lowercase letters, digits and underscores. "@team_ab" is
    // therefore looked up as a whole, found unknown and left alone, and not read as @team_a
    // followed by "b". The letter after the "@" was checked above, so the name is never empty.
    std::size_t end = i + 1;
    // The casts to unsigned char are needed because islower and isdigit are undefined for negative
    // values, which a plain char can hold for bytes outside ASCII.
    while (end < sql.size() &&
           (std::islower(static_cast<unsigned char>(sql[end])) ||
            std::isdigit(static_cast<unsigned char>(sql[end])) || sql[end] == '_')) {
      ++end;
    }
    // Anything else after an "@" (an e-mail domain) stays as written.
    const auto id = kIds.find(sql.substr(i + 1, end - i - 1));
    out += id == kIds.end() ? std::string(sql.substr(i, end - i)) : "'" + id->second + "'";
    // Continues behind the name in the input. The inserted id is never scanned itself.
    i = end;
  }
  return out;
}

// Opens a pool on the test's database or throws with the pool's own error text. The fixtures call
// it from a member initialiser, where an ASSERT cannot be used because it returns from a void
// function; an exception there is reported by GoogleTest as a failure of that test.
std::shared_ptr<Pool> connect(const testing::TestDatabase& database) {
  auto pool = Pool::connect(database.url());
  if (!pool) throw std::runtime_error("pool did not connect: " + pool.error().debug());
  return *pool;
}

// Runs one statement or a whole script separated by semicolons and throws when the database
// refuses it, so callers can treat a return as success. The message quotes the SQL before
// expansion, which keeps the @names readable. Writes that are meant to fail must go to Pool::exec
// directly, as FailsOnTheNamedConstraint does.
pqxx::result run(Pool& pool, std::string_view sql) {
  auto result = pool.exec(expand(sql));
  if (!result) throw std::runtime_error(std::string(sql) + "\nfailed: " + result.error().debug());
  return *result;
}

// The single boolean a check query returns; NULL counts as a failed check.
bool holds(Pool& pool, std::string_view sql) {
  // SQL that fails makes run throw, so a false result means that the query ran and its condition
  // did not hold.
  const auto result = run(pool, sql);
  // No row or several rows count as a failed check as well. Since bool_and over an empty table
  // yields one row holding NULL, a check such as "bool_and(x IS NULL)" fails when the rows it
  // speaks of are missing, and does not pass for lack of anything to test. The size is tested
  // first because result[0] needs a row.
  return result.size() == 1 && !result[0][0].is_null() && result[0][0].as<bool>();
}

// The single value a query returns, "NULL" for SQL NULL.
std::string value_of(Pool& pool, std::string_view sql) {
  // Unlike holds, this throws when the row count is not one. An aggregate over an empty table
  // still gives one row, so string_agg on no rows comes back as "NULL" and not as an exception.
  const auto result = run(pool, sql);
  if (result.size() != 1) throw std::runtime_error(std::string(sql) + "\nreturned no single row");
  // Values come back in PostgreSQL's text form. A boolean selected directly reads "t" or "f", but
  // one joined into a string with || reads "true" or "false", which is why expected texts in this
  // file use both spellings. A column holding the word NULL could not be told from SQL NULL.
  return result[0][0].is_null() ? "NULL" : result[0][0].c_str();
}

// Teams, users, environments, flags, an SSO provider, a Jira integration and a scanned
// repository: what the integration rows below hang off.
constexpr std::string_view kBaseRows = R"(
INSERT INTO teams (id, name, description) VALUES (@team_a, 'Payments', ''), (@team_b, 'Search', '');
INSERT INTO users (id, username, first_name, last_name, email) VALUES
    (@user, 'ada', 'Ada', 'Lovelace', 'ada@example.com'),
    (@jira_user, 'jira-payments', 'Jira', 'Payments', 'jira-payments@example.com'),
    (@scim_user_1, 'grace', 'Grace', 'Hopper', 'grace@example.com'),
    (@scim_user_2, 'alan', 'Alan', 'Turing', 'alan@example.com');
INSERT INTO environments (id, name, active, team_id) VALUES
    (@env_a, 'production', true, @team_a), (@env_b, 'production', true, @team_b);
INSERT INTO features (id, key, feature_type, team_id) VALUES
    (@feature_a, 'new-checkout', 'Simple', @team_a), (@feature_b, 'fuzzy-search', 'Simple', @team_b);
INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) VALUES
    (@provider, 'okta', 'Okta', 'https://idp.example.com', 'quorvel');
INSERT INTO jira_integrations (id, team_id, name, secret_hash, environment_field, actor_user_id) VALUES
    (@jira, @team_a, 'Jira Cloud', repeat('a', 64), 'labels', @jira_user);
INSERT INTO code_ref_repositories (id, team_id, name, default_branch) VALUES
    (@repository, @team_a, 'github.com/acme/shop', 'main');
INSERT INTO code_ref_branches (id, repository_id, name, commit_sha, scanner_version) VALUES
    (@branch, @repository, 'main', repeat('c', 40), '1.4.0');
)";

// Base of the cases that need existing parents. GoogleTest builds a new fixture for each test, so
// each one connects to its own database_ member and finds kBaseRows freshly inserted; cases can
// delete a team or user without restoring it afterwards.
class IntegrationTablesTest : public ::testing::Test {
 protected:
  // Runs after the members are built, so the tables must already exist at this point. A derived
  // fixture that overrides SetUp has to call this one before inserting rows of its own that refer
  // to these ids, as ActivityTeamTest does.
  void SetUp() override { run(*pool_, kBaseRows); }

  // Must stay declared before pool_. Members are initialised in declaration order and pool_
  // connects to this database, and they are destroyed in reverse, so the fixture lets go of its
  // pool before the database object goes away.
  testing::MigratedDatabase database_;
  std::shared_ptr<Pool> pool_ = connect(database_);
};

// ---------------------------------------------------------------------------------------------
// Seeded rows of a new database.

class IntegrationSeedTest : public ::testing::Test {
 protected:
  // This fixture has no SetUp and inserts nothing. The tests below look at whole tables, and a row
  // from kBaseRows would change the answer: its "okta" provider alone would turn the expected
  // count of sso_providers from 0 into 1.
  testing::MigratedDatabase database_;
  std::shared_ptr<Pool> pool_ = connect(database_);
};

// Reads the seeded id, runs the full migration set a second time on the same database and
// compares. The count alone would miss a seed that replaced the row with a new id, and the id
// alone would miss a second row, so both are checked again after the second run.
TEST_F(IntegrationSeedTest, OneInstallationIdThatARestartKeeps) {
  EXPECT_EQ(value_of(*pool_, "SELECT count(*) FROM installation"), "1");
  // The count above is an EXPECT and does not stop the test. LIMIT 1 keeps value_of from throwing
  // if there are several rows, so the remaining checks still report.
  const std::string id = value_of(*pool_, "SELECT id FROM installation LIMIT 1");
  EXPECT_NE(id, "NULL");

  // A restart runs the migrations again; every one is recorded, so nothing is re-seeded.
  auto outcome = run_migrations(*pool_);
  // Stops here on failure, since the reads below say nothing about a restart that did not
  // complete. The streamed error() is evaluated only when the assertion fails, so it is not read
  // from a successful outcome.
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(value_of(*pool_, "SELECT count(*) FROM installation"), "1");
  EXPECT_EQ(value_of(*pool_, "SELECT id FROM installation LIMIT 1"), id);
}

// string_agg folds the table into one ordered text, so a missing, extra or wrongly enabled channel
// changes the result. Each later query looks at one channel: first the exact set of its setting
// keys, then the values. A key added to the seed therefore has to be added to the expected list
// too, which is how an unwanted secret key would show up.
TEST_F(IntegrationSeedTest, NotificationChannelsAreDisabledAndHoldNoSecret) {
  EXPECT_EQ(value_of(*pool_,
                     "SELECT string_agg(channel || ':' || provider || ':' || enabled, ',' "
                     "ORDER BY channel) FROM notification_channel_configs"),
            "email:smtp:false,sms:twilio:false");
  EXPECT_TRUE(
      holds(*pool_, "SELECT bool_and(secrets_enc IS NULL) FROM notification_channel_configs"));

  // No password or auth token: a placeholder would show the secret as set.
  EXPECT_EQ(value_of(*pool_,
                     "SELECT string_agg(key, ',' ORDER BY key) FROM notification_channel_configs, "
                     "jsonb_object_keys(settings) AS key WHERE channel = 'email'"),
            "fromEmail,fromName,host,port,secure,startTls,username");
  // The -> operator compares as jsonb, so port has to be the number 587 and the flags real
  // booleans; the string "587" would not be equal. The ->> operator compares as text. A missing
  // key gives NULL in either form, the whole condition is then not true, and holds reports it as a
  // failure.
  EXPECT_TRUE(holds(*pool_, R"(
      SELECT settings -> 'port' = '587'::jsonb AND settings -> 'secure' = 'false'::jsonb
         AND settings -> 'startTls' = 'true'::jsonb
         AND settings ->> 'fromName' = 'Quorvel Notifications'
         AND settings ->> 'fromEmail' = settings ->> 'username'
         AND settings ->> 'host' <> ''
      FROM notification_channel_configs WHERE channel = 'email')"));

  // jsonb_object_keys in the FROM list reads the settings of the row beside it and yields one row
  // per key, which string_agg joins again. An object without keys yields no rows and so "NULL",
  // which cannot match the expected list.
  EXPECT_EQ(value_of(*pool_,
                     "SELECT string_agg(key, ',' ORDER BY key) FROM notification_channel_configs, "
                     "jsonb_object_keys(settings) AS key WHERE channel = 'sms'"),
            "fromNumber,providerAccountSid");
  // The account id is checked by length only, not by content, so another value of 34 characters
  // would pass.
  EXPECT_TRUE(holds(*pool_, R"(
      SELECT settings ->> 'fromNumber' = '+15551234567'
         AND length(settings ->> 'providerAccountSid') = 34
      FROM notification_channel_configs WHERE channel = 'sms')"));
}

// Compares the full list of types, so a migration that seeds an eighth type makes this test fail
// until the list is extended. The second check then holds for all rows at once: a single type that
// is off, not sent by email or sent by SMS turns bool_and false.
TEST_F(IntegrationSeedTest, SevenNotificationTypesSentByEmailOnly) {
  EXPECT_EQ(value_of(*pool_,
                     "SELECT string_agg(notification_type, ',' ORDER BY notification_type) "
                     "FROM notification_preferences"),
            "feature_created,feature_deployed,kill_switch_activated,stage_change_approved,"
            "stage_change_requested,team_created,user_added_to_team");
  EXPECT_TRUE(holds(*pool_,
                    "SELECT bool_and(enabled AND email_enabled AND NOT sms_enabled) "
                    "FROM notification_preferences"));
}

// The table's key is itself a boolean, so "true:false" reads as id true, enforce_sso false. A
// second row would lengthen the string. The SecondSsoSettingsRow and SsoSettingsKeyedFalse cases
// show why there can be no second one: another true meets the primary key and false meets a check.
TEST_F(IntegrationSeedTest, SingleSignOnIsNotEnforcedAndHasNoProvider) {
  EXPECT_EQ(value_of(*pool_, "SELECT string_agg(id || ':' || enforce_sso, ',') FROM sso_settings"),
            "true:false");
  EXPECT_EQ(value_of(*pool_, "SELECT count(*) FROM sso_providers"), "0");
}

// In contrast to sso_settings, this one-row table is not seeded by the migrations. The
// SecondWritebackCursor case relies on that: its first insert has to succeed on the empty table
// before the second one can be refused.
TEST_F(IntegrationSeedTest, JiraWritebackCursorStartsEmpty) {
  // The first capture inserts its own start, so older activity is never written back.
  EXPECT_EQ(value_of(*pool_, "SELECT count(*) FROM jira_writeback_cursor"), "0");
}

// ---------------------------------------------------------------------------------------------
// Writes the schema refuses, with the SQLSTATE and constraint name the callers map.

struct RefusedWrite {
  // Becomes the last part of the test name through the lambda given to each suite, for example
  // Jira/IntegrationRefusedWriteTest.FailsOnTheNamedConstraint/JobQueuedTwice. GoogleTest accepts
  // only letters, digits and underscores here and requires the names within one suite to differ.
  std::string name;
  // May hold several statements, and @names are expanded in it. An empty text means that kBaseRows
  // and the seeded rows are enough for the write to collide or fail.
  std::string setup;  // run first, must succeed
  // Should break one rule only. When a row breaks several checks PostgreSQL still reports a single
  // one, so a case with two faults would not show which rule it tests.
  std::string write;  // must fail
  // The codes used here are standard PostgreSQL ones: 23505 for a unique violation, 23503 for a
  // foreign key violation and 23514 for a failed check.
  std::string sqlstate;
  // The name as the server reports it. For a unique index PostgreSQL sends the index name in the
  // same field, so names ending in _idx can appear here as well as real constraints. Renaming a
  // constraint in a migration breaks the matching case even when the rule itself stays the same.
  std::string constraint;
};

// Joins the base rows to a RefusedWrite parameter. The suites below, one per area, all feed the
// single test body that follows, so a new refusal needs a new value and no new test code.
class IntegrationRefusedWriteTest : public IntegrationTablesTest,
                                    public ::testing::WithParamInterface<RefusedWrite> {};

// Runs the setup, then the write, and compares the error with the expected code and constraint.
// Each case passes through a chain of assertions in which each step makes the next one readable.
TEST_P(IntegrationRefusedWriteTest, FailsOnTheNamedConstraint) {
  const auto& param = GetParam();
  // Goes through run, which throws on failure. A broken setup thus appears as its own error and
  // cannot be mistaken for the refusal that the case is about.
  if (!param.setup.empty()) run(*pool_, param.setup);
  // Calls exec directly because the failure is the expected result and run would throw it away as
  // an exception. That also means expand has to be called by hand here.
  auto result = pool_->exec(expand(param.write));
  // An ASSERT, not an EXPECT: error() is read next and there is none when the write succeeded.
  ASSERT_FALSE(result.has_value()) << param.write;
  // Tells an error answered by the database from other kinds, such as one without a server reply.
  // Only after this check is database_failure() read, which carries the SQLSTATE and the
  // constraint name.
  ASSERT_EQ(result.error().kind(), ErrorKind::DatabaseError) << result.error().debug();
  const auto& failure = result.error().database_failure();
  // Code and constraint are both compared because one table can refuse the same row for different
  // reasons under one code. Two unique rules on jira_outbound_jobs, for instance, both answer
  // 23505 and differ only by name.
  EXPECT_EQ(failure.sqlstate, param.sqlstate) << failure.message;
  EXPECT_EQ(failure.constraint, param.constraint) << failure.message;
}

// This and the following prefixes stop inside an INSERT, and each case appends the rest. Here the
// rest gives subject_type, subject_id, kind, status, input and input_hash plus the closing
// parenthesis, as in "'feature', @feature_a, 'flag_kind', 'done', '{}', 'h1')". The @names in both
// halves are expanded together once the text is joined.
constexpr const char* kJudgment =
    "INSERT INTO ai_judgments (id, team_id, subject_type, subject_id, kind, status, input, "
    "input_hash) VALUES (gen_random_uuid(), @team_a, ";
// Integration, issue and flag are fixed, and the case adds kind, dedupe_key and status. Two jobs
// built from this prefix always agree on the first three columns, so what the case appends decides
// whether the dedupe key or the rule for pending refreshes is met.
constexpr const char* kJob =
    "INSERT INTO jira_outbound_jobs (integration_id, issue_key, feature_id, kind, dedupe_key, "
    "status) VALUES (@jira, 'PAY-1', @feature_a, ";
// Ends before the parenthesis, so the case supplies the whole tuple: user_id, provider_id,
// external_id and user_name. Appending only the inner values gives a syntax error.
constexpr const char* kScimUser =
    "INSERT INTO scim_users (user_id, provider_id, external_id, user_name) VALUES ";
// The case adds group_value, target_type and target_id. The id is generated afresh, so two
// identical tails never collide on the primary key and can only meet the rules about the mapping
// itself.
constexpr const char* kMapping =
    "INSERT INTO sso_group_mappings (id, provider_id, group_value, target_type, target_id) "
    "VALUES (gen_random_uuid(), @provider, ";
// As with kScimUser, the case supplies the whole tuple with both parentheses: key_id, public_key,
// sealed_private_key and status.
constexpr const char* kSnapshotKey =
    "INSERT INTO edge_snapshot_keys (key_id, public_key, sealed_private_key, status) VALUES ";
// The case adds line and kind. The flag's key is stored beside its id, which the delete cases
// depend on: after the flag is gone the id is NULL and the key still reads 'new-checkout'.
constexpr const char* kReference =
    "INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind) VALUES "
    "(@branch, @feature_a, 'new-checkout', 'src/checkout.ts', ";
// The case adds only the number and the parenthesis, as in "301)". The provider keeps the protocol
// it had, since no case that uses this prefix alone changes it first.
constexpr const char* kSamlSettings =
    "INSERT INTO sso_saml_settings (provider_id, idp_sso_url, clock_skew_seconds) VALUES "
    "(@provider, 'https://idp.example.com/sso', ";

// Two const char pointers cannot be added, so the first is made a string; the result can then be
// extended with + in longer scripts. No separator is inserted: a tail that another statement
// follows has to end in ";" itself.
std::string concat(const char* prefix, const char* rest) { return std::string(prefix) + rest; }

// Both cases give a channel beyond the accepted ones, once in the configuration and once in the
// delivery log. Each table has a check of its own, so a migration that introduces a new channel
// has to widen both, and these two cases show when one was forgotten.
INSTANTIATE_TEST_SUITE_P(
    Notifications, IntegrationRefusedWriteTest,
    ::testing::Values(
        RefusedWrite{"ChannelOutsideList", "",
                     "INSERT INTO notification_channel_configs (channel, provider) "
                     "VALUES ('slack', 'webhook')",
                     "23514", "notification_channel_configs_channel_check"},
        RefusedWrite{"DeliveryChannelOutsideList", "",
                     "INSERT INTO notification_deliveries (notification_type, channel, subject, "
                     "message, status) VALUES ('feature_created', 'push', 's', 'm', 'failed')",
                     "23514", "notification_deliveries_channel_check"}),
    [](const auto& info) { return info.param.name; });

// JobQueuedTwice repeats the key 'k1' and meets the dedupe key. It uses the kind 'comment' because
// two pending remote_link jobs would break a second rule as well. SecondPendingRemoteLinkRefresh
// does the reverse: keys 'k1' and 'k2' differ, so only the index over integration, issue and flag
// can refuse it. DeletingTheActingShadowUser needs no setup, since the integration in kBaseRows
// already names that user, and the foreign key blocks the delete where other references to users
// are cleared or cascade.
INSTANTIATE_TEST_SUITE_P(
    Jira, IntegrationRefusedWriteTest,
    ::testing::Values(
        RefusedWrite{
            "IntegrationNameTakenInTeam", "",
            "INSERT INTO jira_integrations (team_id, name, secret_hash, environment_field, "
            "actor_user_id) VALUES (@team_a, 'Jira Cloud', 'x', 'labels', @jira_user)",
            "23505", "jira_integrations_team_name_unique"},
        RefusedWrite{
            "IntegrationOfUnknownTeam", "",
            "INSERT INTO jira_integrations (team_id, name, secret_hash, environment_field, "
            "actor_user_id) VALUES (@gone, 'Jira', 'x', 'labels', @jira_user)",
            "23503", "jira_integrations_team_id_fkey"},
        RefusedWrite{"AuthKindOutsideList", "",
                     "UPDATE jira_integrations SET jira_auth_kind = 'oauth' WHERE id = @jira",
                     "23514", "jira_integrations_jira_auth_kind_check"},
        RefusedWrite{"DeletingTheActingShadowUser", "", "DELETE FROM users WHERE id = @jira_user",
                     "23503", "jira_integrations_actor_user_id_fkey"},
        RefusedWrite{"SameIssueLinkedTwice",
                     "INSERT INTO feature_external_links (feature_id, system, external_key) "
                     "VALUES (@feature_a, 'jira', 'PAY-1')",
                     "INSERT INTO feature_external_links (feature_id, system, external_key) "
                     "VALUES (@feature_a, 'jira', 'PAY-1')",
                     "23505", "feature_external_links_unique"},
        RefusedWrite{"LinkToOtherTracker", "",
                     "INSERT INTO feature_external_links (feature_id, system, external_key) "
                     "VALUES (@feature_a, 'github', 'PAY-1')",
                     "23514", "feature_external_links_system_check"},
        RefusedWrite{"SameStatusAndActionTwice",
                     "INSERT INTO jira_status_rules (integration_id, jira_status, action) "
                     "VALUES (@jira, 'Done', 'deploy')",
                     "INSERT INTO jira_status_rules (integration_id, jira_status, action) "
                     "VALUES (@jira, 'Done', 'deploy')",
                     "23505", "jira_status_rules_unique"},
        RefusedWrite{"RuleActionOutsideList", "",
                     "INSERT INTO jira_status_rules (integration_id, jira_status, action) "
                     "VALUES (@jira, 'Done', 'merge')",
                     "23514", "jira_status_rules_action_check"},
        RefusedWrite{"JobQueuedTwice", concat(kJob, "'comment', 'k1', 'pending')"),
                     concat(kJob, "'comment', 'k1', 'pending')"), "23505",
                     "jira_outbound_jobs_dedupe_key_key"},
        RefusedWrite{"SecondPendingRemoteLinkRefresh",
                     concat(kJob, "'remote_link', 'k1', 'pending')"),
                     concat(kJob, "'remote_link', 'k2', 'pending')"), "23505",
                     "jira_outbound_jobs_integration_id_issue_key_feature_id_idx"},
        RefusedWrite{"JobKindOutsideList", "", concat(kJob, "'transition', 'k1', 'pending')"),
                     "23514", "jira_outbound_jobs_kind_check"},
        RefusedWrite{"JobStatusOutsideList", "", concat(kJob, "'comment', 'k1', 'failed')"),
                     "23514", "jira_outbound_jobs_status_check"},
        RefusedWrite{"SecondWritebackCursor",
                     "INSERT INTO jira_writeback_cursor (last_created_at) VALUES (now())",
                     "INSERT INTO jira_writeback_cursor (last_created_at) VALUES (now())", "23505",
                     "jira_writeback_cursor_pkey"},
        RefusedWrite{
            "WritebackCursorKeyedFalse", "",
            "INSERT INTO jira_writeback_cursor (id, last_created_at) VALUES (false, now())",
            "23514", "jira_writeback_cursor_id_check"}),
    [](const auto& info) { return info.param.name; });

// In the first case the two judgments differ in status and input_hash, 'done' with 'h1' against
// 'pending' with 'h2', and are refused all the same. Subject type, subject and kind alone form the
// key, so a judgment for changed input has to update the existing row. The three list cases each
// change one column of an otherwise acceptable row.
INSTANTIATE_TEST_SUITE_P(
    Ai, IntegrationRefusedWriteTest,
    ::testing::Values(
        RefusedWrite{
            "SecondJudgmentOfOneKindForOneSubject",
            concat(kJudgment, "'feature', @feature_a, 'flag_kind', 'done', '{}', 'h1')"),
            concat(kJudgment, "'feature', @feature_a, 'flag_kind', 'pending', '{}', 'h2')"),
            "23505", "ai_judgments_subject_type_subject_id_kind_key"},
        RefusedWrite{"SettingsOfUnknownTeam", "",
                     "INSERT INTO team_ai_settings (team_id, approval_risk) VALUES (@gone, true)",
                     "23503", "team_ai_settings_team_id_fkey"},
        RefusedWrite{"SubjectTypeOutsideList", "",
                     concat(kJudgment, "'user', @user, 'flag_kind', 'pending', '{}', 'h')"),
                     "23514", "ai_judgments_subject_type_check"},
        RefusedWrite{"KindOutsideList", "",
                     concat(kJudgment, "'feature', @feature_a, 'naming', 'pending', '{}', 'h')"),
                     "23514", "ai_judgments_kind_check"},
        RefusedWrite{"StatusOutsideList", "",
                     concat(kJudgment, "'feature', @feature_a, 'flag_kind', 'running', '{}', 'h')"),
                     "23514", "ai_judgments_status_check"}),
    [](const auto& info) { return info.param.name; });

// One expected name ends in "_targ_key": the generated name would have 68 characters and
// PostgreSQL allows 63, so it shortens the column part by five, from "target_id" to "targ". Admin
// mappings have a NULL target, and NULLs count as different in an ordinary unique key, hence a
// separate index named for them. The shared check sso_group_mappings_check ties both columns
// together: 'admin' demands no target and 'role' demands one. Clock skew is probed just outside
// its range at -1 and 301; the Accepted suite covers 0 and 300.
INSTANTIATE_TEST_SUITE_P(
    SingleSignOn, IntegrationRefusedWriteTest,
    ::testing::Values(
        RefusedWrite{"SlugTaken", "",
                     "INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) "
                     "VALUES (@provider_2, 'okta', 'Okta 2', 'https://idp2.example.com', 'q')",
                     "23505", "sso_providers_slug_key"},
        RefusedWrite{"SameSubjectAtOneProviderTwice",
                     "INSERT INTO user_identities (id, user_id, provider_id, subject) "
                     "VALUES (gen_random_uuid(), @user, @provider, 'sub-1')",
                     "INSERT INTO user_identities (id, user_id, provider_id, subject) "
                     "VALUES (gen_random_uuid(), @scim_user_1, @provider, 'sub-1')",
                     "23505", "user_identities_provider_id_subject_key"},
        RefusedWrite{"SecondAdminMappingOfOneGroup", concat(kMapping, "'admins', 'admin', NULL)"),
                     concat(kMapping, "'admins', 'admin', NULL)"), "23505",
                     "uq_sso_group_mappings_admin"},
        RefusedWrite{"SameTeamMappingTwice", concat(kMapping, "'devs', 'team', @team_a)"),
                     concat(kMapping, "'devs', 'team', @team_a)"), "23505",
                     "sso_group_mappings_provider_id_group_value_target_type_targ_key"},
        RefusedWrite{"AdminMappingWithTarget", "", concat(kMapping, "'admins', 'admin', @team_a)"),
                     "23514", "sso_group_mappings_check"},
        RefusedWrite{"RoleMappingWithoutTarget", "", concat(kMapping, "'devs', 'role', NULL)"),
                     "23514", "sso_group_mappings_check"},
        RefusedWrite{"MappingTargetTypeOutsideList", "",
                     concat(kMapping, "'devs', 'group', @team_a)"), "23514",
                     "sso_group_mappings_target_type_check"},
        RefusedWrite{"RoleSyncModeOutsideList", "",
                     "UPDATE sso_providers SET role_sync_mode = 'mirror' WHERE id = @provider",
                     "23514", "sso_providers_role_sync_mode_check"},
        RefusedWrite{"ProtocolOutsideList", "",
                     "UPDATE sso_providers SET protocol = 'ldap' WHERE id = @provider", "23514",
                     "sso_providers_protocol_check"},
        RefusedWrite{"ScimLinkAttributeOutsideList", "",
                     "UPDATE sso_providers SET scim_link_attribute = 'phone' WHERE id = @provider",
                     "23514", "sso_providers_scim_link_attribute_check"},
        RefusedWrite{"StateDigestTwice",
                     "INSERT INTO sso_login_states (id, state_hash, provider_id, nonce, "
                     "pkce_verifier, expires_at) VALUES (gen_random_uuid(), 'h', @provider, 'n', "
                     "'v', now())",
                     "INSERT INTO sso_login_states (id, state_hash, provider_id, nonce, "
                     "pkce_verifier, expires_at) VALUES (gen_random_uuid(), 'h', @provider, 'n', "
                     "'v', now())",
                     "23505", "sso_login_states_state_hash_key"},
        RefusedWrite{
            "CodeDigestTwice",
            "INSERT INTO sso_login_codes (id, code_hash, user_id, provider_id, expires_at) "
            "VALUES (gen_random_uuid(), 'h', @user, @provider, now())",
            "INSERT INTO sso_login_codes (id, code_hash, user_id, provider_id, expires_at) "
            "VALUES (gen_random_uuid(), 'h', @user, @provider, now())",
            "23505", "sso_login_codes_code_hash_key"},
        RefusedWrite{"ClockSkewAbove300Seconds", "", concat(kSamlSettings, "301)"), "23514",
                     "sso_saml_settings_clock_skew_seconds_check"},
        RefusedWrite{"NegativeClockSkew", "", concat(kSamlSettings, "-1)"), "23514",
                     "sso_saml_settings_clock_skew_seconds_check"},
        RefusedWrite{"CertificateSourceOutsideList", "",
                     "INSERT INTO sso_saml_certificates (id, provider_id, certificate_pem, "
                     "fingerprint_sha256, not_after, source) VALUES (gen_random_uuid(), @provider, "
                     "'pem', 'fp', now(), 'upload')",
                     "23514", "sso_saml_certificates_source_check"},
        RefusedWrite{"SecondSsoSettingsRow", "",
                     "INSERT INTO sso_settings (id, enforce_sso) VALUES (true, true)", "23505",
                     "sso_settings_pkey"},
        RefusedWrite{"SsoSettingsKeyedFalse", "",
                     "INSERT INTO sso_settings (id, enforce_sso) VALUES (false, true)", "23514",
                     "sso_settings_id_check"}),
    [](const auto& info) { return info.param.name; });

// UserNameTakenIgnoringCase gives different external ids, 'ext-1' and 'ext-2', so only the user
// name can collide, and the differing capitals show that it is compared without regard to case.
// UserManagedBySecondProvider fails on the primary key, which shows that the key is the user
// alone: a user can be managed by one provider at a time. Its setup first adds that second
// provider, because the foreign key would otherwise be in the way.
INSTANTIATE_TEST_SUITE_P(
    Scim, IntegrationRefusedWriteTest,
    ::testing::Values(
        RefusedWrite{"ExternalIdTakenAtProvider",
                     concat(kScimUser, "(@scim_user_1, @provider, 'ext-1', 'grace')"),
                     concat(kScimUser, "(@scim_user_2, @provider, 'ext-1', 'alan')"), "23505",
                     "uq_scim_users_external_id"},
        RefusedWrite{"UserNameTakenIgnoringCase",
                     concat(kScimUser, "(@scim_user_1, @provider, 'ext-1', 'grace@example.com')"),
                     concat(kScimUser, "(@scim_user_2, @provider, 'ext-2', 'GRACE@Example.com')"),
                     "23505", "uq_scim_users_user_name"},
        RefusedWrite{"UserManagedBySecondProvider",
                     "INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) "
                     "VALUES (@provider_2, 'entra', 'Entra', 'https://entra.example.com', 'q');" +
                         concat(kScimUser, "(@scim_user_1, @provider, 'ext-1', 'grace')"),
                     concat(kScimUser, "(@scim_user_1, @provider_2, 'ext-1', 'grace')"), "23505",
                     "scim_users_pkey"},
        RefusedWrite{"TokenDigestTaken",
                     "INSERT INTO scim_tokens (id, provider_id, name, token_hash, token_prefix) "
                     "VALUES (gen_random_uuid(), @provider, 'a', repeat('f', 64), 'qvscim_abcdef')",
                     "INSERT INTO scim_tokens (id, provider_id, name, token_hash, token_prefix) "
                     "VALUES (gen_random_uuid(), @provider, 'b', repeat('f', 64), 'qvscim_abcdef')",
                     "23505", "scim_tokens_token_hash_key"}),
    [](const auto& info) { return info.param.name; });

// SnapshotKeyIdTaken uses two 'retired' keys on purpose: with 'active' the rule of one active key
// would be broken too and the reported name could be the other one. NodeRoleOutsideList names a
// client that does not exist, which the table accepts, as NodeReportingAgainUpdatesItsRow in the
// Accepted suite shows, so the role is the only fault.
INSTANTIATE_TEST_SUITE_P(
    Edge, IntegrationRefusedWriteTest,
    ::testing::Values(
        RefusedWrite{"SecondActiveSnapshotKey",
                     concat(kSnapshotKey, "('k1', 'pub1', 'sealed1', 'active')"),
                     concat(kSnapshotKey, "('k2', 'pub2', 'sealed2', 'active')"), "23505",
                     "edge_snapshot_keys_one_active"},
        RefusedWrite{"SnapshotKeyIdTaken",
                     concat(kSnapshotKey, "('k1', 'pub1', 'sealed1', 'retired')"),
                     concat(kSnapshotKey, "('k1', 'pub2', 'sealed2', 'retired')"), "23505",
                     "edge_snapshot_keys_key_id_key"},
        RefusedWrite{"SnapshotKeyStatusOutsideList", "",
                     concat(kSnapshotKey, "('k1', 'pub1', 'sealed1', 'pending')"), "23514",
                     "edge_snapshot_keys_status_check"},
        RefusedWrite{
            "NodeRoleOutsideList", "",
            "INSERT INTO edge_nodes (node_key, client_id, role) VALUES ('c:n', @gone, 'hub')",
            "23514", "edge_nodes_role_check"}),
    [](const auto& info) { return info.param.name; });

INSTANTIATE_TEST_SUITE_P(
    CodeReferences, IntegrationRefusedWriteTest,
    ::testing::Values(
        RefusedWrite{"LineZero", "", concat(kReference, "0, 'literal')"), "23514",
                     "code_references_line_check"},
        RefusedWrite{"KindOutsideList", "", concat(kReference, "3, 'comment')"), "23514",
                     "code_references_kind_check"},
        RefusedWrite{"RepositoryNameTakenInTeam", "",
                     "INSERT INTO code_ref_repositories (team_id, name, default_branch) "
                     "VALUES (@team_a, 'github.com/acme/shop', 'trunk')",
                     "23505", "code_ref_repositories_team_id_name_key"},
        RefusedWrite{"BranchNameTakenInRepository", "",
                     "INSERT INTO code_ref_branches (repository_id, name, commit_sha, "
                     "scanner_version) VALUES (@repository, 'main', 'def', '1.4.1')",
                     "23505", "code_ref_branches_repository_id_name_key"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// Writes the schema accepts, defaults it fills in, and what deletes carry along or leave.

struct Change {
  // Used as the test name, under the same rules as RefusedWrite::name.
  std::string name;
  // Sent as one script with its @names expanded. Empty when the case only looks at what kBaseRows
  // left behind, as ProviderDefaults does.
  std::string script;       // must succeed
  std::string expectation;  // a query returning one boolean that must be true afterwards
};

// Joins the base rows to a Change parameter. The Accepted and Deletes suites share the test body
// below.
class IntegrationChangeTest : public IntegrationTablesTest,
                              public ::testing::WithParamInterface<Change> {};

// Runs the script and then asks one question about the state it left. A refused statement throws
// in run and shows the SQL error; a wrong state fails the expectation and prints its query.
// Expectations often pair count(*) with bool_and, since bool_and by itself does not say how many
// rows remain.
TEST_P(IntegrationChangeTest, LeavesTheExpectedRows) {
  const auto& param = GetParam();
  if (!param.script.empty()) run(*pool_, param.script);
  EXPECT_TRUE(holds(*pool_, param.expectation)) << param.expectation;
}

// These cases mark the limits of the rules tested above. A 'sent' refresh no longer blocks a new
// one, and pending comments never block each other. A SCIM row with deleted_at set releases both
// its names: 'ext-1' and 'Grace' are accepted again although 'grace' is still stored. Missing
// external ids do not collide because they are NULL. ReplayedAssertionAddsNoRow runs the same
// insert twice; the second adds nothing, so the number of rows inserted tells a caller whether the
// assertion id was new.
INSTANTIATE_TEST_SUITE_P(
    Accepted, IntegrationChangeTest,
    ::testing::Values(
        Change{"SentRemoteLinkJobDoesNotBlockANewOne",
               concat(kJob, "'remote_link', 'k1', 'sent');") +
                   concat(kJob, "'remote_link', 'k2', 'pending')"),
               "SELECT count(*) = 2 FROM jira_outbound_jobs"},
        Change{"PendingCommentsOfOneIssueQueueSideBySide",
               concat(kJob, "'comment', 'k1', 'pending');") +
                   concat(kJob, "'comment', 'k2', 'pending')"),
               "SELECT count(*) = 2 FROM jira_outbound_jobs WHERE status = 'pending'"},
        Change{"JobDefaultsToPendingAndDueNow",
               "INSERT INTO jira_outbound_jobs (integration_id, issue_key, kind, dedupe_key) "
               "VALUES (@jira, 'PAY-1', 'comment', 'k1')",
               "SELECT status = 'pending' AND attempts = 0 AND payload = '{}'::jsonb "
               "AND next_attempt_at <= now() FROM jira_outbound_jobs"},
        Change{
            "ProviderDefaults", "",
            "SELECT scopes = '{openid,email,profile}'::text[] AND groups_claim = 'groups' "
            "AND protocol = 'oidc' AND role_sync_mode = 'authoritative' "
            "AND scim_link_claim = 'email' AND scim_link_attribute = 'email' "
            "AND allowed_email_domains = '{}'::text[] AND jit_provisioning "
            "AND NOT allow_email_linking AND NOT enabled FROM sso_providers WHERE id = @provider"},
        Change{"SamlProviderWithScimRoleSync",
               "UPDATE sso_providers SET protocol = 'saml', role_sync_mode = 'scim', "
               "scim_link_attribute = 'externalId' WHERE id = @provider;" +
                   concat(kSamlSettings, "300)"),
               "SELECT s.clock_skew_seconds = 300 AND s.subject_source = 'name_id' "
               "AND s.assume_email_verified FROM sso_saml_settings s"},
        Change{"ZeroClockSkew", concat(kSamlSettings, "0)"),
               "SELECT clock_skew_seconds = 0 FROM sso_saml_settings"},
        Change{"AdminMappingsOfDifferentGroups",
               concat(kMapping, "'admins', 'admin', NULL);") +
                   concat(kMapping, "'ops', 'admin', NULL);") +
                   concat(kMapping, "'admins', 'team', @team_a);") +
                   concat(kMapping, "'admins', 'team', @team_b)"),
               "SELECT count(*) = 4 FROM sso_group_mappings"},
        Change{"ReplayedAssertionAddsNoRow",
               "INSERT INTO sso_saml_assertion_ids (provider_id, assertion_id, expires_at) "
               "VALUES (@provider, '_a1', now()) ON CONFLICT DO NOTHING;"
               "INSERT INTO sso_saml_assertion_ids (provider_id, assertion_id, expires_at) "
               "VALUES (@provider, '_a1', now()) ON CONFLICT DO NOTHING",
               "SELECT count(*) = 1 FROM sso_saml_assertion_ids"},
        Change{"ScimDeleteFreesUserNameAndExternalId",
               concat(kScimUser, "(@scim_user_1, @provider, 'ext-1', 'grace')") +
                   ";UPDATE scim_users SET deleted_at = now() WHERE user_id = @scim_user_1;" +
                   concat(kScimUser, "(@scim_user_2, @provider, 'ext-1', 'Grace')"),
               "SELECT count(*) = 2 FROM scim_users"},
        Change{"ScimUsersWithoutExternalId",
               concat(kScimUser, "(@scim_user_1, @provider, NULL, 'grace');") +
                   concat(kScimUser, "(@scim_user_2, @provider, NULL, 'alan')"),
               "SELECT count(*) = 2 AND bool_and(active) FROM scim_users"},
        Change{"ScimGroupsMayShareADisplayName",
               "INSERT INTO scim_groups (id, provider_id, display_name) VALUES "
               "(gen_random_uuid(), @provider, 'Engineering'), "
               "(gen_random_uuid(), @provider, 'Engineering')",
               "SELECT count(*) = 2 FROM scim_groups"},
        Change{"RetiringTheActiveKeyMakesRoomForANewOne",
               concat(kSnapshotKey, "('k1', 'pub1', 'sealed1', 'active');") +
                   "UPDATE edge_snapshot_keys SET status = 'retired', retired_at = now() "
                   "WHERE key_id = 'k1';" +
                   concat(kSnapshotKey, "('k2', 'pub2', 'sealed2', 'active')"),
               "SELECT string_agg(key_id || ':' || status, ',' ORDER BY key_id) = "
               "'k1:retired,k2:active' FROM edge_snapshot_keys"},
        Change{"NodeReportingAgainUpdatesItsRow",
               "INSERT INTO edge_nodes (node_key, client_id, node_id, last_addr) "
               "VALUES ('c:n1', @gone, 'n1', '10.0.0.1') ON CONFLICT (node_key) "
               "DO UPDATE SET last_addr = EXCLUDED.last_addr, last_seen_at = now();"
               "INSERT INTO edge_nodes (node_key, client_id, node_id, last_addr) "
               "VALUES ('c:n1', @gone, 'n1', '10.0.0.2') ON CONFLICT (node_key) "
               "DO UPDATE SET last_addr = EXCLUDED.last_addr, last_seen_at = now()",
               "SELECT count(*) = 1 AND min(last_addr) = '10.0.0.2' AND bool_and(role = 'edge') "
               "AND bool_and(serves_http) FROM edge_nodes"},
        Change{"EveryReferenceKindFromLineOne",
               concat(kReference, "1, 'sdk_call');") + concat(kReference, "1, 'literal');") +
                   concat(kReference, "1, 'alias')"),
               "SELECT count(*) = 3 AND bool_and(NOT is_test) FROM code_references"}),
    [](const auto& info) { return info.param.name; });

// Three outcomes are told apart. References that only record who or what was involved become NULL
// and the row stays, as in deliveries or created_by. Rows owned by the deleted one go with it.
// Rows that merely hold an id stay untouched, such as the relay and node rows of a deleted client,
// or a judgment whose flag is gone; deleting the judgment's team does remove it. The provider case
// adds the counts of thirteen tables and expects 0, then expects all four users of kBaseRows to
// remain.
INSTANTIATE_TEST_SUITE_P(
    Deletes, IntegrationChangeTest,
    ::testing::Values(
        Change{"DeletingATeamKeepsItsDeliveries",
               "INSERT INTO notification_deliveries (notification_type, channel, team_id, "
               "recipient_user_id, subject, message, status) VALUES ('feature_created', 'email', "
               "@team_a, @user, 's', 'm', 'sent');"
               "DELETE FROM teams WHERE id = @team_a",
               "SELECT count(*) = 1 AND bool_and(team_id IS NULL) "
               "AND bool_and(recipient_user_id IS NOT NULL) FROM notification_deliveries"},
        Change{
            "DeletingAUserKeepsDeliveriesAndClearsActingReferences",
            "INSERT INTO notification_deliveries (notification_type, channel, team_id, "
            "recipient_user_id, subject, message, status) VALUES ('feature_created', 'email', "
            "@team_a, @user, 's', 'm', 'sent');"
            "UPDATE notification_channel_configs SET updated_by = @user;"
            "INSERT INTO feature_external_links (feature_id, system, external_key, created_by) "
            "VALUES (@feature_a, 'jira', 'PAY-1', @user);"
            "INSERT INTO scim_tokens (id, provider_id, name, token_hash, token_prefix, "
            "created_by) VALUES (gen_random_uuid(), @provider, 'a', 'h', 'qvscim_abcdef', @user);"
            "DELETE FROM users WHERE id = @user",
            "SELECT (SELECT count(*) = 1 AND bool_and(recipient_user_id IS NULL) "
            "        AND bool_and(team_id IS NOT NULL) FROM notification_deliveries)"
            "   AND (SELECT bool_and(updated_by IS NULL) FROM notification_channel_configs)"
            "   AND (SELECT count(*) = 1 AND bool_and(created_by IS NULL) "
            "        FROM feature_external_links)"
            "   AND (SELECT count(*) = 1 AND bool_and(created_by IS NULL) FROM scim_tokens)"},
        Change{"DeletingAFlagNullsItsJobsAndRemovesItsLinks",
               "INSERT INTO feature_external_links (feature_id, system, external_key) "
               "VALUES (@feature_a, 'jira', 'PAY-1');" +
                   concat(kJob, "'remote_link', 'k1', 'pending');") +
                   "DELETE FROM features WHERE id = @feature_a",
               "SELECT (SELECT count(*) = 0 FROM feature_external_links)"
               "   AND (SELECT count(*) = 1 AND bool_and(feature_id IS NULL) FROM "
               "jira_outbound_jobs)"},
        Change{"DeletingAFlagKeepsItsReferencesAndJudgmentsButNotItsLastSeen",
               concat(kReference, "12, 'sdk_call');") +
                   "INSERT INTO code_ref_last_seen (feature_id, repository_id, last_seen_at, "
                   "last_commit_sha) VALUES (@feature_a, @repository, now(), repeat('c', 40));" +
                   concat(kJudgment, "'feature', @feature_a, 'flag_kind', 'done', '{}', 'h');") +
                   "DELETE FROM features WHERE id = @feature_a",
               "SELECT (SELECT count(*) = 1 AND bool_and(feature_id IS NULL) "
               "        AND bool_and(feature_key = 'new-checkout') FROM code_references)"
               "   AND (SELECT count(*) = 0 FROM code_ref_last_seen)"
               "   AND (SELECT count(*) = 1 FROM ai_judgments)"},
        Change{"DeletingAnIntegrationRemovesItsRulesEventsAndJobs",
               "INSERT INTO jira_status_rules (integration_id, jira_status, action) "
               "VALUES (@jira, 'Done', 'deploy');"
               "INSERT INTO jira_integration_events (integration_id, issue_key) "
               "VALUES (@jira, 'PAY-1');" +
                   concat(kJob, "'comment', 'k1', 'pending');") +
                   "DELETE FROM jira_integrations WHERE id = @jira",
               "SELECT (SELECT count(*) = 0 FROM jira_status_rules)"
               "   AND (SELECT count(*) = 0 FROM jira_integration_events)"
               "   AND (SELECT count(*) = 0 FROM jira_outbound_jobs)"},
        Change{"DeletingATeamRemovesItsAiSettingsAndJudgments",
               "INSERT INTO team_ai_settings (team_id, approval_risk) VALUES (@team_a, true);" +
                   concat(kJudgment, "'feature', @feature_a, 'flag_kind', 'done', '{}', 'h');") +
                   "DELETE FROM teams WHERE id = @team_a",
               "SELECT (SELECT count(*) = 0 FROM team_ai_settings)"
               "   AND (SELECT count(*) = 0 FROM ai_judgments)"},
        Change{
            "DeletingAProviderRemovesItsRowsButNotItsUsers",
            "INSERT INTO user_identities (id, user_id, provider_id, subject) "
            "VALUES (gen_random_uuid(), @user, @provider, 'sub-1');" +
                concat(kMapping, "'admins', 'admin', NULL);") +
                "INSERT INTO sso_login_states (id, state_hash, provider_id, nonce, "
                "pkce_verifier, expires_at) VALUES (gen_random_uuid(), 'h', @provider, 'n', "
                "'v', now());"
                "INSERT INTO sso_login_codes (id, code_hash, user_id, provider_id, expires_at) "
                "VALUES (gen_random_uuid(), 'h', @user, @provider, now());" +
                concat(kSamlSettings, "60);") +
                "INSERT INTO sso_saml_certificates (id, provider_id, certificate_pem, "
                "fingerprint_sha256, not_after, source) VALUES (gen_random_uuid(), @provider, "
                "'pem', 'fp', now(), 'manual');"
                "INSERT INTO sso_saml_assertion_ids (provider_id, assertion_id, expires_at) "
                "VALUES (@provider, '_a1', now());"
                "INSERT INTO sso_saml_pending_logins (continue_hash, provider_id, "
                "state_cookie_digest, outcome, expires_at) VALUES ('c', @provider, 'd', '{}', "
                "now());"
                "INSERT INTO scim_tokens (id, provider_id, name, token_hash, token_prefix) "
                "VALUES (gen_random_uuid(), @provider, 'a', 'h', 'qvscim_abcdef');" +
                concat(kScimUser, "(@scim_user_1, @provider, 'ext-1', 'grace');") +
                "INSERT INTO scim_groups (id, provider_id, display_name) "
                "VALUES (@scim_group, @provider, 'Engineering');"
                "INSERT INTO scim_group_members (group_id, user_id) "
                "VALUES (@scim_group, @scim_user_1);"
                "INSERT INTO scim_provider_status (provider_id, last_request_at) "
                "VALUES (@provider, now());"
                "DELETE FROM sso_providers WHERE id = @provider",
            "SELECT (SELECT count(*) FROM user_identities) + "
            "(SELECT count(*) FROM sso_group_mappings) + (SELECT count(*) FROM sso_login_states) + "
            "(SELECT count(*) FROM sso_login_codes) + (SELECT count(*) FROM sso_saml_settings) + "
            "(SELECT count(*) FROM sso_saml_certificates) + "
            "(SELECT count(*) FROM sso_saml_assertion_ids) + "
            "(SELECT count(*) FROM sso_saml_pending_logins) + (SELECT count(*) FROM scim_tokens) + "
            "(SELECT count(*) FROM scim_users) + (SELECT count(*) FROM scim_groups) + "
            "(SELECT count(*) FROM scim_group_members) + "
            "(SELECT count(*) FROM scim_provider_status) = 0"
            "   AND (SELECT count(*) = 4 FROM users)"},
        Change{"DeletingAUserRemovesItsScimRowMembershipsIdentitiesAndCodes",
               concat(kScimUser, "(@scim_user_1, @provider, 'ext-1', 'grace');") +
                   "INSERT INTO scim_groups (id, provider_id, display_name) "
                   "VALUES (@scim_group, @provider, 'Engineering');"
                   "INSERT INTO scim_group_members (group_id, user_id) "
                   "VALUES (@scim_group, @scim_user_1), (@scim_group, @scim_user_2);"
                   "INSERT INTO user_identities (id, user_id, provider_id, subject) "
                   "VALUES (gen_random_uuid(), @scim_user_1, @provider, 'sub-1');"
                   "INSERT INTO sso_login_codes (id, code_hash, user_id, provider_id, expires_at) "
                   "VALUES (gen_random_uuid(), 'h', @scim_user_1, @provider, now());"
                   "DELETE FROM users WHERE id = @scim_user_1",
               "SELECT (SELECT count(*) = 0 FROM scim_users)"
               "   AND (SELECT string_agg(user_id::text, ',') = @scim_user_2 "
               "        FROM scim_group_members)"
               "   AND (SELECT count(*) = 1 FROM scim_groups)"
               "   AND (SELECT count(*) = 0 FROM user_identities)"
               "   AND (SELECT count(*) = 0 FROM sso_login_codes)"},
        Change{"DeletingARepositoryRemovesBranchesReferencesAndLastSeen",
               concat(kReference, "12, 'sdk_call');") +
                   "INSERT INTO code_ref_last_seen (feature_id, repository_id, last_seen_at, "
                   "last_commit_sha) VALUES (@feature_a, @repository, now(), repeat('c', 40));"
                   "DELETE FROM code_ref_repositories WHERE id = @repository",
               "SELECT (SELECT count(*) = 0 FROM code_ref_branches)"
               "   AND (SELECT count(*) = 0 FROM code_references)"
               "   AND (SELECT count(*) = 0 FROM code_ref_last_seen)"
               "   AND (SELECT count(*) = 2 FROM features)"},
        Change{"DeletingAClientKeepsItsRelayRegistrationAndNodes",
               "INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id) "
               "VALUES (@client_a, @team_a, 'edge', 'Backend', repeat('b', 64), @env_a);"
               "INSERT INTO edge_relays (node_key, client_id, node_id, team_id) "
               "VALUES ('c1:relay-1', @client_a, 'relay-1', @team_a);"
               "INSERT INTO edge_nodes (node_key, client_id, node_id, role) "
               "VALUES ('c1:relay-1', @client_a, 'relay-1', 'relay');"
               "DELETE FROM clients WHERE id = @client_a",
               "SELECT (SELECT count(*) = 1 FROM edge_relays) AND (SELECT count(*) = 1 FROM "
               "edge_nodes)"}),
    [](const auto& info) { return info.param.name; });

// ---------------------------------------------------------------------------------------------
// The team the audit trail derives for an entry that its writer left without one.

// Team-owned rows of every kind the derivation looks up, all in team A, so that a case that
// ends in team A can only have found its entity.
constexpr std::string_view kTeamOwnedRows = R"(
INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, position)
    VALUES (@stage_a, @feature_a, @env_a, 0, 'production');
INSERT INTO feature_stage_criteria (id, stage_id) VALUES (@criterion_a, @stage_a);
INSERT INTO rule_groups (id, criteria_id, logic_operator) VALUES (@rule_group_a, @criterion_a, 'AND');
INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id)
    VALUES (@client_a, @team_a, 'web', 'Web', repeat('b', 64), @env_a);
INSERT INTO pipelines (id, name, active, team_id) VALUES (@pipeline_a, 'main', true, @team_a);
INSERT INTO system_clients (id, team_id, name, expires_at)
    VALUES (@system_client_a, @team_a, 'ci', now() + interval '1 day');
INSERT INTO contexts (id, team_id, key) VALUES (@context_a, @team_a, 'country');
INSERT INTO approval_policies (id, team_id, name, applies_to, approver_role_ids)
    VALUES (@policy_a, @team_a, 'production changes', 'all', '{}');
INSERT INTO rollout_templates (id, team_id, name, template_type, is_system) VALUES
    (@template_a, @team_a, 'canary', 'canary', false),
    (@system_template, NULL, 'linear', 'linear', true);
INSERT INTO change_freeze_windows (id, team_id, name, environment_id, starts_at, ends_at)
    VALUES (@freeze_a, @team_a, 'year end', @env_a, now(), now() + interval '1 day');
INSERT INTO scheduled_feature_changes (id, team_id, feature_id, action, reason, scheduled_at)
    VALUES (@scheduled_a, @team_a, @feature_a, 'ENABLE_FEATURE', 'launch', now() + interval '1 day');
INSERT INTO edge_relays (node_key, client_id, node_id, team_id)
    VALUES ('c1:relay-1', @client_a, 'relay-1', @team_a);
)";

struct DerivedTeam {
  // Used as the test name, under the same rules as RefusedWrite::name.
  std::string name;
  // Pasted into the INSERT as it stands, so a text value carries its own single quotes, as in
  // "'feature'".
  std::string entity_type;  // SQL expressions
  // Either an @name, which expand quotes, or a quoted text. The column accepts any text, which the
  // 'web-client' and 'c1:relay-1' cases depend on.
  std::string entity_id;
  // Any expression that yields jsonb, the literal '{}' or the bare word NULL. Calls such as
  // jsonb_build_object let an @name stand as a value, whereas inside a quoted JSON literal its
  // added quotes would break the text.
  std::string metadata;
  // Written without the "@", because it is looked up in kIds by the test and does not pass through
  // expand.
  std::string team;  // name of the expected id; empty: no team
};

// Adds kTeamOwnedRows to the base rows, so one entity of each looked-up kind exists in team A.
// Cases that expect team B can reach it only through their metadata.
class ActivityTeamTest : public IntegrationTablesTest,
                         public ::testing::WithParamInterface<DerivedTeam> {
 protected:
  // The order matters: the rows of kTeamOwnedRows refer to teams, environments and flags that the
  // base SetUp inserts, and their foreign keys would refuse them the other way round.
  void SetUp() override {
    IntegrationTablesTest::SetUp();
    run(*pool_, kTeamOwnedRows);
  }
};

// Inserts one entry without a team and reads the stored team back. The activity type is the same
// made-up word in every case, so the outcome depends on the entity and the metadata alone.
TEST_P(ActivityTeamTest, ResolvesTheEntrysTeam) {
  const auto& param = GetParam();
  // RETURNING gives the row as it was stored, including a team filled in during the insert, so no
  // second query is needed to find the entry again.
  const std::string team =
      value_of(*pool_,
               "INSERT INTO activity_log (activity_type, entity_type, entity_id, description, "
               "metadata) VALUES ('something_happened', " +
                   param.entity_type + ", " + param.entity_id + ", 'd', " + param.metadata +
                   ") RETURNING team_id");
  // kIds.at throws for a name that is not in the table, so a mistyped expectation fails loudly. An
  // empty name stands for an entry that must stay without a team.
  EXPECT_EQ(team, param.team.empty() ? "NULL" : kIds.at(param.team));
}

// These cases fix the order of the sources. A team id in the metadata wins: flag A with teamId B
// gives B. A value not shaped like a uuid is skipped, so 'payments' under teamId gives way to
// team_id. Without a usable team or entity the metadata's flag is tried before its environment:
// environment B with flag A gives A, but a flag that no longer exists lets environment B decide.
// Metadata that is an array or a string counts as empty. The upper-case id comes back in lower
// case.
INSTANTIATE_TEST_SUITE_P(
    Metadata, ActivityTeamTest,
    ::testing::Values(
        DerivedTeam{"TeamIdBeatsTheEntity", "'feature'", "@feature_a",
                    "jsonb_build_object('teamId', @team_b)", "team_b"},
        DerivedTeam{"SnakeCaseTeamId", "'feature'", "@feature_a",
                    "jsonb_build_object('team_id', @team_b)", "team_b"},
        DerivedTeam{"UpperCaseTeamId", "'user'", "@user",
                    "jsonb_build_object('teamId', upper(@team_b))", "team_b"},
        DerivedTeam{"FirstUuidShapedTeamKey", "'user'", "@user",
                    "jsonb_build_object('teamId', 'payments', 'team_id', @team_b)", "team_b"},
        DerivedTeam{"TeamThatIsNoUuidIsIgnored", "'feature'", "@feature_a",
                    "jsonb_build_object('teamId', 'team-b')", "team_a"},
        DerivedTeam{"ArrayMetadataCountsAsEmpty", "'feature'", "@feature_a",
                    "jsonb_build_array(@team_b)", "team_a"},
        DerivedTeam{"StringMetadataCountsAsEmpty", "'feature'", "@feature_a",
                    "to_jsonb(@team_b::text)", "team_a"},
        DerivedTeam{"EntityIdThatIsNoUuid", "'client'", "'web-client'",
                    "jsonb_build_object('featureId', @feature_b)", "team_b"},
        DerivedTeam{"NothingToGoBy", "'feature'", "'not-a-uuid'", "NULL", ""},
        DerivedTeam{"MetadataFlag", "'approval_request'", "@gone",
                    "jsonb_build_object('featureId', @feature_b)", "team_b"},
        DerivedTeam{"FirstUuidShapedFlagKey", "'approval_request'", "@gone",
                    "jsonb_build_object('feature_id', 'checkout', 'featureId', @feature_b)",
                    "team_b"},
        DerivedTeam{"MetadataEnvironment", "'approval_request'", "@gone",
                    "jsonb_build_object('environmentId', @env_b)", "team_b"},
        DerivedTeam{"MetadataFlagBeforeEnvironment", "'approval_request'", "@gone",
                    "jsonb_build_object('environment_id', @env_b, 'feature_id', @feature_a)",
                    "team_a"},
        DerivedTeam{"MetadataFlagThatIsGoneFallsToEnvironment", "'approval_request'", "@gone",
                    "jsonb_build_object('feature_id', @gone, 'environment_id', @env_b)", "team_b"}),
    [](const auto& info) { return info.param.name; });

// A 'team' entry takes its own id without a lookup, so it works for a deleted team too. Most other
// kinds are found by their row, and a deleted one falls back on the metadata. A stage differs: the
// flag in its metadata comes first, giving B although the stage lies in A, then its own flag, then
// the metadata's environment. A relay is found by node key, not by uuid. Users, providers, system
// templates and unregistered relays end without a team.
INSTANTIATE_TEST_SUITE_P(
    Entities, ActivityTeamTest,
    ::testing::Values(
        DerivedTeam{"TeamNamesItselfEvenWhenGone", "'team'", "@gone", "NULL", "gone"},
        DerivedTeam{"Feature", "'feature'", "@feature_a", "NULL", "team_a"},
        DerivedTeam{"DeletedFeatureByItsMetadata", "'feature'", "@gone",
                    "jsonb_build_object('environment_id', @env_b)", "team_b"},
        DerivedTeam{"StageByItsMetadataFlagFirst", "'stage'", "@stage_a",
                    "jsonb_build_object('feature_id', @feature_b)", "team_b"},
        DerivedTeam{"StageByItsOwnFlag", "'stage'", "@stage_a", "'{}'", "team_a"},
        DerivedTeam{"DeletedStageByItsMetadataEnvironment", "'stage'", "@gone",
                    "jsonb_build_object('environmentId', @env_b)", "team_b"},
        DerivedTeam{"Environment", "'environment'", "@env_a", "NULL", "team_a"},
        DerivedTeam{"Client", "'client'", "@client_a", "NULL", "team_a"},
        DerivedTeam{"Pipeline", "'pipeline'", "@pipeline_a", "NULL", "team_a"},
        DerivedTeam{"SystemClient", "'system_client'", "@system_client_a", "NULL", "team_a"},
        DerivedTeam{"Context", "'context'", "@context_a", "NULL", "team_a"},
        DerivedTeam{"ApprovalPolicy", "'approval_policy'", "@policy_a", "NULL", "team_a"},
        DerivedTeam{"RolloutTemplate", "'rollout_template'", "@template_a", "NULL", "team_a"},
        DerivedTeam{"SystemRolloutTemplateHasNoTeam", "'rollout_template'", "@system_template",
                    "NULL", ""},
        DerivedTeam{"FreezeWindow", "'freeze_window'", "@freeze_a", "NULL", "team_a"},
        DerivedTeam{"ScheduledChange", "'scheduled_change'", "@scheduled_a", "NULL", "team_a"},
        DerivedTeam{"CodeRefRepository", "'code_ref_repository'", "@repository", "NULL", "team_a"},
        DerivedTeam{"JiraIntegration", "'jira_integration'", "@jira", "NULL", "team_a"},
        DerivedTeam{"RuleGroupThroughItsFlag", "'rule_group'", "@rule_group_a", "NULL", "team_a"},
        DerivedTeam{"EdgeRelayByNodeKey", "'edge_relay'", "'c1:relay-1'", "NULL", "team_a"},
        DerivedTeam{"UnregisteredEdgeRelay", "'edge_relay'", "'c1:relay-9'", "NULL", ""},
        DerivedTeam{"DeletedClientByItsMetadataFlag", "'client'", "@gone",
                    "jsonb_build_object('featureId', @feature_b)", "team_b"},
        DerivedTeam{"UserIsSystemWide", "'user'", "@user", "NULL", ""},
        DerivedTeam{"SsoProviderIsSystemWide", "'sso_provider'", "@provider", "'{}'", ""}),
    [](const auto& info) { return info.param.name; });

// Shares the base rows only. The tests here need several statements or look at columns other than
// the team, which the one-insert form of ActivityTeamTest does not cover.
class ActivityLogSchemaTest : public IntegrationTablesTest {};

// The flag belongs to team A while the writer names team B. Only because the two differ does the
// result show that a given team is not overwritten by the derived one.
TEST_F(ActivityLogSchemaTest, WritersTeamIsKept) {
  EXPECT_EQ(
      value_of(*pool_,
               "INSERT INTO activity_log (activity_type, entity_type, entity_id, description, "
               "team_id) VALUES ('feature_created', 'feature', @feature_a, 'd', @team_b) "
               "RETURNING team_id"),
      kIds.at("team_b"));
}

// The entry is inserted without a team and gets team A by derivation. After the delete its id is
// still there, although no such team exists any more, so readers of the log must not expect
// team_id to lead to a row in teams.
TEST_F(ActivityLogSchemaTest, DeletingATeamKeepsItsEntriesAndTheirTeam) {
  run(*pool_,
      "INSERT INTO activity_log (activity_type, entity_type, entity_id, description) "
      "VALUES ('feature_created', 'feature', @feature_a, 'd')");
  // string_agg runs over the whole table afterwards: a removed entry would give "NULL", and so
  // would a cleared team_id.
  run(*pool_, "DELETE FROM teams WHERE id = @team_a");
  EXPECT_EQ(value_of(*pool_, "SELECT string_agg(team_id::text, ',') FROM activity_log"),
            kIds.at("team_a"));
}

// The reference to the actor is cleared when the user is deleted, but actor_name holds a copy and
// still says who acted. Here the user is also the entity of the entry, and the delete succeeds, so
// entity_id does not hold the user back either.
TEST_F(ActivityLogSchemaTest, DeletingTheActorKeepsTheEntry) {
  run(*pool_,
      "INSERT INTO activity_log (activity_type, entity_type, entity_id, description, actor_id, "
      "actor_name) VALUES ('user_updated', 'user', @user, 'd', @user, 'ada')");
  run(*pool_, "DELETE FROM users WHERE id = @user");
  EXPECT_TRUE(holds(*pool_,
                    "SELECT count(*) = 1 AND bool_and(actor_id IS NULL) "
                    "AND bool_and(actor_name = 'ada') FROM activity_log"));
}

// One INSERT writes 'a' and 'b', so they belong to one transaction; 'c' comes in a call of its
// own. The first two must share tx_id and the third must have a higher one. Merging the two run
// calls would put all three in one transaction and break the last comparison.
TEST_F(ActivityLogSchemaTest, EntriesOfOneTransactionShareTheirPosition) {
  run(*pool_,
      "INSERT INTO activity_log (activity_type, entity_type, entity_id, description) VALUES "
      "('a', 'user', @user, 'd'), ('b', 'user', @user, 'd')");
  run(*pool_,
      "INSERT INTO activity_log (activity_type, entity_type, entity_id, description) "
      "VALUES ('c', 'user', @user, 'd')");
  // Checked by itself first, so that a missing position is reported as such and not as a wrong
  // order.
  EXPECT_TRUE(holds(*pool_, "SELECT bool_and(tx_id IS NOT NULL) FROM activity_log"));
  // Joins the table to itself three times, each alias fixed to one activity type, which yields
  // exactly one row for the three entries. If one entry were missing there would be no row, and
  // holds would fail.
  EXPECT_TRUE(holds(*pool_,
                    "SELECT a.tx_id = b.tx_id AND c.tx_id > a.tx_id FROM activity_log a, "
                    "activity_log b, activity_log c WHERE a.activity_type = 'a' "
                    "AND b.activity_type = 'b' AND c.activity_type = 'c'"));
}

// Calls the SQL function directly with input that an insert might carry: all NULL, an empty id,
// JSON null, a valid id with text behind it, a number and an object where ids belong, an array,
// and a bare number as metadata. The answer has to be NULL, or for the last call the team in lower
// case. An error raised during an insert would abort that insert, so bad metadata must not turn
// into one.
TEST_F(ActivityLogSchemaTest, DerivationNeverRaisesOnMalformedInput) {
  // A function that raises makes holds throw, which ends the loop; the calls after it are then not
  // tried. A wrong answer only fails its own EXPECT and the loop goes on.
  for (const char* call : {
           "SELECT activity_log_team_id(NULL, NULL, NULL) IS NULL",
           "SELECT activity_log_team_id('feature', '', 'null'::jsonb) IS NULL",
           "SELECT activity_log_team_id('feature', 'f0000000-0000-4000-8000-00000000000a-x', "
           "'{\"teamId\": 42, \"featureId\": {\"id\": 1}}') IS NULL",
           "SELECT activity_log_team_id('edge_relay', '', '[]') IS NULL",
           "SELECT activity_log_team_id('team', 'A0000000-0000-4000-8000-000000000001', '7') = "
           "@team_a",
       }) {
    EXPECT_TRUE(holds(*pool_, call)) << call;
  }
}

// ---------------------------------------------------------------------------------------------
// Data steps: rows that an older database already holds when a migration runs.

class IntegrationDataStepTest : public ::testing::Test {
 protected:
  // Applies every embedded migration older than `version`, which must be embedded.
  void migrate_before(std::int64_t version) {
    // The ASSERTs below return from this helper only, not from the test that called it. Callers
    // therefore wrap it in ASSERT_NO_FATAL_FAILURE, or they would go on with a database that was
    // never prepared.
    const auto all = embedded_migrations();
    // Finds the first migration at or above the wanted version, which is right only while the
    // embedded list is sorted by ascending version. The position found is used as an exclusive
    // end, so the named migration itself stays unapplied and is the first that migrate_rest runs.
    const auto end = std::find_if(all.begin(), all.end(),
                                  [&](const Migration& m) { return m.version >= version; });
    // The search stops at the next higher version when the exact one is absent. Without the
    // equality test a renumbered migration would let the test insert its rows at a different point
    // in the schema's history and perhaps pass without testing the step.
    ASSERT_TRUE(end != all.end() && end->version == version) << "no migration " << version;
    // The span only points into the list and does not copy it, so all has to stay alive until
    // run_migrations returns.
    auto outcome = run_migrations(*pool_, std::span<const Migration>(all.begin(), end));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
  }

  // Passes the full set again. Migrations already recorded by migrate_before are skipped, so this
  // begins at the version given there and runs to the newest one, later data steps included.
  void migrate_rest() {
    auto outcome = run_migrations(*pool_);
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
  }

  // Works only for an activity type with exactly one entry, since value_of throws otherwise. Types
  // logged several times, such as approval_policy_updated, need a query that also names the
  // entity.
  std::string team_of(std::string_view activity_type) {
    return value_of(*pool_, "SELECT team_id FROM activity_log WHERE activity_type = '" +
                                std::string(activity_type) + "'");
  }

  // A TestDatabase and not a MigratedDatabase, because each test decides how far to migrate before
  // it inserts its old rows. It comes before pool_ for the same reason as in the other fixtures.
  testing::TestDatabase database_;
  std::shared_ptr<Pool> pool_ = connect(database_);
};

// Inserts entries at an older schema, migrates to the end and checks what changed and what did
// not. The entries cover a direct lookup for each older entity type, a team that no longer exists,
// a flag found only through metadata, and a user, who has no team.
TEST_F(IntegrationDataStepTest, EarlierActivityGetsItsTeamButKeepsItsLegacyPosition) {
  // Stops just short of this version, so the rows below are already in place when it runs. The
  // wrapper ends the test if the helper hit a fatal failure.
  ASSERT_NO_FATAL_FAILURE(migrate_before(20261019130000));
  // Writes its own parents in place of kBaseRows, which also fills tables that this test does not
  // need. The eight entries are one second apart, from 10:00:00 to 10:00:07, which the range check
  // further down depends on. @user has no row here, as entity_id is not tied to the users table.
  run(*pool_, R"(
INSERT INTO teams (id, name, description) VALUES (@team_a, 'Payments', ''), (@team_b, 'Search', '');
INSERT INTO environments (id, name, active, team_id) VALUES (@env_a, 'production', true, @team_a);
INSERT INTO features (id, key, feature_type, team_id) VALUES
    (@feature_a, 'new-checkout', 'Simple', @team_a), (@feature_b, 'fuzzy-search', 'Simple', @team_b);
INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, position)
    VALUES (@stage_a, @feature_a, @env_a, 0, 'production');
INSERT INTO clients (id, team_id, name, client_type, api_key_hash, environment_id)
    VALUES (@client_a, @team_a, 'web', 'Web', repeat('b', 64), @env_a);
INSERT INTO pipelines (id, name, active, team_id) VALUES (@pipeline_a, 'main', true, @team_a);
INSERT INTO activity_log (activity_type, entity_type, entity_id, description, metadata, created_at)
VALUES
    ('feature_created', 'feature', @feature_a, 'd', NULL, '2026-01-01 10:00:00+00'),
    ('team_deleted', 'team', @gone, 'd', NULL, '2026-01-01 10:00:01+00'),
    ('stage_updated', 'stage', @stage_a, 'd', '{"note": "kept"}', '2026-01-01 10:00:02+00'),
    ('environment_created', 'environment', @env_a, 'd', NULL, '2026-01-01 10:00:03+00'),
    ('client_created', 'client', @client_a, 'd', NULL, '2026-01-01 10:00:04+00'),
    ('pipeline_created', 'pipeline', @pipeline_a, 'd', NULL, '2026-01-01 10:00:05+00'),
    ('approval_requested', 'approval_request', @gone, 'd',
        jsonb_build_object('featureId', @feature_b), '2026-01-01 10:00:06+00'),
    ('user_created', 'user', @user, 'd', NULL, '2026-01-01 10:00:07+00');
)");
  // Runs the step under test together with all later ones, so the checks below describe the final
  // state and not the state right after a single migration.
  ASSERT_NO_FATAL_FAILURE(migrate_rest());

  EXPECT_EQ(team_of("feature_created"), kIds.at("team_a"));
  // The team row never existed in this database, yet the entry gets its id: an entry about a team
  // names that team by itself.
  EXPECT_EQ(team_of("team_deleted"), kIds.at("gone"));
  EXPECT_EQ(team_of("stage_updated"), kIds.at("team_a"));
  EXPECT_EQ(team_of("environment_created"), kIds.at("team_a"));
  EXPECT_EQ(team_of("client_created"), kIds.at("team_a"));
  EXPECT_EQ(team_of("pipeline_created"), kIds.at("team_a"));
  // The approval request has no row to look up, so its team comes from featureId in the metadata,
  // and flag B leads to team B.
  EXPECT_EQ(team_of("approval_requested"), kIds.at("team_b"));
  // The counterpart to the checks above: an entry about a user stays without a team after the data
  // step as well.
  EXPECT_EQ(team_of("user_created"), "NULL");

  // Entries older than positions are exported by (created_at, id): nothing else moved.
  EXPECT_TRUE(holds(*pool_, "SELECT bool_and(tx_id IS NULL) FROM activity_log"));
  // The upper bound is one second past the last entry, so all eight original times fit, while an
  // entry stamped with the time of the migration would fall outside.
  EXPECT_TRUE(holds(*pool_,
                    "SELECT bool_and(created_at >= '2026-01-01 10:00:00+00' "
                    "AND created_at < '2026-01-01 10:00:08+00') FROM activity_log"));
  // The metadata has to come back exactly as written, so the team must not have been added to it
  // on the way.
  EXPECT_EQ(
      value_of(*pool_,
               "SELECT metadata::text FROM activity_log WHERE activity_type = 'stage_updated'"),
      R"({"note": "kept"})");
  // New entries do get a position.
  EXPECT_EQ(
      value_of(*pool_,
               "INSERT INTO activity_log (activity_type, entity_type, entity_id, description) "
               "VALUES ('user_updated', 'user', @user, 'd') RETURNING tx_id IS NOT NULL"),
      "t");
}

// Starts from a schema whose team rules knew fewer entity types, logs entries of the newer types,
// and checks that the remaining migrations fill in their team. A snapshot taken before and
// compared after shows that the other columns it covers did not change.
TEST_F(IntegrationDataStepTest, EntriesOfLaterCoveredEntitiesAreResolvedAgain) {
  ASSERT_NO_FATAL_FAILURE(migrate_before(20261024120000));
  // These two scripts are also run on the newest schema by other fixtures. They may therefore use
  // only tables and columns that exist before version 20261024120000; a column from a later
  // migration would make this test fail at the insert.
  run(*pool_, kBaseRows);
  run(*pool_, kTeamOwnedRows);
  // The second group uses a policy without a row. Its creation on 1 March names team A, its
  // deletion on 3 March team B, and the update between them names none. The two teams differ so
  // that the result tells which entry was used. The last entry borrows the user's id as a policy
  // id that no creation or deletion entry mentions.
  run(*pool_, R"(
INSERT INTO activity_log (activity_type, entity_type, entity_id, description, metadata, created_at)
VALUES
    ('system_client_created', 'system_client', @system_client_a, 'd', NULL, now()),
    ('context_created', 'context', @context_a, 'd', NULL, now()),
    ('rule_group_created', 'rule_group', @rule_group_a, 'd', NULL, now()),
    ('approval_policy_created', 'approval_policy', @policy_a, 'd', NULL, now()),
    ('rollout_template_created', 'rollout_template', @template_a, 'd', NULL, now()),
    ('freeze_window_created', 'freeze_window', @freeze_a, 'd', NULL, now()),
    ('scheduled_change_created', 'scheduled_change', @scheduled_a, 'd', NULL, now()),
    ('code_ref_repository_created', 'code_ref_repository', @repository, 'd', NULL, now()),
    ('edge_relay_registered', 'edge_relay', 'c1:relay-1', 'd', NULL, now()),
    ('jira_integration_created', 'jira_integration', @jira, 'd', NULL, now()),
    ('sso_provider_created', 'sso_provider', @provider, 'd', NULL, now());
-- A policy deleted since: its creation and deletion named the team, its update did not.
INSERT INTO activity_log (id, activity_type, entity_type, entity_id, description, metadata, created_at)
VALUES
    (gen_random_uuid(), 'approval_policy_created', 'approval_policy', @gone, 'd',
        jsonb_build_object('teamId', @team_a), '2026-03-01 10:00:00+00'),
    (gen_random_uuid(), 'approval_policy_updated', 'approval_policy', @gone, 'd',
        '{"name": "renamed"}', '2026-03-02 10:00:00+00'),
    (gen_random_uuid(), 'approval_policy_deleted', 'approval_policy', @gone, 'd',
        jsonb_build_object('teamId', @team_b), '2026-03-03 10:00:00+00'),
    -- An update of a policy whose creation was never logged.
    (gen_random_uuid(), 'approval_policy_updated', 'approval_policy', @user, 'd', NULL,
        '2026-03-04 10:00:00+00');
)");
  // The rules of the time knew none of these entity types.
  ASSERT_TRUE(holds(*pool_,
                    "SELECT bool_and(team_id IS NULL) FROM activity_log "
                    "WHERE activity_type NOT IN ('approval_policy_created', "
                    "'approval_policy_deleted') OR entity_id <> @gone"));
  // Builds one text from the id, tx_id, created_at and metadata of all entries, and leaves team_id
  // out because that is the column allowed to change. Without the coalesce an entry with NULL
  // metadata would make its whole text NULL, string_agg would skip it, and a change to it would go
  // unnoticed.
  const std::string positions =
      "SELECT string_agg(id || ':' || tx_id || ':' || created_at || ':' || "
      "coalesce(metadata::text, ''), ',' ORDER BY id) FROM activity_log";
  // Has to be taken after the last insert and before migrate_rest, so that the data step is the
  // only thing between the two readings.
  const std::string before = value_of(*pool_, positions);

  ASSERT_NO_FATAL_FAILURE(migrate_rest());

  // Each of these types was logged once, as team_of requires, and each entity belongs to team A
  // through kBaseRows or kTeamOwnedRows. The type is printed on failure because the loop gives all
  // of them the same line.
  for (const char* type :
       {"system_client_created", "context_created", "rule_group_created",
        "rollout_template_created", "freeze_window_created", "scheduled_change_created",
        "code_ref_repository_created", "edge_relay_registered", "jira_integration_created"}) {
    EXPECT_EQ(team_of(type), kIds.at("team_a")) << type;
  }
  // Two entries have this type, one for @policy_a and one for the deleted policy, so the entity id
  // is part of the query. This one is resolved through the policy's row, which still exists.
  EXPECT_EQ(value_of(*pool_,
                     "SELECT team_id FROM activity_log WHERE activity_type = "
                     "'approval_policy_created' AND entity_id = @policy_a"),
            kIds.at("team_a"));
  // Running the rules again must not give a team to an entity that belongs to none.
  EXPECT_EQ(team_of("sso_provider_created"), "NULL");
  // The update takes the team of the earliest creation or deletion entry of its policy.
  EXPECT_EQ(value_of(*pool_,
                     "SELECT team_id FROM activity_log WHERE activity_type = "
                     "'approval_policy_updated' AND entity_id = @gone"),
            kIds.at("team_a"));
  // This policy has no row, no metadata and no creation or deletion entry to borrow a team from,
  // so nothing is left to derive it from and the entry stays without one.
  EXPECT_EQ(value_of(*pool_,
                     "SELECT team_id FROM activity_log WHERE activity_type = "
                     "'approval_policy_updated' AND entity_id = @user"),
            "NULL");
  // Only team_id was written: no export position moved.
  EXPECT_EQ(value_of(*pool_, positions), before);
}

// Changes one of the two channels before the migration, so one run shows both sides: the email
// password no longer equals its placeholder and must survive, the SMS token was not touched and
// must go. Treating a setting as a placeholder by its name alone would lose the administrator's
// value.
TEST_F(IntegrationDataStepTest, OnlyUntouchedPlaceholderSecretsAreDropped) {
  ASSERT_NO_FATAL_FAILURE(migrate_before(20261018120100));
  // An administrator set a real SMTP password; the SMS token is still the placeholder.
  run(*pool_,
      "UPDATE notification_channel_configs SET settings = jsonb_set(settings, '{password}', "
      "'\"s3cret\"') WHERE channel = 'email'");
  // Must come after the update above, since the step decides by the value it finds at the moment
  // it runs.
  ASSERT_NO_FATAL_FAILURE(migrate_rest());

  // A real secret stays until start-up seals it.
  EXPECT_EQ(value_of(*pool_,
                     "SELECT settings ->> 'password' FROM notification_channel_configs "
                     "WHERE channel = 'email'"),
            "s3cret");
  // The ? operator tests for a key whatever its value. Checking that the account id is still there
  // shows that only the token was taken out and that the settings were not reset as a whole.
  EXPECT_TRUE(holds(*pool_,
                    "SELECT NOT settings ? 'providerAuthToken' AND settings ? 'providerAccountSid' "
                    "FROM notification_channel_configs WHERE channel = 'sms'"));
  // The migrations do not fill the column for sealed secrets, not even for the real password,
  // which at this point is still in the settings.
  EXPECT_TRUE(
      holds(*pool_, "SELECT bool_and(secrets_enc IS NULL) FROM notification_channel_configs"));
}

// Prepares one channel with an empty settings object and one with a single key of its own, then
// migrates. Only the empty one may be filled with defaults.
TEST_F(IntegrationDataStepTest, ChannelsWithoutSettingsAreFilledAndOthersLeftAlone) {
  ASSERT_NO_FATAL_FAILURE(migrate_before(20260308001000));
  run(*pool_,
      "UPDATE notification_channel_configs SET settings = '{}' WHERE channel = 'sms';"
      "UPDATE notification_channel_configs SET settings = '{\"host\": \"mail.acme.test\"}' "
      "WHERE channel = 'email'");
  // Runs the filling step and everything after it, including the later step that drops token
  // placeholders, so the key list below is the one a fully migrated database ends up with.
  ASSERT_NO_FATAL_FAILURE(migrate_rest());

  EXPECT_EQ(value_of(*pool_,
                     "SELECT string_agg(key, ',' ORDER BY key) FROM notification_channel_configs, "
                     "jsonb_object_keys(settings) AS key WHERE channel = 'sms'"),
            "fromNumber,providerAccountSid");
  // Compares the complete text and not just the host. Defaults merged into a partly filled object
  // would add keys and fail here, although the host itself would be unchanged.
  EXPECT_EQ(
      value_of(*pool_,
               "SELECT settings::text FROM notification_channel_configs WHERE channel = 'email'"),
      R"({"host": "mail.acme.test"})");
}

// Creates one enabled and one disabled user with SCIM rows before the active flag is filled in,
// then checks that each row took its value from its own user.
TEST_F(IntegrationDataStepTest, ScimUsersTakeTheirUsersEnabledAsActive) {
  ASSERT_NO_FATAL_FAILURE(migrate_before(20261024150000));
  // Does not use kBaseRows, which would insert the same users without setting enabled. Here the
  // two values have to differ, true for 'grace' and false for 'alan'; with equal values a fixed
  // default would pass as a copied one.
  run(*pool_, R"(
INSERT INTO users (id, username, first_name, last_name, email, enabled, auth_source) VALUES
    (@scim_user_1, 'grace', 'Grace', 'Hopper', 'grace@example.com', true, 'sso'),
    (@scim_user_2, 'alan', 'Alan', 'Turing', 'alan@example.com', false, 'sso');
INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id)
    VALUES (@provider, 'okta', 'Okta', 'https://idp.example.com', 'quorvel');
INSERT INTO scim_users (user_id, provider_id, external_id, user_name) VALUES
    (@scim_user_1, @provider, 'ext-1', 'grace'), (@scim_user_2, @provider, 'ext-2', 'alan');
)");
  ASSERT_NO_FATAL_FAILURE(migrate_rest());

  // Each part reads user name, SCIM active, user enabled, disabled by admin.
  // "alan:false:false:false" shows that the disabled user's SCIM row became inactive, that the
  // user was left as it was, and that being disabled was not recorded as an administrator's
  // decision. Ordering by user_name makes the joined text the same on every run.
  EXPECT_EQ(
      value_of(*pool_,
               "SELECT string_agg(s.user_name || ':' || s.active || ':' || u.enabled || ':' || "
               "u.disabled_by_admin, ',' ORDER BY s.user_name) "
               "FROM scim_users s JOIN users u ON u.id = s.user_id"),
      "alan:false:false:false,grace:true:true:false");
}

}  // namespace
}  // namespace quorvel::db::schema_integration_tables_test
