// The settings change of a scanned repository over HTTP: what each body writes (the template's
// three states, the pin a change brings), the answer built from the committed row, the refusals
// in their order with nothing written, the activity record, who may change settings, the pin as
// a later upload meets it, and two changes of one repository meeting at its row lock.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/insight/code_refs_rows.hpp"
#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "support/eventually.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::code_refs_settings_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

const std::string kNothingToChange =
    "send at least one of defaultBranch, browseUrlTemplate or pinned";
constexpr std::string_view kStoredTemplate = "https://git.example/{path}#L{line}";

class CodeRefsSettingsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new TestApp(TestAppOptions{
        .configure = [](config::Config& config) { config.code_refs.coverage_days = 7; }});
    admin_ = new std::string(app_->admin_token());
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete app_;
  }

  // A fresh team for each test, so that repositories and records never meet.
  void SetUp() override { team_ = team_member_fixture::add_team(*app_, Uuid::v4().to_string()); }

  // A repository on "main" with the stored template.
  Uuid repository(bool pinned = false, std::optional<Uuid> team = std::nullopt,
                  std::string_view name = "github.com/acme/shop") {
    return code_refs_rows::add_repository(*app_, team.value_or(team_), name, "main",
                                          fmt::format("'{}'", kStoredTemplate), pinned);
  }

  static std::string path(const Uuid& team, const Uuid& repository) {
    return fmt::format("/api/v1/teams/{}/code-refs/repositories/{}", team.to_string(),
                       repository.to_string());
  }
  HttpReply patch(const Uuid& repository, const json& body,
                  std::optional<std::string> token = std::nullopt) {
    return app_->request("PATCH", path(team_, repository), token.value_or(*admin_), body);
  }
  HttpReply patch_raw(std::string_view target, std::string_view body) {
    auto headers = bearer_header(*admin_);
    headers.emplace_back("Content-Type", "application/json");
    return app_->client().request("PATCH", target, headers, body);
  }

  // The stored settings as the activity record writes them.
  json stored(const Uuid& repository) {
    const auto text = app_->scalar(fmt::format(
        "SELECT jsonb_build_object('defaultBranch', default_branch, 'browseUrlTemplate', "
        "browse_url_template, 'pinned', settings_pinned)::text FROM code_ref_repositories "
        "WHERE id = {}",
        quoted(repository)));
    return text ? json::parse(*text) : json();
  }
  static json settings(std::string_view branch, std::optional<std::string_view> url, bool pinned) {
    return json{{"defaultBranch", branch},
                {"browseUrlTemplate", url ? json(*url) : json(nullptr)},
                {"pinned", pinned}};
  }
  // The metadata of every settings record of the repository, oldest first.
  std::vector<json> records(const Uuid& repository) {
    const auto text = app_->scalar(fmt::format(
        "SELECT COALESCE(jsonb_agg(metadata ORDER BY created_at, id), '[]')::text FROM "
        "activity_log WHERE activity_type = 'code_ref_repository_updated' AND entity_id = '{}'",
        repository.to_string()));
    std::vector<json> out;
    for (const auto& item : json::parse(text.value_or("[]"))) out.push_back(item);
    return out;
  }

  static TestApp* app_;
  static std::string* admin_;
  Uuid team_;
};

TestApp* CodeRefsSettingsTest::app_ = nullptr;
std::string* CodeRefsSettingsTest::admin_ = nullptr;

// --- what a body writes ---------------------------------------------------------------------

