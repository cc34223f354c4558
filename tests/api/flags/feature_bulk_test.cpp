// Bulk actions over the flags of one team: a result per requested id in request order, one
// failing flag leaving the others applied, the records and versions each change leaves, the
// lifecycle stamps, the archive guard, the export, and the refusals that write nothing.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api/targeting_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "logic/delivery/channels.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::feature_bulk_test {
namespace {

using nlohmann::json;
using team_member_fixture::quoted;

// Drives the bulk-action endpoint of one team and checks each outcome from outside: the HTTP
// reply, the rows left in the database, and the updates published on the feature channel. Tests
// seed flags by direct SQL, post through `bulk`, then read back with the small SQL helpers.
// Seeding goes round the API and leaves no bulk records or versions, so the counts start at zero.
// The seeded `checkout` flag is the usual target, and further flags are added beside it where a
// test needs neighbours.
class FeatureBulkTest : public ::testing::Test {
 protected:
  // `app_` is declared before `admin_`, so the application already runs when the token is fetched.
  // Members are initialised in declaration order, not in the order written here.
  FeatureBulkTest() : admin_(app_.admin_token()) {}

  // A flag of `team` written straight into the table.
  Uuid add_flag(const Uuid& team, std::string_view key, std::string_view lifecycle = "active",
                std::string_view extra_columns = "", std::string_view extra_values = "") {
    const Uuid id = Uuid::v4();
    // The two extra arguments are pasted in as raw SQL. Each must begin with a comma, and both
    // must list the same number of entries, as in ", owner" with ", 'Search'". Key and lifecycle
    // are put between quotes without escaping, so neither may contain a quote.
    app_.execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage{}) "
                    "VALUES ({}, '{}', 'Simple', {}, '{}'{})",
                    extra_columns, quoted(id), key, quoted(team), lifecycle, extra_values));
    return id;
  }

  // Without a token the admin calls, and without a team the fixture's team is addressed. The team
  // is plain text rather than a Uuid so that a malformed id can be sent too.
  HttpReply bulk(const json& body, std::optional<std::string> token = std::nullopt,
                 std::optional<std::string> team = std::nullopt) {
    return app_.request(
        "POST", "/api/v1/teams/" + team.value_or(team_.to_string()) + "/features/bulk-actions",
        token.value_or(admin_), body);
  }

  static json ids(std::initializer_list<Uuid> list) {
    // Starting from an explicit array keeps an empty list as `[]`; a default json value would stay
    // null. Order and repeats are preserved, which the ordering test relies on.
    json out = json::array();
    for (const auto& id : list) out.push_back(id.to_string());
    return out;
  }

  // An empty scalar turns into the text `<null>`, so a cleared column can be compared like any
  // other string. Passed on to `count`, that text would make `std::stol` throw.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }
  // The expression goes into the SELECT as it stands, so it can be a column name or a whole SQL
  // expression such as `array_to_string(tags, ',')`.
  std::string column(const Uuid& flag, std::string_view expression) {
    return value(fmt::format("SELECT {} FROM features WHERE id = {}", expression, quoted(flag)));
  }
  long count(const std::string& sql) { return std::stol(value(sql)); }
  long bulk_activities(const Uuid& flag) {
    return count(
        fmt::format("SELECT COUNT(*) FROM activity_log WHERE activity_type = "
                    "'feature_bulk_updated' AND entity_id = '{}'",
                    flag.to_string()));
  }
  long versions(const Uuid& flag) {
    return count(
        fmt::format("SELECT COUNT(*) FROM feature_versions WHERE feature_id = {}", quoted(flag)));
  }
  // Counts across all flags and teams, so zero rules out a record or version for any flag, not
  // just the one under test. It does not look at the features table, which is why its callers also
  // check a column there.
  long all_writes() {
    return count(
        "SELECT (SELECT COUNT(*) FROM activity_log WHERE activity_type = 'feature_bulk_updated') "
        "+ (SELECT COUNT(*) FROM feature_versions)");
  }

  // Must stay the first member: the token, the receiver and the seeded flag are all made from it,
  // and members are destroyed in reverse order, so it also outlives them.
  TestApp app_;
  std::string admin_;
  // Subscribed while the fixture is built, before a test body can send a request. The flag below
  // is seeded after this point without publishing anything, as the empty result in the export test
  // confirms.
  logic::FeatureUpdates::Receiver updates_ = app_.state().channels.feature_updates.subscribe();
  targeting_fixture::TargetedFlag existing_ = targeting_fixture::add_targeted_flag(app_);
  // This and the next member are references into `existing_`, so they must be declared after it.
  const Uuid& team_ = existing_.team;
  const Uuid& checkout_ = existing_.feature;
};

