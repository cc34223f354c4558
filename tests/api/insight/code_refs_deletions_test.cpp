// Deleting scanned repositories and branch scans over HTTP: what goes with them and what stays,
// the activity records, the not-found answers, branch names that need escaping, who may
// delete, a failing record, and concurrent deletions (also more of them than the pool has
// connections).
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/insight/code_refs_rows.hpp"
#include "api/team_member_fixture.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "http/route.hpp"
#include "rest/insight/code_refs/repository_deletions.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::code_refs_deletions_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;
namespace rows = code_refs_rows;

// Both ids are written in their canonical form; tests that need a malformed or differently written
// id spell out the path themselves.
std::string repository_path(const Uuid& team, const Uuid& repository) {
  return fmt::format("/api/v1/teams/{}/code-refs/repositories/{}", team.to_string(),
                     repository.to_string());
}
// `branch` goes into the path as given (escape it yourself).
std::string branch_path(const Uuid& team, const Uuid& repository, std::string_view branch) {
  return fmt::format("{}/branches/{}", repository_path(team, repository), branch);
}

// Shares one application, one administrator token and one other team between the tests of the
// suite, and gives each test its own team. Since the database is shared, tests check rows by the
// ids they created, and anything whose name must be unique beyond a team carries a random or team
// id in it.
class CodeRefsDeletionsTest : public ::testing::Test {
 protected:
  // The application comes first because the token and the team are both made through it.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    admin_ = new std::string(app_->admin_token());
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Elsewhere"));
  }
  // Runs in the reverse order of creation, so the application goes last.
  static void TearDownTestSuite() {
    delete other_team_;
    delete admin_;
    delete app_;
  }

  // A fresh team for each test, so that repositories never meet.
  void SetUp() override { team_ = team_member_fixture::add_team(*app_, Uuid::v4().to_string()); }

  // Sends the request without credentials when the token is std::nullopt.
  static HttpReply del(std::string_view target, std::optional<std::string> token) {
    return app_->request("DELETE", target, token);
  }
  // An absent result becomes the text "<null>", so a comparison fails with a readable value
  // instead of the test dereferencing an empty optional.
  static std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  // A query without a value does not pass as zero: std::stol throws on "<null>", which fails the
  // test.
  static long count(const std::string& sql) { return std::stol(value(sql)); }

  // Filters by the repository's id alone, so it still works once the repository row is gone and
  // would show branches left behind.
  static long branches_of(const Uuid& repository) {
    return count(fmt::format("SELECT count(*) FROM code_ref_branches WHERE repository_id = {}",
                             quoted(repository)));
  }
  // Takes the branch id, which a test has to keep from before the deletion; leftover references
  // would still carry it.
  static long references_of(const Uuid& branch) {
    return count(
        fmt::format("SELECT count(*) FROM code_references WHERE branch_id = {}", quoted(branch)));
  }
  // The marks hang on the repository and not on a branch, which is why deleting a branch leaves
  // this count alone.
  static long last_seen_of(const Uuid& repository) {
    return count(fmt::format("SELECT count(*) FROM code_ref_last_seen WHERE repository_id = {}",
                             quoted(repository)));
  }
  // Matches by id, not by name: 1 while the repository exists, 0 once it is deleted.
  static long repositories_named(const Uuid& repository) {
    return count(fmt::format("SELECT count(*) FROM code_ref_repositories WHERE id = {}",
                             quoted(repository)));
  }
  // Counts records of any type. Branch deletions are also recorded under the repository's id, so
  // they are included.
  static long records_of(const Uuid& repository) {
    return count(fmt::format("SELECT count(*) FROM activity_log WHERE entity_id = '{}'",
                             repository.to_string()));
  }
  // The one record of the repository: type, entity, actor id and name, description, and the
  // metadata's keys as JSONB keeps them.
  static std::string record_of(const Uuid& repository) {
    // The actor columns can be NULL and would blank out the whole concatenation, hence the
    // coalesce calls. JSONB orders keys by length first and then by bytes, not as written: name
    // (4), team_id (7), repository_id (13). Expected strings in the tests must follow that order.
    return value(fmt::format(
        "SELECT activity_type || '|' || entity_type || '|' || entity_id || '|' || "
        "coalesce(actor_id::text, '-') || '|' || coalesce(actor_name, '-') || '|' || "
        "description || '|' || (SELECT string_agg(k, ',') FROM jsonb_object_keys(metadata) k) "
        "FROM activity_log WHERE entity_id = '{}'",
        repository.to_string()));
  }
  static json metadata_of(const Uuid& repository) {
    // If there is no record, the parser is given "<null>" and throws, so a missing record cannot
    // pass for empty metadata.
    return json::parse(value(fmt::format(
        "SELECT metadata::text FROM activity_log WHERE entity_id = '{}'", repository.to_string())));
  }
  // Gives the id that record_of is expected to show as the actor.
  static std::string user_id(std::string_view name) {
    return value(fmt::format("SELECT id::text FROM users WHERE username = '{}'", name));
  }

  // The repositories and branches the flag's code-reference view lists, as "repo/branch".
  static std::vector<std::string> listed(const Uuid& feature) {
    // The query asks for all branches, so that entries such as "shop/dev" show up next to the
    // default one.
    const auto reply = app_->request(
        "GET", fmt::format("/api/v1/features/{}/code-refs?branches=all", feature.to_string()),
        *admin_);
    // A fatal assertion needs a function returning void, so this one only reports the failure and
    // the function goes on.
    EXPECT_EQ(reply.status, 200u) << reply.body;
    const auto answer = reply.json();
    // Entries keep the order of the answer, so comparing the vector also checks how the view
    // sorts.
    std::vector<std::string> entries;
    for (const auto& entry : answer["repositories"]) {
      entries.push_back(entry["name"].get<std::string>() + "/" +
                        entry["branch"].get<std::string>());
    }
    return entries;
  }

  // Creates a system client in the given team with exactly these scopes. Note that name and scopes
  // are passed on in the opposite order.
  static std::string client_token(const Uuid& team, std::string name,
                                  std::vector<std::string> scopes) {
    return rows::system_client_token(*app_, *admin_, team, std::move(scopes), std::move(name));
  }

  // Static because SetUpTestSuite runs before any fixture object exists; team_ is a plain member,
  // as gtest builds a new object for each test.
  static TestApp* app_;
  static std::string* admin_;
  static Uuid* other_team_;
  Uuid team_;
};

