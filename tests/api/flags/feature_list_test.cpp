// The flag lists over HTTP: a team's flags page by page with every filter (texts matched
// literally, tags in any letter case), the query refused whole when any value cannot be read
// (before the team or the caller are looked at), the code-reference counts of the page; and the
// cross-team overviews of flags under a kill switch or waiting for approval, each flag once with
// all its stages, to administrators across teams and to members for their own team only.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::feature_list_test {
namespace {

using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::quoted;

// Exercises the team flag list over HTTP against rows written straight into the database, which
// lets tests create states such as past expiry or foreign repositories directly. One app serves
// the whole suite, while SetUp gives each test its own team and plain member, so lists scoped to a
// team see just that test's flags. Tests seed with the add_ helpers, query through list or keys,
// and compare keys in answer order. The overview fixture further down derives from this one and
// reuses its helpers and static pointers.
class FeatureListTest : public ::testing::Test {
 protected:
  // The app is built once per suite because the tests can share it; the admin token comes from it
  // and so has to follow. The derived fixture inherits this, and builds a new app for its own
  // suite after this one is torn down.
  static void SetUpTestSuite() {
    app_ = new TestApp();
    admin_ = new std::string(app_->admin_token());
  }
  static void TearDownTestSuite() {
    delete admin_;
    delete app_;
  }

  // A fresh team per test, with a member who is no administrator.
  void SetUp() override {
    // The database outlives a single test, so the counter keeps team and user names distinct:
    // list-team-1 with list-member-1, then list-team-2 with list-member-2.
    static int teams = 0;
    ++teams;
    team_ = team_member_fixture::add_team(*app_, fmt::format("list-team-{}", teams));
    member_ = team_member_fixture::member_token(*app_, fmt::format("list-member-{}", teams), team_,
                                                false);
  }

  // The extra columns and values are pasted into the SQL as they are, so they must match in number
  // and order and the caller writes the SQL quotes, as in "lifecycle_stage" with "'archived'".
  // Columns left out keep their database defaults. Without a team argument the flag goes to the
  // test's own team.
  Uuid add_flag(std::string_view key, std::string_view columns = "", std::string_view values = "",
                std::optional<Uuid> team = std::nullopt) {
    const Uuid flag = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO features (id, key, feature_type, team_id{}) VALUES ({}, '{}', 'Simple', {}{})",
        columns.empty() ? "" : ", " + std::string(columns), quoted(flag), key,
        quoted(team.value_or(team_)), values.empty() ? "" : ", " + std::string(values)));
    return flag;
  }

  Uuid add_environment(std::string_view name) {
    const Uuid id = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}', TRUE, {})",
        quoted(id), name, quoted(team_)));
    return id;
  }

  // The order also names the position, so order 1 gives 'p1'.
  Uuid add_stage(const Uuid& flag, const Uuid& environment, int order, std::string_view status) {
    const Uuid id = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status) VALUES ({}, {}, {}, {}, 'p{}', '{}')",
        quoted(id), quoted(flag), quoted(environment), order, order, status));
    return id;
  }

  // The query goes into the URL unchanged, so callers percent-encode it themselves; "%25" stands
  // for a literal percent sign.
  HttpReply list(std::string_view query, const std::string& token) {
    return app_->request(
        "GET",
        fmt::format("/api/v1/teams/{}/features{}{}", team_.to_string(), query.empty() ? "" : "?",
                    query),
        token);
  }

  // The keys of the page, in answer order.
  std::vector<std::string> keys(std::string_view query) {
    // EXPECT rather than ASSERT, since a fatal assertion cannot be used in a function that returns
    // a value. The query is put in the message because the table-driven tests call this once per
    // case.
    const auto reply = list(query, member_);
    EXPECT_EQ(reply.status, 200u) << query << ": " << reply.body;
    std::vector<std::string> out;
    const auto body = reply.json();
    for (const auto& item : body["items"]) out.push_back(item["key"]);
    return out;
  }

  static TestApp* app_;
  static std::string* admin_;
  Uuid team_;
  std::string member_;
};

TestApp* FeatureListTest::app_ = nullptr;
std::string* FeatureListTest::admin_ = nullptr;

using Keys = std::vector<std::string>;