TEST_F(FeatureBulkTest, AnswersEveryIdInOrderAndRecordsEachChange) {
  const Uuid other_team = team_member_fixture::add_team(app_, "Other");
  // This flag does exist, but in another team. The reply must treat it just like the unknown id,
  // giving no key and the same message.
  const Uuid foreign = add_flag(other_team, "foreign");
  const Uuid search = add_flag(team_, "search");
  const Uuid unknown = Uuid::v4();

  // The same flag twice, an unknown id and another team's flag between them.
  json request = {{"featureIds", ids({checkout_, unknown, foreign, search, checkout_})},
                  {"action", "update_owner"},
                  {"owner", "  Platform Team  "}};
  // Index 3 is `search`. It is sent in braces, yet the result below is expected to carry the plain
  // form of the id.
  request["featureIds"][3] = "{" + search.to_string() + "}";  // any UUID text form
  const auto reply = bulk(request);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto answer = reply.json();
  EXPECT_FALSE(answer.contains("exportRows"));
  // Arrays compare element by element, so this also proves the order of the results. Placeholder
  // {0} appears twice because the repeated flag gets a result of its own each time. Doubled braces
  // are literal braces to fmt.
  const json expected = json::parse(fmt::format(
      R"([
      {{"featureId": "{0}", "featureKey": "checkout", "status": "success", "message": "Action applied", "warnings": []}},
      {{"featureId": "{1}", "featureKey": null, "status": "failed", "message": "Feature not found in team", "warnings": []}},
      {{"featureId": "{2}", "featureKey": null, "status": "failed", "message": "Feature not found in team", "warnings": []}},
      {{"featureId": "{3}", "featureKey": "search", "status": "success", "message": "Action applied", "warnings": []}},
      {{"featureId": "{0}", "featureKey": "checkout", "status": "success", "message": "Action applied", "warnings": []}}
    ])",
      checkout_.to_string(), unknown.to_string(), foreign.to_string(), search.to_string()));
  EXPECT_EQ(answer["results"], expected);
  // Member order of one result as documented.
  EXPECT_TRUE(reply.body.find(R"({"featureId":")") != std::string::npos) << reply.body;

  // The owner was sent with two spaces on either side and is stored trimmed.
  EXPECT_EQ(column(checkout_, "owner"), "Platform Team");
  EXPECT_EQ(column(search, "owner"), "Platform Team");
  EXPECT_EQ(column(foreign, "owner"), "<null>");

  // One record and one version per change: the repeated flag has two of each.
  EXPECT_EQ(bulk_activities(checkout_), 2);
  EXPECT_EQ(bulk_activities(search), 1);
  EXPECT_EQ(bulk_activities(foreign), 0);
  // In SQL, joining text with a null gives null, so a single missing field would turn the whole
  // line into `<null>` and fail the comparison. The recorded action reads `UpdateOwner`, not the
  // `update_owner` of the request.
  EXPECT_EQ(value(fmt::format(
                "SELECT description || '|' || actor_name || '|' || (metadata->>'action') || '|' || "
                "(metadata->>'feature_key') || '|' || (metadata->>'team_id') || '|' || "
                "(metadata->>'feature_id') FROM activity_log WHERE activity_type = "
                "'feature_bulk_updated' AND entity_id = '{}'",
                search.to_string())),
            fmt::format("Bulk updated feature 'search'|admin|UpdateOwner|search|{}|{}",
                        team_.to_string(), search.to_string()));
  // The second pass sets an owner that is already there, so version 2 exists with an empty change
  // summary. COALESCE is needed for that row: without it the joined text would be null, and
  // `string_agg` would skip version 2 silently.
  EXPECT_EQ(value(fmt::format(
                "SELECT string_agg(version_number || ':' || source || ':' || actor_name || ':' || "
                "(SELECT COALESCE(string_agg(e->>'path', ','), '') "
                "FROM jsonb_array_elements(change_summary) e), ' ' ORDER BY version_number) "
                "FROM feature_versions WHERE feature_id = {}",
                quoted(checkout_))),
            "1:update:admin:feature.owner 2:update:admin:");
  EXPECT_EQ(versions(search), 1);
  EXPECT_EQ(versions(foreign), 0);

  // Announced once per changed flag, after the commit.
  EXPECT_EQ(targeting_fixture::published_features(updates_),
            (std::multiset<std::string>{checkout_.to_string(), search.to_string()}));
}