// Static members that are not inline need a definition outside the class. They stay null until
// SetUpTestSuite fills them.
TestApp* CodeRefsDeletionsTest::app_ = nullptr;
std::string* CodeRefsDeletionsTest::admin_ = nullptr;
Uuid* CodeRefsDeletionsTest::other_team_ = nullptr;

// --- the repository --------------------------------------------------------------------------

TEST_F(CodeRefsDeletionsTest, RepositoryGoesWithItsScansReferencesAndMarksAndIsRecorded) {
  // The repository to delete gets rows at each level below it: two branches, references on both,
  // and a last-seen mark. One reference belongs to no flag, so a cleanup that went by flag would
  // miss it.
  const Uuid checkout = rows::add_flag(*app_, team_, "checkout");
  const Uuid shop = rows::add_repository(*app_, team_, "github.com/acme/shop");
  const Uuid shop_main = rows::add_branch(*app_, shop, "main");
  const Uuid shop_dev = rows::add_branch(*app_, shop, "dev");
  rows::add_reference(*app_, shop_main, checkout, "checkout");
  rows::add_reference(*app_, shop_dev, checkout, "checkout", "src/b.ts");
  rows::add_reference(*app_, shop_dev, std::nullopt, "unknown");
  rows::add_last_seen(*app_, checkout, shop);
  // A second repository of the team keeps everything.
  const Uuid docs = rows::add_repository(*app_, team_, "docs");
  // This repository refers to the same flag, so a deletion that went by flag instead of by
  // repository would be noticed here.
  const Uuid docs_main = rows::add_branch(*app_, docs, "main");
  rows::add_reference(*app_, docs_main, checkout, "checkout");
  rows::add_last_seen(*app_, checkout, docs);
  // Pins the view before the deletion; without it, the shorter list afterwards would prove little.
  ASSERT_EQ(listed(checkout), (std::vector<std::string>{"docs/main", "github.com/acme/shop/dev",
                                                        "github.com/acme/shop/main"}));

  const auto reply = del(repository_path(team_, shop), *admin_);
  ASSERT_EQ(reply.status, 204u) << reply.body;
  // A 204 answer carries no content.
  EXPECT_EQ(reply.body, "");

  EXPECT_EQ(repositories_named(shop), 0);
  EXPECT_EQ(branches_of(shop), 0);
  // Counts cannot be negative, so a sum of 0 means that both are 0.
  EXPECT_EQ(references_of(shop_main) + references_of(shop_dev), 0);
  EXPECT_EQ(last_seen_of(shop), 0);
  EXPECT_EQ(branches_of(docs), 1);
  EXPECT_EQ(references_of(docs_main), 1);
  EXPECT_EQ(last_seen_of(docs), 1);
  EXPECT_EQ(listed(checkout), std::vector<std::string>{"docs/main"});

  // The fields follow record_of: type, entity type, entity id, actor id, actor name, description,
  // metadata keys. The administrator is the actor because the request carried that token.
  EXPECT_EQ(record_of(shop), fmt::format("code_ref_repository_deleted|code_ref_repository|{}|{}|"
                                         "admin|Deleted code references of repository "
                                         "'github.com/acme/shop'|name,team_id,repository_id",
                                         shop.to_string(), user_id("admin")));
  // Compares the whole object, so an extra key fails as well. The outer parentheses keep the macro
  // from splitting its arguments at the commas inside the braces.
  EXPECT_EQ(metadata_of(shop), (json{{"team_id", team_.to_string()},
                                     {"repository_id", shop.to_string()},
                                     {"name", "github.com/acme/shop"}}));

  // Gone: the same request again finds nothing, and records nothing more.
  expect_error(del(repository_path(team_, shop), *admin_), 404, "not_found",
               "Repository not found in " + shop.to_string());
  EXPECT_EQ(records_of(shop), 1);
}