TEST_F(CodeRefsSettingsTest, EachBodyWritesItsSettingsAndOneRecordOfBeforeAndAfter) {
  const std::optional<std::string_view> kept = kStoredTemplate;
  struct Case {
    std::string name;
    bool pinned_before;
    std::string body;  // sent as it is
    json after;
  };
  const std::vector<Case> cases = {
      {"only pinned false unpins and keeps the rest", true, R"({"pinned": false})",
       settings("main", kept, false)},
      {"a null template clears it and pins", false, R"({"browseUrlTemplate": null})",
       settings("main", std::nullopt, true)},
      {"a default branch with pinned false stays unpinned", false,
       R"({"defaultBranch": "develop", "pinned": false})", settings("develop", kept, false)},
      {"a new template pins", false, R"({"browseUrlTemplate": "https://code.example/{path}"})",
       settings("main", "https://code.example/{path}", true)},
      {"the values already stored are written again and pin", false,
       fmt::format(R"({{"defaultBranch": "main", "browseUrlTemplate": "{}"}})", kStoredTemplate),
       settings("main", kept, true)},
      {"pinned true alone pins", false, R"({"pinned": true})", settings("main", kept, true)},
      {"a default branch keeps its blanks", false, R"({"defaultBranch": "  release "})",
       settings("  release ", kept, true)},
      {"null default branch and pinned read as absent", false,
       R"({"defaultBranch": null, "pinned": null, "browseUrlTemplate": null})",
       settings("main", std::nullopt, true)},
      {"unknown keys are skipped", false, R"({"defaultBranch": "next", "colour": 1})",
       settings("next", kept, true)},
      {"the sequence form in declaration order", false, R"(["trunk", null, false])",
       settings("trunk", std::nullopt, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Uuid id = repository(c.pinned_before, std::nullopt, "github.com/acme/" + c.name);
    const json before = stored(id);
    const auto reply = patch_raw(path(team_, id), c.body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto answer = reply.json();
    EXPECT_EQ(answer["defaultBranch"], c.after["defaultBranch"]);
    EXPECT_EQ(answer["browseUrlTemplate"], c.after["browseUrlTemplate"]);
    EXPECT_EQ(answer["pinned"], c.after["pinned"]);
    EXPECT_EQ(stored(id), c.after);
    const auto written = records(id);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0]["before"], before);
    EXPECT_EQ(written[0]["after"], c.after);
  }
}

TEST_F(CodeRefsSettingsTest, AnswerIsTheSummaryWithCoverageAgainstTheNewDefaultBranch) {
  const Uuid id = repository();
  // "main" was scanned long ago, "develop" an hour ago: covered only once develop is default.
  code_refs_rows::add_branch(*app_, id, "main", "30 days");
  code_refs_rows::add_branch(*app_, id, "develop", "1 hour");
  code_refs_rows::add_branch(*app_, id, "Release", "1 hour");

  const auto unchanged = patch(id, json{{"pinned", false}});
  ASSERT_EQ(unchanged.status, 200u) << unchanged.body;
  EXPECT_EQ(unchanged.json()["covered"], false);

  const auto reply = patch(id, json{{"defaultBranch", "develop"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  EXPECT_EQ(team_member_fixture::ordered_keys(reply.body),
            (std::vector<std::string>{"id", "name", "browseUrlTemplate", "defaultBranch",
                                      "lastUploadAt", "covered", "pinned", "branches"}));
  const auto answer = reply.json();
  EXPECT_EQ(answer["id"], id.to_string());
  EXPECT_EQ(answer["name"], "github.com/acme/shop");
  EXPECT_EQ(answer["defaultBranch"], "develop");
  EXPECT_EQ(answer["lastUploadAt"], nullptr);
  EXPECT_EQ(answer["covered"], true);
  EXPECT_EQ(answer["pinned"], true);
  // By name, byte order: capitals first.
  std::vector<std::string> names;
  for (const auto& branch : answer["branches"]) names.push_back(branch["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Release", "develop", "main"}));
  EXPECT_EQ(team_member_fixture::ordered_keys_at(reply.body, "/branches/0"),
            (std::vector<std::string>{"name", "commitSha", "scannedAt", "refCount", "filesScanned",
                                      "keysSearched", "truncatedCount"}));

  // A default branch named only in another letter case is not covered.
  const auto other_case = patch(id, json{{"defaultBranch", "release"}});
  ASSERT_EQ(other_case.status, 200u) << other_case.body;
  EXPECT_EQ(other_case.json()["covered"], false);
}

TEST_F(CodeRefsSettingsTest, TheRecordNamesTheRepositoryTheActorAndBothSettings) {
  const Uuid id = repository();
  const auto reply = patch(id, json{{"defaultBranch", "develop"}, {"browseUrlTemplate", nullptr}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto row = app_->scalar(fmt::format(
      "SELECT jsonb_build_object('entity_type', entity_type, 'actor_name', actor_name, "
      "'actor_is_admin', actor_id = (SELECT id FROM users WHERE username = actor_name), "
      "'description', description, 'metadata', metadata)::text FROM activity_log WHERE "
      "activity_type = 'code_ref_repository_updated' AND entity_id = '{}'",
      id.to_string()));
  ASSERT_TRUE(row.has_value());
  const auto record = json::parse(*row);
  EXPECT_EQ(record["entity_type"], "code_ref_repository");
  EXPECT_EQ(record["actor_name"], "admin");
  EXPECT_EQ(record["actor_is_admin"], true);
  EXPECT_EQ(record["description"],
            "Updated code reference settings of repository 'github.com/acme/shop'");
  EXPECT_EQ(record["metadata"], (json{{"team_id", team_.to_string()},
                                      {"repository_id", id.to_string()},
                                      {"repository", "github.com/acme/shop"},
                                      {"before", settings("main", kStoredTemplate, false)},
                                      {"after", settings("develop", std::nullopt, true)}}));
}

// --- refusals ---------------------------------------------------------------------------------

TEST_F(CodeRefsSettingsTest, RefusalsComeInTheirOrderAndWriteNothing) {
  const Uuid id = repository();
  const std::string good = path(team_, id);
  const std::string bad_team =
      fmt::format("/api/v1/teams/nope/code-refs/repositories/{}", id.to_string());
  const std::string bad_repository =
      fmt::format("/api/v1/teams/{}/code-refs/repositories/nope", team_.to_string());
  const std::string both_bad = "/api/v1/teams/nope/code-refs/repositories/nope";
  const std::string long_branch(256, 'b');
  const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string name, target, body, message;
  };
  const std::vector<Case> cases = {
      // The body is read before the path is looked at.
      {"an unreadable body before a bad path", both_bad, R"({"pinned": "yes"})",
       deserialize + "invalid type: string \"yes\", expected a boolean"},
      {"a key given twice", good, R"({"pinned": true, "pinned": false})",
       "Failed to parse the request body as JSON: duplicate field `pinned`"},
      {"a default branch of the wrong type", good, R"({"defaultBranch": 5})",
       deserialize + "invalid type: integer `5`, expected a string"},
      {"a template of the wrong type", good, R"({"browseUrlTemplate": false})",
       deserialize + "invalid type: boolean `false`, expected a string"},
      {"a NUL in a text", good, R"({"defaultBranch": "a\u0000b"})",
       deserialize + "defaultBranch: NUL characters are not allowed"},
      {"a body that is not an object", good, R"("main")",
       deserialize +
           "invalid type: string \"main\", expected struct UpdateCodeRefRepositoryRequest"},
      {"team before repository", both_bad, "{}", "invalid team_id"},
      {"a bad repository id before the body's rules", bad_repository, "{}", "invalid repo_id"},
      {"team id", bad_team, R"({"pinned": true})", "invalid team_id"},
      {"an empty object", good, "{}", kNothingToChange},
      {"only unknown keys", good, R"({"colour": "red", "Pinned": true})", kNothingToChange},
      {"default branch and pinned null", good, R"({"defaultBranch": null, "pinned": null})",
       kNothingToChange},
      {"a blank default branch", good, R"({"defaultBranch": "  "})", "defaultBranch is required"},
      {"a default branch too long", good, fmt::format(R"({{"defaultBranch": "{}"}})", long_branch),
       "defaultBranch must be at most 255 characters"},
      {"the default branch before the template", good,
       R"({"defaultBranch": "", "browseUrlTemplate": "ftp://x/{path}"})",
       "defaultBranch is required"},
      {"a template of another scheme", good, R"({"browseUrlTemplate": "ftp://git.example/{path}"})",
       "browseUrlTemplate must be an http or https URL"},
      {"an empty template", good, R"({"browseUrlTemplate": ""})",
       "browseUrlTemplate must be an http or https URL"},
      {"a template with credentials", good,
       R"({"browseUrlTemplate": "https://me:secret@git.example/{path}"})",
       "browseUrlTemplate must not contain a user name or password"},
      {"a template without the path", good, R"({"browseUrlTemplate": "https://git.example/"})",
       "browseUrlTemplate must contain {path}"},
      {"a bad template with pinned false", good,
       R"({"browseUrlTemplate": "not a url", "pinned": false})",
       "browseUrlTemplate must be an http or https URL"},
  };
  const json before = stored(id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(patch_raw(c.target, c.body), 400, "invalid_input", c.message);
  }
  EXPECT_EQ(stored(id), before);
  EXPECT_TRUE(records(id).empty());

  // Without a token the guard refuses before the handler.
  const auto anonymous = app_->request("PATCH", good, std::nullopt, json{{"pinned", true}});
  EXPECT_EQ(anonymous.status, 401u) << anonymous.body;
  EXPECT_EQ(stored(id), before);
}

TEST_F(CodeRefsSettingsTest, AnotherTeamsRepositoryIsNotFoundLikeAMissingOne) {
  const Uuid elsewhere = team_member_fixture::add_team(*app_, Uuid::v4().to_string());
  const Uuid foreign = repository(false, elsewhere);
  const json foreign_before = stored(foreign);
  for (const Uuid& id : {foreign, Uuid::v4()}) {
    SCOPED_TRACE(id.to_string());
    expect_error(patch(id, json{{"defaultBranch", "develop"}}), 404, "not_found",
                 fmt::format("Repository not found in {}", id.to_string()));
    EXPECT_TRUE(records(id).empty());
  }
  EXPECT_EQ(stored(foreign), foreign_before);
}

TEST_F(CodeRefsSettingsTest, AFailedRecordLeavesTheSettingsAsTheyWereAndHidesTheCause) {
  const Uuid id = repository();
  const json before = stored(id);
  // Refuses the records of this one repository only, so the suite's other changes go through.
  const std::string function = "refuse_settings_" + Uuid::v4().to_string().substr(0, 8);
  app_->execute(fmt::format(
      "CREATE FUNCTION {0}() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
      "IF NEW.entity_id = '{1}' THEN RAISE EXCEPTION 'no record for this repository'; END IF; "
      "RETURN NEW; END $$",
      function, id.to_string()));
  app_->execute(fmt::format(
      "CREATE TRIGGER {0} BEFORE INSERT ON activity_log FOR EACH ROW EXECUTE FUNCTION {0}()",
      function));

  const auto reply = patch(id, json{{"defaultBranch", "develop"}, {"browseUrlTemplate", nullptr}});
  expect_error(reply, 500, "internal", "Internal server error");
  EXPECT_EQ(reply.body.find("no record"), std::string::npos) << reply.body;
  EXPECT_EQ(stored(id), before);

  app_->execute(fmt::format("DROP TRIGGER {} ON activity_log", function));
  app_->execute(fmt::format("DROP FUNCTION {}()", function));
}

// --- who may change settings ---------------------------------------------------------------

TEST_F(CodeRefsSettingsTest, OnlyTheTeamsAdministratorsAndSystemAdministratorsChangeSettings) {
  const Uuid id = repository();
  const Uuid elsewhere = team_member_fixture::add_team(*app_, Uuid::v4().to_string());
  const auto suffix = Uuid::v4().to_string().substr(0, 8);
  const std::string member = team_member_fixture::member_token(*app_, "member-" + suffix, team_,
                                                               /*team_admin=*/false);
  const std::string foreign_admin =
      team_member_fixture::member_token(*app_, "foreign-" + suffix, elsewhere, /*team_admin=*/true);
  const std::string client =
      code_refs_rows::system_client_token(*app_, *admin_, team_, {"code_refs:write"});
  const std::string team_admin =
      team_member_fixture::member_token(*app_, "lead-" + suffix, team_, /*team_admin=*/true);

  struct Case {
    std::string name, token;
    unsigned status;
    std::string message;  // of a refusal
  };
  const std::vector<Case> refused = {
      {"a plain member", member, 403, "team_admin_role_required"},
      {"another team's administrator", foreign_admin, 403, "team_membership_required"},
      // The guard's scope check refuses a system client before the management rule could.
      {"the team's system client", client, 403,
       "System client token scope does not allow this operation"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    expect_error(patch(id, json{{"defaultBranch", "develop"}}, c.token), c.status, "forbidden",
                 c.message);
  }
  EXPECT_EQ(stored(id), settings("main", kStoredTemplate, false));
  EXPECT_TRUE(records(id).empty());

  const auto by_lead = patch(id, json{{"defaultBranch", "develop"}}, team_admin);
  ASSERT_EQ(by_lead.status, 200u) << by_lead.body;
  const auto by_admin = patch(id, json{{"pinned", false}});
  ASSERT_EQ(by_admin.status, 200u) << by_admin.body;
  EXPECT_EQ(stored(id), settings("develop", kStoredTemplate, false));
  EXPECT_EQ(app_->scalar(fmt::format("SELECT string_agg(actor_name, ',' ORDER BY created_at) FROM "
                                     "activity_log WHERE entity_id = '{}' AND activity_type = "
                                     "'code_ref_repository_updated'",
                                     id.to_string())),
            "lead-" + suffix + ",admin");
}

// --- the pin and uploads ----------------------------------------------------------------------

TEST_F(CodeRefsSettingsTest, APinnedRepositoryKeepsItsSettingsWhenAScanIsUploaded) {
  const Uuid id = repository();
  const auto upload = [&] {
    const json document = {{"repository",
                            {{"name", "github.com/acme/shop"},
                             {"defaultBranch", "ci-main"},
                             {"browseUrlTemplate", "https://ci.example/{path}"}}},
                           {"branch", "feature"},
                           {"commitSha", "c0ffee"},
                           {"scannerVersion", "1.0"},
                           {"references", json::array()}};
    const auto reply =
        app_->request("POST", fmt::format("/api/v1/teams/{}/code-refs/uploads", team_.to_string()),
                      *admin_, document);
    EXPECT_EQ(reply.status, 201u) << reply.body;
    EXPECT_EQ(reply.json()["repositoryId"], id.to_string());
  };

  ASSERT_EQ(patch(id, json{{"defaultBranch", "develop"}}).status, 200u);
  upload();
  EXPECT_EQ(stored(id), settings("develop", kStoredTemplate, true));

  // Unpinned again, the next upload brings its own settings.
  ASSERT_EQ(patch(id, json{{"pinned", false}}).status, 200u);
  upload();
  EXPECT_EQ(stored(id), settings("ci-main", "https://ci.example/{path}", false));
}

// --- two changes at once -------------------------------------------------------------------

TEST_F(CodeRefsSettingsTest, TheSecondOfTwoConcurrentChangesStartsFromTheFirstOnesResult) {
  const Uuid id = repository();
  // Both changes queue behind a lock held here, so neither can read the row before the other
  // could have changed it.
  auto holder = app_->pool()->begin();
  ASSERT_TRUE(holder.has_value());
  ASSERT_TRUE(
      holder->exec("SELECT 1 FROM code_ref_repositories WHERE id = $1 FOR UPDATE", id).has_value());
  const auto send = [&](json body) {
    return std::async(std::launch::async, [this, id, body = std::move(body)] {
      return patch_raw(path(team_, id), body.dump());
    });
  };
  auto first = send(json{{"defaultBranch", "develop"}});
  auto second = send(json{{"browseUrlTemplate", nullptr}, {"pinned", false}});
  const auto waiting = [&] {
    return app_
        ->scalar(
            "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND "
            "wait_event_type = 'Lock' AND query LIKE '%code_ref_repositories%FOR UPDATE%'")
        .value_or("0");
  };
  EXPECT_TRUE(eventually([&] { return waiting() == "2"; })) << waiting();
  ASSERT_TRUE(holder->commit().has_value());
  EXPECT_EQ(first.get().status, 200u);
  EXPECT_EQ(second.get().status, 200u);

  // Whichever ran first, the other saw its result; together they leave both changes. Both
  // transactions began before either could lock, so their records' times tell nothing: the
  // first is the one that started from the stored settings.
  auto written = records(id);
  ASSERT_EQ(written.size(), 2u);
  if (written[1]["before"] == settings("main", kStoredTemplate, false)) {
    std::swap(written[0], written[1]);
  }
  EXPECT_EQ(written[0]["before"], settings("main", kStoredTemplate, false));
  EXPECT_EQ(written[1]["before"], written[0]["after"]);
  EXPECT_EQ(stored(id), written[1]["after"]);
  EXPECT_EQ(stored(id)["defaultBranch"], "develop");
  EXPECT_EQ(stored(id)["browseUrlTemplate"], nullptr);
}

}  // namespace
}  // namespace quorvel::testing::code_refs_settings_test