TEST_F(FeatureBulkTest, NormalisesTagsAndClearsWhatIsLeftOut) {
  auto tags = [&] { return column(checkout_, "array_to_string(tags, ',')"); };
  // " Beta " is trimmed and lowercased to "beta", the second "beta" is then a duplicate, the empty
  // text is dropped, and "Alpha" becomes "alpha". The result comes out sorted, since "Beta" was
  // sent first.
  ASSERT_EQ(bulk({{"featureIds", ids({checkout_})},
                  {"action", "update_tags"},
                  {"tags", {" Beta ", "beta", "", "Alpha"}}})
                .status,
            200u);
  EXPECT_EQ(tags(), "alpha,beta");
  ASSERT_EQ(
      bulk({{"featureIds", ids({checkout_})}, {"action", "update_tags"}, {"tags", nullptr}}).status,
      200u);
  // Shows that the column holds an empty array. A null column would make `array_to_string` return
  // null, which `column` would report as `<null>`.
  EXPECT_EQ(tags(), "");

  // Set by SQL so that there is an owner to clear without adding a version to the count below.
  app_.execute(
      fmt::format("UPDATE features SET owner = 'someone' WHERE id = {}", quoted(checkout_)));
  ASSERT_EQ(
      bulk({{"featureIds", ids({checkout_})}, {"action", "update_owner"}, {"owner", "   "}}).status,
      200u);
  // An owner of nothing but spaces is stored as null, not as an empty text.
  EXPECT_EQ(column(checkout_, "owner"), "<null>");
  // Two tag changes and one owner change, each a request of its own.
  EXPECT_EQ(versions(checkout_), 3);
}