// --- the branch ------------------------------------------------------------------------------

TEST_F(CodeRefsDeletionsTest, BranchGoesWithItsReferencesAndTheRestStays) {
  // The repository is created with "main" as its default branch, and that is the branch deleted
  // below, while "dev" stays as the witness.
  const Uuid checkout = rows::add_flag(*app_, team_, "checkout");
  const Uuid shop = rows::add_repository(*app_, team_, "shop", "main");
  const Uuid main = rows::add_branch(*app_, shop, "main");
  const Uuid dev = rows::add_branch(*app_, shop, "dev");
  rows::add_reference(*app_, main, checkout, "checkout");
  // A second reference in another file makes sure that the deletion clears more than one row of
  // the branch.
  rows::add_reference(*app_, main, checkout, "checkout", "src/b.ts");
  rows::add_reference(*app_, dev, checkout, "checkout");
  rows::add_last_seen(*app_, checkout, shop);

  // The default branch is not protected, and the repository keeps naming it.
  const auto reply = del(branch_path(team_, shop, "main"), *admin_);
  ASSERT_EQ(reply.status, 204u) << reply.body;
  EXPECT_EQ(reply.body, "");
  // The references of the deleted branch are looked up by the id kept from its creation, since its
  // name no longer leads anywhere.
  EXPECT_EQ(references_of(main), 0);
  EXPECT_EQ(branches_of(shop), 1);
  EXPECT_EQ(references_of(dev), 1);
  // The mark records the repository as a whole, so it survives even the loss of the branch that
  // held most of the references.
  EXPECT_EQ(last_seen_of(shop), 1);
  EXPECT_EQ(value(fmt::format("SELECT default_branch FROM code_ref_repositories WHERE id = {}",
                              quoted(shop))),
            "main");
  EXPECT_EQ(listed(checkout), std::vector<std::string>{"shop/dev"});

  // The entity is the repository, not the branch; the branch appears in the description and the
  // metadata. By length the keys run branch (6), team_id (7), repository (10), repository_id (13).
  EXPECT_EQ(record_of(shop),
            fmt::format("code_ref_branch_deleted|code_ref_repository|{}|{}|admin|Deleted code "
                        "references of branch 'main' in repository 'shop'|branch,team_id,"
                        "repository,repository_id",
                        shop.to_string(), user_id("admin")));
  EXPECT_EQ(metadata_of(shop), (json{{"team_id", team_.to_string()},
                                     {"repository_id", shop.to_string()},
                                     {"repository", "shop"},
                                     {"branch", "main"}}));

  // The message for a missing branch names the repository's id and not the branch.
  expect_error(del(branch_path(team_, shop, "main"), *admin_), 404, "not_found",
               "Branch not found in " + shop.to_string());
  // Still the one record of the successful deletion: the 404 added none.
  EXPECT_EQ(records_of(shop), 1);
}