TEST_F(FeatureListTest, PagesInKeyOrderWithNormalisedPagingAndTheFullTotal) {
  // Inserted out of alphabetical order, so that the order of the answer cannot come from
  // insertion.
  for (const auto* key : {"delta", "alpha", "charlie", "bravo"}) add_flag(key);
  // Left out by default: the totals below are 4 although the team has five flags.
  add_flag("archived-one", "lifecycle_stage", "'archived'");

  const auto all = list("", member_);
  ASSERT_EQ(all.status, 200u) << all.body;
  const auto body = all.json();
  EXPECT_EQ(body["meta"], (json{{"offset", 0}, {"limit", 50}, {"total", 4}}));
  ASSERT_EQ(body["items"].size(), 4u);
  // The flag answer with the count written last: null while the team scans no repository.
  const auto first = nlohmann::ordered_json::parse(all.body)["items"][0];
  EXPECT_EQ(first["key"], "alpha");
  EXPECT_EQ(first["teamId"], team_.to_string());
  // Field order can be checked only because the body was parsed as ordered_json; plain json sorts
  // its keys.
  EXPECT_EQ(first.begin().key(), "id");
  EXPECT_EQ(std::prev(first.end()).key(), "codeRefCount");
  EXPECT_TRUE(first["codeRefCount"].is_null());
  EXPECT_FALSE(first.contains("stages"));

  struct Case {
    std::string query;
    Keys keys;
    json meta;
  };
  // A limit is brought into 1 to 200 and a negative offset becomes 0. With alpha, bravo, charlie,
  // delta, "limit=-7&offset=2" therefore gives one flag, charlie, and the meta reports the values
  // used, not those sent. The plus signs are written %2B because a bare "+" in a query string is
  // read as a space.
  const std::vector<Case> cases = {
      {"limit=0", {"alpha"}, {{"offset", 0}, {"limit", 1}, {"total", 4}}},
      {"limit=-7&offset=2", {"charlie"}, {{"offset", 2}, {"limit", 1}, {"total", 4}}},
      {"limit=1000&offset=-3", {"alpha", "bravo", "charlie", "delta"},
       {{"offset", 0}, {"limit", 200}, {"total", 4}}},
      {"limit=2&offset=1", {"bravo", "charlie"}, {{"offset", 1}, {"limit", 2}, {"total", 4}}},
      {"limit=%2B2&offset=%2B1", {"bravo", "charlie"},
       {{"offset", 1}, {"limit", 2}, {"total", 4}}},
      // Past the end: nothing on the page, still every match counted.
      {"offset=9223372036854775807", {}, {{"offset", 9223372036854775807LL}, {"limit", 50},
                                          {"total", 4}}},
  };
  for (const auto& c : cases) {
    const auto reply = list(c.query, member_);
    ASSERT_EQ(reply.status, 200u) << c.query << ": " << reply.body;
    Keys got;
    const auto body = reply.json();
    for (const auto& item : body["items"]) got.push_back(item["key"]);
    EXPECT_EQ(got, c.keys) << c.query;
    // The meta is compared whole, so the total must stay 4 whatever the page holds.
    EXPECT_EQ(reply.json()["meta"], c.meta) << c.query;
  }
}