// The stamps follow the flag's lifecycle: set on entering deprecated or archived, kept while
// the flag stays there, cleared once it leaves.
TEST_F(FeatureBulkTest, LifecycleMovesKeepOrClearTheirStamps) {
  // Far older than the one-minute window used by `stamp`, so a stamp that was kept cannot be
  // mistaken for one just written.
  constexpr std::string_view kEarlier = "2020-01-02 03:04:05+00";
  // The fields up to `archived_at` describe the row before the request; the fields after `request`
  // describe what must be found afterwards.
  struct Case {
    std::string name;
    std::string from;
    std::string deprecated_at;  // SQL literal
    std::string archived_at;
    json request;  // without featureIds
    std::string lifecycle;
    std::string deprecated;  // "earlier", "now" or "null"
    std::string archived;
  };
  // The quotes belong to the value because the stamps are pasted into the INSERT unquoted, where a
  // bare NULL must also work.
  const std::string earlier = fmt::format("'{}'", kEarlier);
  // The flags made from these rows have no dependents and no stages, so the archiving ones succeed
  // without a confirmation. Moving from deprecated to archived drops the first stamp and sets the
  // second, so no case ends with both.
  const std::vector<Case> cases = {
      {"deprecate anew",
       "active",
       "NULL",
       "NULL",
       {{"action", "update_lifecycle"}, {"lifecycleStage", "DEPRECATED"}},
       "deprecated",
       "now",
       "null"},
      {"deprecated again keeps its stamp",
       "deprecated",
       earlier,
       "NULL",
       {{"action", "update_lifecycle"}, {"lifecycleStage", "DEPRECATED"}},
       "deprecated",
       "earlier",
       "null"},
      {"back to active clears the stamp",
       "deprecated",
       earlier,
       "NULL",
       {{"action", "update_lifecycle"}, {"lifecycleStage", "ACTIVE"}},
       "active",
       "null",
       "null"},
      {"no stage means active",
       "draft",
       "NULL",
       "NULL",
       {{"action", "update_lifecycle"}},
       "active",
       "null",
       "null"},
      {"deprecated to archived",
       "deprecated",
       earlier,
       "NULL",
       {{"action", "archive"}},
       "archived",
       "null",
       "now"},
      {"archived again keeps its stamp",
       "archived",
       "NULL",
       earlier,
       {{"action", "archive"}},
       "archived",
       "null",
       "earlier"},
      {"archived by lifecycle",
       "active",
       "NULL",
       "NULL",
       {{"action", "update_lifecycle"}, {"lifecycleStage", "ARCHIVED"}},
       "archived",
       "null",
       "now"},
      {"draft from archived",
       "archived",
       "NULL",
       earlier,
       {{"action", "update_lifecycle"}, {"lifecycleStage", "DRAFT"}},
       "draft",
       "null",
       "null"},
  };
  // Sorts a stamp into one of the words used by the cases. Anything else comes back as the raw
  // timestamp, so a failure prints the value actually found.
  auto stamp = [&](const Uuid& flag, std::string_view name) {
    return value(fmt::format(
        "SELECT CASE WHEN {0} IS NULL THEN 'null' WHEN {0} = TIMESTAMPTZ '{1}' THEN 'earlier' "
        "WHEN {0} > now() - interval '1 minute' THEN 'now' ELSE {0}::text END FROM features "
        "WHERE id = {2}",
        name, kEarlier, quoted(flag)));
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh flag for each case, with its own key, so the activity query further down finds the
    // single record of this request.
    const Uuid flag =
        add_flag(team_, fmt::format("flag-{}", n++), c.from, ", deprecated_at, archived_at",
                 fmt::format(", {}, {}", c.deprecated_at, c.archived_at));
    json request = c.request;
    // The ids are added to a copy here because the flag's id is not known until it has been
    // inserted.
    request["featureIds"] = ids({flag});
    const auto reply = bulk(request);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.json()["results"][0]["status"], "success") << reply.body;
    EXPECT_EQ(column(flag, "lifecycle_stage"), c.lifecycle);
    EXPECT_EQ(stamp(flag, "deprecated_at"), c.deprecated);
    EXPECT_EQ(stamp(flag, "archived_at"), c.archived);
    // The record names the action that was requested, not the stage reached: `ARCHIVED` sent
    // through `update_lifecycle` is logged as `UpdateLifecycle`.
    EXPECT_EQ(value(fmt::format("SELECT metadata->>'action' FROM activity_log WHERE "
                                "activity_type = 'feature_bulk_updated' AND entity_id = '{}'",
                                flag.to_string())),
              c.request["action"] == "archive" ? "Archive" : "UpdateLifecycle");
  }
}