// Branch names may contain slashes, which a path segment can carry only as %2F. Both stored names
// contain at least one, and the second has two.
TEST_F(CodeRefsDeletionsTest, BranchNamesWithASlashAreSentEscaped) {
  const Uuid shop = rows::add_repository(*app_, team_, "shop");
  rows::add_branch(*app_, shop, "release/1.0");
  rows::add_branch(*app_, shop, "feature/a/b");
  // Unescaped, the name spans two path segments and no route takes the request.
  EXPECT_EQ(del(branch_path(team_, shop, "release/1.0"), *admin_).status, 404u);
  // The unescaped request must not have matched some shorter name either.
  EXPECT_EQ(branches_of(shop), 2);

  // The frame decodes the segment once, so the handler sees the name with its slashes.
  for (const auto* escaped : {"release%2F1.0", "feature%2fa%2Fb"}) {
    // The second name mixes %2f and %2F, since hex digits in an escape may be written in either
    // case.
    SCOPED_TRACE(escaped);
    const auto reply = del(branch_path(team_, shop, escaped), *admin_);
    EXPECT_EQ(reply.status, 204u) << reply.body;
  }
  EXPECT_EQ(branches_of(shop), 0);
  // The records hold the decoded names, listed in the order of the deletions.
  EXPECT_EQ(value(fmt::format("SELECT string_agg(metadata->>'branch', ',' ORDER BY created_at, "
                              "metadata->>'branch') FROM activity_log WHERE entity_id = '{}'",
                              shop.to_string())),
            "release/1.0,feature/a/b");
}

// --- what is not found -----------------------------------------------------------------------