TEST_F(FeatureListTest, FiltersSelectTheirFlags) {
  // The pair a_b and axb tells literal matching from wildcards: as an SQL LIKE pattern, "a_b"
  // would match both. The owner 'Team 100%' does the same for the percent sign.
  add_flag("a_b", "owner, tags, flag_kind", "'Team 100%', ARRAY['Beta', 'web'], 'ops'");
  add_flag("axb", "owner, tags, flag_kind", "'team x', ARRAY['mobile'], 'release'");
  const Uuid contextual = add_flag("ctx", "tags", "ARRAY['other']");
  // add_flag writes 'Simple' for every flag, so the other type is set afterwards.
  app_->execute("UPDATE features SET feature_type = 'Contextual' WHERE id = " + quoted(contextual));
  // Carries the tag BETA but is archived, so it shows whether a tag search lets archived flags in.
  add_flag("old", "lifecycle_stage, tags", "'archived', ARRAY['BETA']");
  // Already past its expiry date, which makes it the one match for both expired and stale.
  add_flag("soon", "expires_at", "NOW() - INTERVAL '1 day'");
  const Uuid linked = add_flag("linked");
  app_->execute(fmt::format(
      "INSERT INTO feature_external_links (feature_id, system, external_key) VALUES ({}, 'jira', "
      "'PROJ-12')",
      quoted(linked)));
  // The row runs from dependent to linked. The filter has_dependencies finds the first,
  // blocked_by_dependencies the second, the flag that others depend on, and independent those on
  // neither end.
  const Uuid dependent = add_flag("dependent");
  app_->execute(fmt::format(
      "INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ({}, {})",
      quoted(dependent), quoted(linked)));
  // An approval request refers to a policy, so the policy is written first. In these format
  // strings '{{}}' comes out as '{}'.
  const Uuid policy = Uuid::v4();
  app_->execute(fmt::format(
      "INSERT INTO approval_policies (id, team_id, name, applies_to, approver_role_ids) VALUES "
      "({}, {}, 'p', 'all', '{{}}')",
      quoted(policy), quoted(team_)));
  // Any user will do as the requester, so the insert selects one from the users table instead of
  // looking up an id.
  app_->execute(fmt::format(
      "INSERT INTO approval_requests (policy_id, feature_id, change_type, change_payload, "
      "requested_by, status) SELECT {}, {}, 'stage', '{{}}', id, 'pending' FROM users LIMIT 1",
      quoted(policy), quoted(contextual)));

  // The whole list in key order without the archived flag: what a filter that is empty or has no
  // effect must return.
  const Keys everyone = {"a_b", "axb", "ctx", "dependent", "linked", "soon"};
  struct Case {
    std::string query;
    Keys keys;
  };
  // Empty name, a tag of nothing but commas, codeRefs=false and an unknown dependencyStatus leave
  // the list unfiltered. Asking for lifecycleStage=ARCHIVED finds archived flags even with
  // includeArchived=false. Several tags match when one of them does, while different filters must
  // all match: in the last case both a_b and axb pass the tags, and only axb is also of kind
  // release with an "x" in its owner.
  const std::vector<Case> cases = {
      // Texts match literally, ignoring case: "_" and "%" are no wildcards.
      {"name=a_b", {"a_b"}},
      {"name=A_B", {"a_b"}},
      {"name=", everyone},
      {"name=%25", {}},
      {"owner=100%25", {"a_b"}},
      {"owner=TEAM", {"a_b", "axb"}},
      // Tags: pieces trimmed and compared without regard to case on either side.
      {"tag=beta", {"a_b"}},
      {"tag=beta,,%20Mobile%20", {"a_b", "axb"}},
      {"tag=BETA&includeArchived=true", {"a_b", "old"}},
      {"tag=,,", everyone},
      {"featureType=CONTEXTUAL", {"ctx"}},
      {"lifecycleStage=ARCHIVED", {"old"}},
      {"lifecycleStage=ARCHIVED&includeArchived=false", {"old"}},
      {"includeArchived=true", {"a_b", "axb", "ctx", "dependent", "linked", "old", "soon"}},
      {"expired=true", {"soon"}},
      {"stale=true", {"soon"}},
      {"dependencyStatus=has_dependencies", {"dependent"}},
      {"dependencyStatus=blocked_by_dependencies", {"linked"}},
      {"dependencyStatus=independent", {"a_b", "axb", "ctx", "soon"}},
      {"dependencyStatus=whatever", everyone},
      {"approvalStatus=PENDING", {"ctx"}},
      {"approvalStatus=auto-approved", {}},
      {"flagKind=%20ops%20", {"a_b"}},
      {"flagKind=unclassified", {"ctx", "dependent", "linked", "soon"}},
      {"externalKey=%20proj-12%20", {"linked"}},
      {"codeRefs=false", everyone},
      {"codeRefs=true", {}},
      {"tag=beta,mobile&flagKind=release&owner=x", {"axb"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keys(c.query), c.keys) << c.query;
}

TEST_F(FeatureListTest, UndecodableQueriesAndBadFiltersAreRefusedBeforeAccess) {
  add_flag("alpha");
  // Belongs to another team and would get a 403 for a readable query, so a 400 for this caller
  // proves that the query is examined first.
  const std::string outsider = team_member_fixture::member_token(
      *app_, "list-outsider", team_member_fixture::add_team(*app_, "list-elsewhere"), false);

  // Numbers must be whole, non-empty and within range, booleans exactly "true" or "false", enum
  // values in upper case, and a parameter may appear only once. "%2B-1" decodes to "+-1", which
  // has two signs.
  const std::vector<std::string> undecodable = {
      "limit=",           "offset=abc",           "limit=99999999999999999999",
      "stale=",           "stale=yes",            "featureType=",
      "featureType=simple", "includeArchived=TRUE", "lifecycleStage=archived",
      "tag=a&tag=b",      "codeRefs=1",           "expired=False",
      "limit=%2B",        "offset=%2B-1",         "limit=1.5",
  };
  for (const auto& query : undecodable) {
    for (const std::string& token : {member_, outsider}) {
      const auto reply = list(query, token);
      EXPECT_EQ(reply.status, 400u) << query << ": " << reply.body;
      EXPECT_EQ(reply.json()["error"], "invalid_input") << query;
    }
  }

  // Kept as a plain string with a placeholder, so fmt::runtime is needed where it is filled in:
  // fmt otherwise wants format strings known at compile time.
  const std::string flag_kind =
      "Invalid flagKind '{}': expected release, experiment, ops, permission, config, or "
      "unclassified";
  const std::string external_key = "externalKey must be a Jira issue key such as PROJ-123";
  struct Case {
    std::string query;
    std::string message;
  };
  // The kind is trimmed before it is checked and quoted, so "%20nope%20" is reported as 'nope',
  // but its case counts: "Ops" is refused although " ops " is accepted. An empty externalKey is an
  // error, unlike an empty name, which filters nothing.
  const std::vector<Case> cases = {
      {"flagKind=Ops", fmt::format(fmt::runtime(flag_kind), "Ops")},
      {"flagKind=%20nope%20", fmt::format(fmt::runtime(flag_kind), "nope")},
      {"externalKey=PROJ-012", external_key},
      {"externalKey=P-1", external_key},
      {"externalKey=", external_key},
      {"featureType=simple",
       "Failed to deserialize query string: featureType: unknown variant `simple`, expected "
       "one of `SIMPLE`, `CONTEXTUAL`"},
      {"lifecycleStage=archived",
       "Failed to deserialize query string: lifecycleStage: unknown variant `archived`, "
       "expected one of `DRAFT`, `ACTIVE`, `DEPRECATED`, `ARCHIVED`"},
  };
  for (const auto& c : cases) {
    expect_error(list(c.query, outsider), 400, "invalid_input", c.message);
  }
  // With a readable query the malformed team id is reported, still ahead of the caller's missing
  // membership.
  expect_error(app_->request("GET", "/api/v1/teams/not-a-team/features?limit=5", outsider), 400,
               "invalid_input", "invalid team_id");
  // A query that cannot be read is refused before the team id is.
  EXPECT_NE(app_->request("GET", "/api/v1/teams/not-a-team/features?limit=x", outsider)
                .json()["message"],
            "invalid team_id");
}

TEST_F(FeatureListTest, OnlyMembersAndAdministratorsReadTheTeamsFlags) {
  add_flag("alpha");
  // A Team Admin, but of another team: the role gives no access outside the team it belongs to.
  const std::string outsider = team_member_fixture::member_token(
      *app_, "list-stranger", team_member_fixture::add_team(*app_, "list-other"), true);

  expect_error(list("", outsider), 403, "forbidden", "team_membership_required");
  EXPECT_EQ(list("", outsider).json()["code"], "policy_denied");
  // Also for a team that does not exist, and one without flags.
  expect_error(app_->request("GET", fmt::format("/api/v1/teams/{}/features", Uuid::v4()), outsider),
               403, "forbidden", "team_membership_required");
  EXPECT_EQ(list("", "").status, 401u);

  // The administrator was never added to this team, and still reads its list.
  const auto admin = list("", *admin_);
  ASSERT_EQ(admin.status, 200u) << admin.body;
  EXPECT_EQ(admin.json()["meta"]["total"], 1);
}

TEST_F(FeatureListTest, CodeReferenceCountsOfThePage) {
  const Uuid referenced = add_flag("referenced");
  const Uuid elsewhere = add_flag("elsewhere");
  add_flag("unreferenced");
  // The team has no repository yet, so the count is null rather than 0.
  EXPECT_TRUE(list("", member_).json()["items"][0]["codeRefCount"].is_null());

  const Uuid repository = Uuid::v4();
  // The default branch is only a name here; the branch row called 'main' is added further down,
  // and it is the matching name that makes its references count.
  app_->execute(fmt::format(
      "INSERT INTO code_ref_repositories (id, team_id, name, default_branch) VALUES ({}, {}, "
      "'app', 'main')",
      quoted(repository), quoted(team_)));
  // A team that scans but found nothing counts 0, not null.
  const auto scanned = list("", member_).json();
  for (const auto& item : scanned["items"]) EXPECT_EQ(item["codeRefCount"], 0);

  const auto add_branch = [&](std::string_view name) {
    const Uuid id = Uuid::v4();
    app_->execute(fmt::format(
        "INSERT INTO code_ref_branches (id, repository_id, name, commit_sha, scanner_version) "
        "VALUES ({}, {}, '{}', 'abc', '1')",
        quoted(id), quoted(repository), name));
    return id;
  };
  const auto add_references = [&](const Uuid& branch, const Uuid& flag, int count) {
    app_->execute(fmt::format(
        "INSERT INTO code_references (branch_id, feature_id, feature_key, path, line, kind) "
        "SELECT {}, {}, 'k', 'a.ts', n, 'literal' FROM generate_series(1, {}) n",
        quoted(branch), quoted(flag), count));
  };
  const Uuid main = add_branch("main");
  add_references(main, referenced, 3);
  // Only default branches count.
  add_references(add_branch("topic"), elsewhere, 2);
  // Only the team's own repositories count.
  const Uuid foreign_repository = Uuid::v4();
  // This branch is also called 'main' and is the default of its repository, so the owning team is
  // the only thing that keeps its references out.
  const Uuid foreign_branch = Uuid::v4();
  app_->execute(fmt::format(
      "INSERT INTO code_ref_repositories (id, team_id, name, default_branch) VALUES ({}, {}, "
      "'fork', 'main')",
      quoted(foreign_repository),
      quoted(team_member_fixture::add_team(*app_, "list-foreign-scanner"))));
  app_->execute(fmt::format(
      "INSERT INTO code_ref_branches (id, repository_id, name, commit_sha, scanner_version) "
      "VALUES ({}, {}, 'main', 'abc', '1')",
      quoted(foreign_branch), quoted(foreign_repository)));
  // These point at the same flag that has three references in the team's own repository; if they
  // were counted, the result would be 8 instead of 3.
  add_references(foreign_branch, referenced, 5);

  const auto body = list("", member_).json();
  // Keyed by flag, so this comparison does not depend on the order of the list.
  std::map<std::string, json> counts;
  for (const auto& item : body["items"]) counts[item["key"]] = item["codeRefCount"];
  EXPECT_EQ(counts, (std::map<std::string, json>{
                        {"elsewhere", 0}, {"referenced", 3}, {"unreferenced", 0}}));
  // The flag elsewhere has two references on the topic branch, yet it is left out: the filter
  // follows the same counts as the answer.
  EXPECT_EQ(keys("codeRefs=true"), Keys{"referenced"});
  // The counts follow the page.
  EXPECT_EQ(list("offset=1&limit=1", member_).json()["items"][0]["codeRefCount"], 3);
}

// --- Cross-team overviews -------------------------------------------------------------------

class FeatureOverviewTest : public FeatureListTest {
 protected:
  // The team is an ordinary query parameter here, not part of the path as in list, so leaving it
  // out is possible and is tested below.
  HttpReply overview(std::string_view which, std::string_view query, const std::string& token) {
    return app_->request(
        "GET",
        fmt::format("/api/v1/features/{}{}{}", which, query.empty() ? "" : "?", query), token);
  }

  // The ids listed, in answer order.
  static std::vector<std::string> ids(const HttpReply& reply) {
    std::vector<std::string> out;
    const auto body = reply.json();
    for (const auto& item : body["items"]) out.push_back(item["id"]);
    return out;
  }
};

TEST_F(FeatureOverviewTest, PendingApprovalsListEachFlagOnceWithAllItsStages) {
  const Uuid dev = add_environment("ov-dev");
  const Uuid prod = add_environment("ov-prod");
  // Archived on purpose: unlike the team's list, this overview still shows it. Its stages are
  // inserted in reverse, so the order checked below has to come from order_index.
  const Uuid waiting = add_flag("waiting", "lifecycle_stage", "'archived'");
  add_stage(waiting, prod, 1, "ROLLBACK_REQUESTED");
  add_stage(waiting, dev, 0, "DEPLOYMENT_REQUESTED");
  // Its only stage is DEPLOYED, with no request open, so the flag must not appear.
  const Uuid quiet = add_flag("quiet");
  add_stage(quiet, dev, 0, "DEPLOYED");

  const auto reply = overview("pending-approvals", "teamId=" + team_.to_string(), member_);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto body = reply.json();
  // The total counts flags, not stages: one flag with two waiting stages gives 1.
  EXPECT_EQ(body["meta"], (json{{"offset", 0}, {"limit", 50}, {"total", 1}}));
  ASSERT_EQ(body["items"].size(), 1u);
  const auto& item = body["items"][0];
  EXPECT_EQ(item["id"], waiting.to_string());
  EXPECT_FALSE(item.contains("codeRefCount"));
  ASSERT_EQ(item["stages"].size(), 2u);
  EXPECT_EQ(item["stages"][0]["status"], "DEPLOYMENT_REQUESTED");
  EXPECT_EQ(item["stages"][0]["environment"]["name"], "ov-dev");
  EXPECT_EQ(item["stages"][0]["environment"]["id"], dev.to_string());
  EXPECT_EQ(item["stages"][1]["status"], "ROLLBACK_REQUESTED");
  EXPECT_EQ(item["stages"][1]["environment"]["name"], "ov-prod");
}

TEST_F(FeatureOverviewTest, KillSwitchesInIdOrderPagedAndScopedToTheCallersTeams) {
  std::vector<std::string> mine;
  // A kill_switch_enabled of false is what puts a flag in this overview; being archived does not
  // take it out.
  for (const auto* key : {"k1", "k2", "k3"}) {
    mine.push_back(add_flag(key, "kill_switch_enabled, lifecycle_stage", "false, 'archived'")
                       .to_string());
  }
  // Keeps the column's default and must be missing from the list.
  add_flag("served");
  // The ids are random, so the expected order is known only after sorting. Sorting their text
  // agrees with sorting the ids, because all have the same length and layout.
  std::sort(mine.begin(), mine.end());
  const Uuid other_team = team_member_fixture::add_team(*app_, "ov-other");
  const Uuid theirs = add_flag("theirs", "kill_switch_enabled", "false", other_team);
  const std::string team_query = "teamId=" + team_.to_string();

  const auto all = overview("active-kill-switches", team_query, member_);
  ASSERT_EQ(all.status, 200u) << all.body;
  EXPECT_EQ(ids(all), mine);
  // A flag without stages is listed with an empty array, not with the field missing.
  EXPECT_EQ(all.json()["items"][0]["stages"], json::array());
  const auto second = overview("active-kill-switches", team_query + "&limit=0&offset=1", member_);
  // The limit of 0 is raised to 1, so with offset 1 the page is exactly the second id.
  EXPECT_EQ(ids(second), std::vector<std::string>{mine[1]});
  EXPECT_EQ(second.json()["meta"], (json{{"offset", 1}, {"limit", 1}, {"total", 3}}));
  EXPECT_EQ(overview("active-kill-switches", team_query + "&limit=500", member_)
                .json()["meta"]["limit"],
            200);

  // An administrator sees every team without naming one; a member must name their own team.
  const auto everywhere = overview("active-kill-switches", "limit=200", *admin_);
  ASSERT_EQ(everywhere.status, 200u) << everywhere.body;
  const auto listed = ids(everywhere);
  EXPECT_TRUE(std::ranges::is_sorted(listed));
  EXPECT_NE(std::ranges::find(listed, theirs.to_string()), listed.end());
  for (const auto& id : mine) EXPECT_NE(std::ranges::find(listed, id), listed.end());

  for (const auto* which : {"active-kill-switches", "pending-approvals"}) {
    // A member who names no team is refused, rather than given the flags of their own team.
    expect_error(overview(which, "", member_), 403, "forbidden", "team_scope_not_resolved");
    expect_error(overview(which, "teamId=" + other_team.to_string(), member_), 403, "forbidden",
                 "team_membership_required");
    // A malformed team is answered before access is looked at; a bad page value before that.
    expect_error(overview(which, "teamId=nope", member_), 400, "invalid_input",
                 "invalid team_id");
    EXPECT_EQ(overview(which, "teamId=nope&limit=x", member_).status, 400u);
    // Both values are bad here; the message must not be about the team, since the page value is
    // reported first.
    EXPECT_NE(overview(which, "teamId=nope&limit=x", member_).json()["message"],
              "invalid team_id");
    EXPECT_EQ(overview(which, "", "").status, 401u);
  }
}

}  // namespace
}  // namespace quorvel::testing::feature_list_test