TEST_F(FeatureBulkTest, ArchivingAFlagInUseNeedsConfirmation) {
  // Two live dependents and an archived one; one live stage beside stages that do not count.
  for (const auto& [key, lifecycle] : std::vector<std::pair<std::string, std::string>>{
           {"dep-a", "active"}, {"dep-b", "deprecated"}, {"dep-gone", "archived"}}) {
    const Uuid dependent = add_flag(team_, key, lifecycle);
    // The new flag is the one that depends, and `checkout` is the one depended on. Swapping the
    // two would leave `checkout` without dependents and without that warning.
    app_.execute(
        fmt::format("INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ({}, {})",
                    quoted(dependent), quoted(checkout_)));
  }
  // This is the one stage that counts as an active rollout. The stages added below, `NOT_DEPLOYED`
  // and `ROLLBACKED`, must not raise the number.
  app_.execute(fmt::format("UPDATE features_pipeline_stages SET status = 'DEPLOYED' WHERE id = {}",
                           quoted(existing_.stage)));
  const Uuid quiet = add_flag(team_, "quiet");
  for (const auto& [name, status] : std::vector<std::pair<std::string, std::string>>{
           {"Dev", "NOT_DEPLOYED"}, {"Qa", "ROLLBACKED"}}) {
    const Uuid environment = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}', TRUE, {})",
        quoted(environment), name, quoted(team_)));
    // Selecting from the features table creates one stage per matching flag, so `checkout` and
    // `quiet` get the same two. `quiet` differs in having no dependents and no deployed stage, so
    // it should need no confirmation.
    app_.execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) SELECT gen_random_uuid(), id, {}, {}, 'p', '{}', FALSE "
        "FROM features WHERE key IN ('checkout', 'quiet')",
        quoted(environment), name == "Dev" ? 1 : 2, status));
  }
  // The order matters in the comparison: dependents first, then stages. The archived `dep-gone` is
  // left out of the 2.
  const json warnings = {"2 dependent feature(s)", "1 active rollout stage(s)"};

  // Both roads to the archived stage are guarded, and leaving out the confirmation counts the same
  // as sending false.
  for (const json& request : {json{{"action", "archive"}}, json{{"action", "update_lifecycle"},
                                                                {"lifecycleStage", "ARCHIVED"},
                                                                {"archiveConfirmation", false}}}) {
    SCOPED_TRACE(request.dump());
    json body = request;
    // `quiet` stands after the refused flag to show that the refusal does not stop the rest. In
    // the second round it is already archived, and archiving it again still succeeds.
    body["featureIds"] = ids({checkout_, quiet});
    const auto reply = bulk(body);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto results = reply.json()["results"];
    EXPECT_EQ(results[0]["status"], "failed");
    EXPECT_EQ(results[0]["message"], "Confirmation required before archive");
    EXPECT_EQ(results[0]["warnings"], warnings);
    EXPECT_EQ(results[1]["status"], "success");
    EXPECT_EQ(results[1]["warnings"], json::array());
    EXPECT_EQ(column(checkout_, "lifecycle_stage"), "active");
    EXPECT_EQ(bulk_activities(checkout_), 0);
    EXPECT_EQ(versions(checkout_), 0);
  }

  const auto confirmed = bulk(
      {{"featureIds", ids({checkout_})}, {"action", "archive"}, {"archiveConfirmation", true}});
  ASSERT_EQ(confirmed.status, 200u) << confirmed.body;
  EXPECT_EQ(confirmed.json()["results"][0]["status"], "success");
  EXPECT_EQ(confirmed.json()["results"][0]["message"], "Action applied");
  // Confirming does not silence the warnings; they are returned with the success as well.
  EXPECT_EQ(confirmed.json()["results"][0]["warnings"], warnings);
  EXPECT_EQ(column(checkout_, "lifecycle_stage"), "archived");
  // Exactly one, because the two refused attempts above left no record.
  EXPECT_EQ(bulk_activities(checkout_), 1);
  EXPECT_EQ(versions(checkout_), 1);
}