TEST_F(CodeRefsDeletionsTest, WhatTheTeamDoesNotHaveIsNotFoundAndNothingIsDeleted) {
  // Sets up one repository the team owns, one that belongs to another team, and an id that belongs
  // to nobody.
  const Uuid own = rows::add_repository(*app_, team_, "shop");
  rows::add_branch(*app_, own, "main");
  const Uuid foreign =
      rows::add_repository(*app_, *other_team_, "foreign-" + Uuid::v4().to_string());
  rows::add_branch(*app_, foreign, "main");
  const Uuid nowhere = Uuid::v4();
  // The request path and the message its 404 must carry; the trace uses the name.
  struct Case {
    std::string name;
    std::string target;
    std::string message;  // of the 404
  };
  // Another team's repository gets the same answer as an unknown one, so the reply does not reveal
  // that the id exists elsewhere. "Main" against the stored "main" shows that branch names are
  // compared with case.
  const std::vector<Case> cases = {
      {"another team's repository", repository_path(team_, foreign),
       "Repository not found in " + foreign.to_string()},
      {"an unknown repository", repository_path(team_, nowhere),
       "Repository not found in " + nowhere.to_string()},
      {"a branch of another team's repository", branch_path(team_, foreign, "main"),
       "Branch not found in " + foreign.to_string()},
      {"a branch of an unknown repository", branch_path(team_, nowhere, "main"),
       "Branch not found in " + nowhere.to_string()},
      {"a branch name differing in case", branch_path(team_, own, "Main"),
       "Branch not found in " + own.to_string()},
      {"a branch never scanned", branch_path(team_, own, "dev"),
       "Branch not found in " + own.to_string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(del(c.target, *admin_), 404, "not_found", c.message);
  }
  // The repository id is written canonically whatever form the path used.
  const std::string shouted = text::to_upper_ascii(own.to_string());
  // The path has the id in capitals and the message must have it as to_string() writes it. The
  // branch "dev" does not exist, so the request gets past parsing the id and fails at the lookup,
  // whose message is the one checked.
  expect_error(del(fmt::format("/api/v1/teams/{}/code-refs/repositories/{}/branches/dev",
                               team_.to_string(), shouted),
                   *admin_),
               404, "not_found", "Branch not found in " + own.to_string());

  // Each sum covers one row on either side: both repositories and both branches are still there,
  // and neither has a record.
  EXPECT_EQ(repositories_named(own) + repositories_named(foreign), 2);
  EXPECT_EQ(branches_of(own) + branches_of(foreign), 2);
  EXPECT_EQ(records_of(own) + records_of(foreign), 0);
}

// Malformed ids are answered with 400 before anything is looked up. When both are bad, the message
// names the team, which fixes the order of the checks.
TEST_F(CodeRefsDeletionsTest, PathIsCheckedTeamFirstThenRepository) {
  const Uuid shop = rows::add_repository(*app_, team_, "shop");
  rows::add_branch(*app_, shop, "main");
  const std::string team = team_.to_string();
  const std::string repo = shop.to_string();
  struct Case {
    std::string target;
    std::string message;
  };
  // The first three targets are repository paths and the last three are branch paths; each group
  // has both ids bad, only the team bad, and only the repository bad.
  const std::vector<Case> cases = {
      {"/api/v1/teams/x/code-refs/repositories/y", "invalid team_id"},
      {"/api/v1/teams/x/code-refs/repositories/" + repo, "invalid team_id"},
      {"/api/v1/teams/" + team + "/code-refs/repositories/y", "invalid repo_id"},
      {"/api/v1/teams/x/code-refs/repositories/y/branches/main", "invalid team_id"},
      {"/api/v1/teams/x/code-refs/repositories/" + repo + "/branches/main", "invalid team_id"},
      {"/api/v1/teams/" + team + "/code-refs/repositories/y/branches/main", "invalid repo_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    expect_error(del(c.target, *admin_), 400, "invalid_input", c.message);
  }
  EXPECT_EQ(branches_of(shop), 1);
}

// The guard answers a request without a caller before any handler runs; the handlers' own
// order (the team, then the repository, then the caller) is seen by calling them directly.
TEST_F(CodeRefsDeletionsTest, HandlersCheckTheTeamThenTheRepositoryThenTheCaller) {
  // The rows exist, so the last case fails for want of a caller and not because there is nothing
  // to delete.
  const Uuid shop = rows::add_repository(*app_, team_, "shop");
  rows::add_branch(*app_, shop, "main");
  struct Case {
    std::string team_id;
    std::string repo_id;
    unsigned status;
    std::string message;
  };
  // Each case gets one check further than the failure it replaces: {"x", "y"} stops at the team, a
  // valid team with "y" stops at the repository, and two valid ids stop at the missing caller with
  // 401.
  const std::vector<Case> cases = {
      {"x", "y", 400, "invalid team_id"},
      {"x", shop.to_string(), 400, "invalid team_id"},
      {team_.to_string(), "y", 400, "invalid repo_id"},
      {team_.to_string(), shop.to_string(), 401, "User authentication not found"},
  };
  // Goes through the route table itself, so each deletion route is held to the same order of
  // checks.
  for (const auto& route : rest::code_ref_deletion_routes()) {
    for (const auto& c : cases) {
      SCOPED_TRACE(route.operation + " " + c.team_id + " " + c.repo_id);
      // No caller is ever attached to this request or its context, which is the state the guard
      // would normally keep away from a handler.
      http::Request request;
      request.method = "DELETE";
      http::RequestContext context(request, app_->state());
      // The parameters that routing would take from the path are set by hand. The branch is given
      // to each route alike.
      context.set_params({{"team_id", c.team_id}, {"repo_id", c.repo_id}, {"branch", "main"}});
      const auto answer = route.handler(context);
      // This has to abort: asking for the error of a result that holds a value is not allowed.
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error().status_code(), c.status);
      EXPECT_EQ(answer.error().message(), c.message);
    }
  }
  EXPECT_EQ(repositories_named(shop), 1);
  EXPECT_EQ(branches_of(shop), 1);
}

// --- who may delete --------------------------------------------------------------------------

TEST_F(CodeRefsDeletionsTest, TheTeamsScannerDeletesBranchesButNotRepositories) {
  // The names carry the team's id because clients and users outlive this test in the shared
  // database.
  const std::string client_name = "scanner-" + team_.to_string();
  const std::string scanner = client_token(team_, client_name, {"code_refs:write"});
  const std::string reader = client_token(team_, "reader-" + team_.to_string(), {"admin:read"});
  // This client has the right scope and the wrong team, so its refusal below can only come from
  // the team check.
  const std::string foreign =
      client_token(*other_team_, "foreign-" + team_.to_string(), {"code_refs:write"});
  const std::string member = team_member_fixture::member_token(*app_, "member-" + team_.to_string(),
                                                               team_, /*team_admin=*/false);
  const std::string team_admin = team_member_fixture::member_token(
      *app_, "lead-" + team_.to_string(), team_, /*team_admin=*/true);
  // The repository starts with two branches: the scanner deletes "dev" and the Team Admin deletes
  // "main".
  const Uuid shop = rows::add_repository(*app_, team_, "shop");
  rows::add_branch(*app_, shop, "main");
  rows::add_branch(*app_, shop, "dev");

  // A request that must be turned away; no token means that it is sent without credentials.
  struct Refusal {
    std::string name;
    std::string target;
    std::optional<std::string> token;
    unsigned status;
  };
  // A known caller who lacks the right gets 403 and a request without a caller gets 401. The
  // targets all exist, so a 404 cannot stand in for a refusal.
  const std::vector<Refusal> refusals = {
      {"scanner, repository", repository_path(team_, shop), scanner, 403},
      {"client without the scope, branch", branch_path(team_, shop, "dev"), reader, 403},
      {"another team's scanner, branch", branch_path(team_, shop, "dev"), foreign, 403},
      {"member without Team Admin, branch", branch_path(team_, shop, "dev"), member, 403},
      {"member without Team Admin, repository", repository_path(team_, shop), member, 403},
      {"nobody, branch", branch_path(team_, shop, "dev"), std::nullopt, 401},
      {"nobody, repository", repository_path(team_, shop), std::nullopt, 401},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(del(r.target, r.token).status, r.status);
  }
  // The guard refuses the scanner before the path class could: its scope covers no management.
  const auto refused = del(repository_path(team_, shop), scanner);
  expect_error(refused, 403, "forbidden",
               "System client token scope does not allow this operation");
  EXPECT_EQ(refused.json().value("code", ""), "system_client_scope_violation");
  // Checked before the permitted deletions start, so that the refused attempts are shown to have
  // removed and recorded nothing.
  EXPECT_EQ(branches_of(shop), 2);
  EXPECT_EQ(records_of(shop), 0);

  // The scanner's own caller record is the actor.
  const auto by_scanner = del(branch_path(team_, shop, "dev"), scanner);
  // The same token was refused for the repository a moment ago; for a branch its scope is enough.
  ASSERT_EQ(by_scanner.status, 204u) << by_scanner.body;
  const auto client_id =
      value(fmt::format("SELECT id::text FROM system_clients WHERE name = '{}'", client_name));
  // Compares the actor with the client's own id and name, so a record made under the user who
  // created the client would fail.
  EXPECT_EQ(
      value(fmt::format("SELECT actor_id::text || '|' || actor_name FROM activity_log "
                        "WHERE entity_id = '{}' AND activity_type = 'code_ref_branch_deleted'",
                        shop.to_string())),
      client_id + "|" + client_name);

  // A Team Admin of the team deletes both.
  ASSERT_EQ(del(branch_path(team_, shop, "main"), team_admin).status, 204u);
  // The branch has to go first: once the repository is deleted, its branches are gone and the
  // other request would get 404.
  ASSERT_EQ(del(repository_path(team_, shop), team_admin).status, 204u);
  EXPECT_EQ(repositories_named(shop), 0);
}

// --- failures and concurrency ----------------------------------------------------------------

TEST_F(CodeRefsDeletionsTest, AFailingRecordLeavesEverythingInPlace) {
  // A deletion and its activity record must succeed or fail together. The test makes the record
  // impossible to write and expects the deleted rows to come back.
  const Uuid checkout = rows::add_flag(*app_, team_, "checkout");
  const Uuid shop = rows::add_repository(*app_, team_, "shop");
  const Uuid main = rows::add_branch(*app_, shop, "main");
  rows::add_reference(*app_, main, checkout, "checkout");
  rows::add_last_seen(*app_, checkout, shop);
  // Only the records of repository administration fail; the guard's own records still land.
  app_->execute(R"(
    CREATE FUNCTION refuse_code_ref_records() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.activity_type LIKE 'code_ref_%' THEN
        RAISE EXCEPTION 'activity log refuses code_ref records';
      END IF;
      RETURN NEW;
    END $$;
    CREATE TRIGGER refuse_code_ref_records BEFORE INSERT ON activity_log
      FOR EACH ROW EXECUTE FUNCTION refuse_code_ref_records())");
  // Covers both kinds of deletion. The branch comes first, and as it must survive, the repository
  // is still complete when the second request arrives.
  const std::vector<std::string> targets = {branch_path(team_, shop, "main"),
                                            repository_path(team_, shop)};
  // The replies are only collected here. The checks wait until the trigger is dropped, because the
  // table belongs to the shared application and later tests write to it.
  std::vector<HttpReply> replies;
  for (const auto& target : targets) replies.push_back(del(target, *admin_));
  app_->execute(
      "DROP TRIGGER refuse_code_ref_records ON activity_log; "
      "DROP FUNCTION refuse_code_ref_records()");
  // The client gets a general 500. The word "refuses" comes from the trigger's exception, so
  // finding it in the body would mean that database text reaches the caller.
  for (const auto& reply : replies) {
    EXPECT_EQ(reply.status, 500u) << reply.body;
    EXPECT_EQ(reply.json().value("error", ""), "internal") << reply.body;
    EXPECT_EQ(reply.json().value("message", ""), "Internal server error") << reply.body;
    EXPECT_EQ(reply.body.find("refuses"), std::string::npos) << reply.body;
  }
  // The rows at each level are intact, including those a deletion may have removed before the
  // record failed.
  EXPECT_EQ(repositories_named(shop), 1);
  EXPECT_EQ(branches_of(shop), 1);
  EXPECT_EQ(references_of(main), 1);
  EXPECT_EQ(last_seen_of(shop), 1);
  EXPECT_EQ(records_of(shop), 0);
}

// Two requests race for the same row. Exactly one may report success and write a record; the other
// must see that the repository is gone.
TEST_F(CodeRefsDeletionsTest, OfTwoConcurrentDeletionsOfOneRepositoryOneFindsNothing) {
  // The outcome depends on timing, so the race is repeated, each round with a repository of its
  // own.
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const Uuid shop = rows::add_repository(*app_, team_, fmt::format("shop-{}", round));
    rows::add_branch(*app_, shop, "main");
    const auto target = repository_path(team_, shop);
    std::promise<void> go;
    // Both threads wait on this future and so start together once the promise is fulfilled. It is
    // shared because a plain future serves a single consumer.
    const auto start = go.get_future().share();
    auto deletion = [&] {
      start.wait();
      return del(target, *admin_);
    };
    auto first = std::async(std::launch::async, deletion);
    auto second = std::async(std::launch::async, deletion);
    go.set_value();
    std::vector<unsigned> statuses = {first.get().status, second.get().status};
    // Which thread wins is open, so the pair is sorted first: 204 for the winner and 404 for the
    // loser.
    std::ranges::sort(statuses);
    EXPECT_EQ(statuses, (std::vector<unsigned>{204u, 404u}));
    EXPECT_EQ(repositories_named(shop), 0);
    // A second record would mean that the loser also went through the deletion.
    EXPECT_EQ(records_of(shop), 1);
  }
}