TEST_F(FeatureBulkTest, ExportAnswersRowsAndWritesNothing) {
  const Uuid search =
      add_flag(team_, "search", "deprecated", ", owner, purpose, reference_url, expires_at, tags",
               ", 'Search', 'ranking', 'https://wiki/search', '2031-05-06 07:08:09.25+00', "
               "ARRAY['b','a']");
  // The unknown id sits between the two real ones, and the owner is sent to show that an export
  // does not apply it.
  const auto reply = bulk({{"featureIds", ids({search, Uuid::v4(), checkout_})},
                           {"action", "export"},
                           {"owner", "ignored"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto answer = reply.json();
  EXPECT_EQ(answer["results"][1]["message"], "Feature not found in team");
  EXPECT_EQ(answer["results"][2]["status"], "success");
  // Rows follow the request order and skip the unknown id, so there are two rows for three
  // results. The stored .25 seconds come out as `.250Z`, and the tags keep their stored order `b`,
  // `a`: reading does not sort them as `update_tags` does.
  EXPECT_EQ(answer["exportRows"], json::parse(fmt::format(
                                      R"([
      {{"id": "{}", "key": "search", "lifecycleStage": "deprecated", "owner": "Search",
        "purpose": "ranking", "referenceUrl": "https://wiki/search",
        "expiresAt": "2031-05-06T07:08:09.250Z", "tags": ["b", "a"]}},
      {{"id": "{}", "key": "checkout", "lifecycleStage": "active", "owner": null,
        "purpose": null, "referenceUrl": null, "expiresAt": null, "tags": []}}
    ])",
                                      search.to_string(), checkout_.to_string())));
  EXPECT_NE(reply.body.find(R"("results":)"), std::string::npos);
  // Checked on the raw text because parsing into `nlohmann::json` sorts the member names and loses
  // the order in which they were sent.
  EXPECT_LT(reply.body.find(R"("results":)"), reply.body.find(R"("exportRows":)"));
  EXPECT_EQ(column(search, "owner"), "Search");
  EXPECT_EQ(all_writes(), 0);
  EXPECT_TRUE(targeting_fixture::published_features(updates_).empty());

  const auto none = bulk({{"featureIds", ids({Uuid::v4()})}, {"action", "export"}});
  ASSERT_EQ(none.status, 200u) << none.body;
  // When no requested flag is found, the member is left out altogether rather than sent as an
  // empty array.
  EXPECT_FALSE(none.json().contains("exportRows"));
}

TEST_F(FeatureBulkTest, AFlagWhoseChangeFailsLeavesTheOthersApplied) {
  // The store refuses any change of this one flag's row.
  const Uuid broken = add_flag(team_, "broken");
  // The exception carries a recognisable text so that the test can look for it in the reply. Other
  // rows pass through by way of RETURN NEW.
  app_.execute(R"(
    CREATE FUNCTION refuse_broken_flag() RETURNS trigger LANGUAGE plpgsql AS $$
    BEGIN
      IF NEW.key = 'broken' THEN RAISE EXCEPTION 'secret detail of the refusal'; END IF;
      RETURN NEW;
    END $$)");
  app_.execute(
      "CREATE TRIGGER refuse_broken_flag BEFORE UPDATE ON features FOR EACH ROW "
      "EXECUTE FUNCTION refuse_broken_flag()");
  const Uuid search = add_flag(team_, "search");

  // `broken` is placed in the middle on purpose. PostgreSQL rejects further statements in a
  // transaction after an error until a rollback, whole or to a savepoint, so the success of
  // `search` shows that the failure was undone before the work went on.
  const auto reply = bulk({{"featureIds", ids({checkout_, broken, search})},
                           {"action", "update_lifecycle"},
                           {"lifecycleStage", "DEPRECATED"}});
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.body.find("secret detail"), std::string::npos) << reply.body;
  const auto results = reply.json()["results"];
  EXPECT_EQ(results[0]["status"], "success");
  // The key is filled in, unlike for an id not found in the team: the flag was found, and it was
  // the change that failed.
  EXPECT_EQ(results[1], json::parse(fmt::format(
                            R"({{"featureId": "{}", "featureKey": "broken", "status": "failed",
                                 "message": "Internal server error", "warnings": []}})",
                            broken.to_string())));
  EXPECT_EQ(results[2]["status"], "success");

  EXPECT_EQ(column(checkout_, "lifecycle_stage"), "deprecated");
  EXPECT_EQ(column(search, "lifecycle_stage"), "deprecated");
  EXPECT_EQ(column(broken, "lifecycle_stage"), "active");
  EXPECT_EQ(bulk_activities(broken), 0);
  EXPECT_EQ(versions(broken), 0);
  EXPECT_EQ(versions(checkout_), 1);
  EXPECT_EQ(versions(search), 1);
  // A multiset keeps repeats, so a flag announced twice would fail here, as would any announcement
  // for `broken`.
  EXPECT_EQ(targeting_fixture::published_features(updates_),
            (std::multiset<std::string>{checkout_.to_string(), search.to_string()}));
}

TEST_F(FeatureBulkTest, RefusesBadRequestsWithoutWritingAnything) {
  // One more than the cap of 500.
  json too_many = json::array();
  for (int i = 0; i < 501; ++i) too_many.push_back(Uuid::v4().to_string());
  // The valid id comes first, so an implementation that applied ids while still parsing them would
  // already have changed `checkout`.
  json bad_entry = ids({checkout_});
  bad_entry.push_back("not-an-id");
  struct Case {
    std::string name;
    json body;
    std::string message;  // empty: only the status is checked
    std::string team = "";
  };
  // Action names are matched by exact letter case: `Archive` is how the activity record spells it,
  // but a request must say `archive`.
  const std::vector<Case> cases = {
      {"team id",
       {{"featureIds", ids({checkout_})}, {"action", "archive"}},
       "invalid team_id",
       "payments"},
      {"no ids", {{"featureIds", json::array()}, {"action", "archive"}}, "featureIds is required"},
      {"too many ids",
       {{"featureIds", too_many}, {"action", "update_owner"}},
       "featureIds must hold at most 500 ids"},
      {"bad id among good ones",
       {{"featureIds", bad_entry}, {"action", "update_owner"}},
       "invalid feature id"},
      {"ids missing", {{"action", "archive"}}, ""},
      {"action missing", {{"featureIds", ids({checkout_})}}, ""},
      {"unknown action", {{"featureIds", ids({checkout_})}, {"action", "Archive"}}, ""},
      {"unknown stage",
       {{"featureIds", ids({checkout_})},
        {"action", "update_lifecycle"},
        {"lifecycleStage", "RETIRED"}},
       ""},
      {"ids not texts", {{"featureIds", {1, 2}}, {"action", "archive"}}, ""},
      {"tags not texts",
       {{"featureIds", ids({checkout_})}, {"action", "update_tags"}, {"tags", 5}},
       ""},
      {"confirmation not a boolean",
       {{"featureIds", ids({checkout_})}, {"action", "archive"}, {"archiveConfirmation", "yes"}},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty team in the case means the fixture's own team, which `bulk` selects when it gets no
    // value.
    targeting_fixture::expect_refusal(
        bulk(c.body, std::nullopt, c.team.empty() ? std::nullopt : std::optional(c.team)), 400,
        c.message);
  }
  // Checked once after the loop, since a write by any of the cases would still be counted here.
  EXPECT_EQ(all_writes(), 0);
  EXPECT_EQ(column(checkout_, "lifecycle_stage"), "active");

  // The cap itself is allowed.
  json five_hundred = json::array();
  // Random ids that match no flag are enough, because what matters is that the request passes the
  // size check and answers each id.
  for (int i = 0; i < 500; ++i) five_hundred.push_back(Uuid::v4().to_string());
  const auto at_cap = bulk({{"featureIds", five_hundred}, {"action", "archive"}});
  ASSERT_EQ(at_cap.status, 200u) << at_cap.body;
  EXPECT_EQ(at_cap.json()["results"].size(), 500u);
}

TEST_F(FeatureBulkTest, OnlyTheTeamsAdministratorsMayActOnItsFlags) {
  const Uuid other_team = team_member_fixture::add_team(app_, "Other");
  // Created with the same `true` as the lead below, but for the other team: standing there gives
  // no rights over this team's flags.
  const auto outsider = team_member_fixture::member_token(app_, "outsider", other_team, true);
  const auto member = team_member_fixture::member_token(app_, "member", team_, false);
  const auto team_admin = team_member_fixture::member_token(app_, "lead", team_, true);
  const json request = {
      {"featureIds", ids({checkout_})}, {"action", "update_owner"}, {"owner", "Someone"}};

  EXPECT_EQ(bulk(request, outsider).status, 403u);
  EXPECT_EQ(bulk(request, member).status, 403u);
  EXPECT_EQ(bulk(request, std::string("not-a-token")).status, 401u);
  // Must come before the accepted request, which does write.
  EXPECT_EQ(all_writes(), 0);

  // The request is the one refused above; the token is the sole difference.
  const auto reply = bulk(request, team_admin);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(column(checkout_, "owner"), "Someone");
  // The query needs no filter because the refused calls left no versions, so the table holds this
  // one row.
  EXPECT_EQ(value("SELECT actor_name FROM feature_versions"), "lead");
}

}  // namespace
}  // namespace quorvel::testing::feature_bulk_test