// Every deletion holds one connection from its start to its commit: more deletions at once
// than the pool has connections all finish, none waiting for a second connection that the
// others hold.
TEST(CodeRefsBranchDeletionPoolTest, MoreConcurrentDeletionsThanConnectionsAllFinish) {
  // Four times the number of connections configured below, so that most deletions have to wait for
  // one.
  constexpr int kDeletions = 8;
  // An application of its own, because the pool size is part of the setup. There are as many
  // blocking threads as deletions, so the connections and not the threads are the scarce resource:
  // 8 requests compete for 2.
  TestApp app({.pool_connections = 2, .blocking_threads = kDeletions});
  const std::string admin = app.admin_token();
  const Uuid team = team_member_fixture::add_team(app, "Crowded");
  const Uuid shop = rows::add_repository(app, team, "shop");
  // Each request deletes a branch of its own, b0 to b7, so a 404 from a lost race cannot occur and
  // each answer has to be 204.
  for (int i = 0; i < kDeletions; ++i) rows::add_branch(app, shop, fmt::format("b{}", i));

  std::promise<void> go;
  const auto start = go.get_future().share();
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kDeletions; ++i) {
    // The index is captured by value because the loop moves on while the thread waits. The rest is
    // captured by reference and outlives the threads, whose results are collected before the test
    // ends.
    replies.push_back(std::async(std::launch::async, [&, i] {
      start.wait();
      return app.request("DELETE", branch_path(team, shop, fmt::format("b{}", i)), admin);
    }));
  }
  go.set_value();
  // Each get() waits for its request. If deletions blocked one another over connections, this loop
  // would not get to its end normally.
  for (auto& reply : replies) {
    const auto answered = reply.get();
    EXPECT_EQ(answered.status, 204u) << answered.body;
  }
  // The fixture's counting helpers are tied to the shared application, so the query is written out
  // here against the test's own one.
  EXPECT_EQ(*app.scalar(fmt::format("SELECT count(*) FROM code_ref_branches WHERE repository_id "
                                    "= {}",
                                    quoted(shop))),
            "0");
}

}  // namespace
}  // namespace quorvel::testing::code_refs_deletions_test
