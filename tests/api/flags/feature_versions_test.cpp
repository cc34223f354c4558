// A flag's version history over HTTP: the page of versions and the stored change summary of
// one, with their paging, refusals and access; and the rollback to a version, which restores
// configuration but never live state, passes the same freeze windows as a flag update, refuses
// what the team's flags no longer admit (writing nothing then), and leaves its own version,
// activity and announcement behind.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "api/targeting_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/flags/feature_versions.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/flags/feature_version_response.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::feature_versions_test {
namespace {

using nlohmann::json;
using targeting_fixture::expect_refusal;
using team_member_fixture::quoted;

// Drives version listing, the stored diff and the rollback over HTTP against an app created afresh
// for each test, with one targeted flag in it. Earlier states are made by editing rows in SQL and
// calling capture_version, which stores what the database then holds as the next version. The
// request helpers then act on that flag, and the tests check the reply, the rows left behind and
// what the update receiver got. Edits made in SQL skip the API's checks, which lets a test build
// situations that a rollback must refuse.
class FeatureVersionsTest : public ::testing::Test {
 protected:
  FeatureVersionsTest() : admin_(app_.admin_token()) {}

  // The flag's snapshot as it now stands, stored as its next version (no actor).
  Uuid capture_version(const Uuid& feature, std::string_view source = "update") {
    // The snapshot is built and recorded in one transaction, so both see the same flag. It is
    // committed before the id is returned, because the HTTP requests that follow must find the
    // row. The recorded change summary is an empty array, whatever was changed since the previous
    // version.
    auto tx = app_.pool()->begin();
    EXPECT_TRUE(tx.has_value());
    auto snapshot = db::build_feature_config_snapshot(*tx, feature);
    EXPECT_TRUE(snapshot.has_value());
    auto row = db::record_feature_version(*tx, feature, *snapshot, json::array(), std::nullopt,
                                          std::nullopt, source);
    EXPECT_TRUE(row.has_value());
    EXPECT_TRUE(tx->commit().has_value());
    return row->id;
  }
  Uuid capture_version() { return capture_version(flag_.feature); }

  std::string versions_path(const Uuid& feature) {
    return "/api/v1/features/" + feature.to_string() + "/versions";
  }
  // The query is appended as it stands, so it must bring its own question mark. Leaving out the
  // token means the administrator; a request without any token has to be made through
  // app_.request.
  HttpReply list(std::string query = "", std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", versions_path(flag_.feature) + query, token.value_or(admin_));
  }
  // The path names the fixture's flag whatever version is passed, so giving it a version of
  // another flag tests that the two must belong together.
  HttpReply diff(const Uuid& version, std::optional<std::string> token = std::nullopt) {
    return app_.request("GET", versions_path(flag_.feature) + "/" + version.to_string() + "/diff",
                        token.value_or(admin_));
  }
  HttpReply rollback(const Uuid& version, json body = json::object(),
                     std::optional<std::string> token = std::nullopt) {
    return app_.request("POST",
                        versions_path(flag_.feature) + "/" + version.to_string() + "/rollback",
                        token.value_or(admin_), std::move(body));
  }

  // A result without a value reads as "<null>", which lets the tests assert that a rollback set a
  // column back to NULL.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }
  // The column name is spliced into the SQL, so it must be a plain column or expression. The cast
  // to text makes booleans come back as "true" or "false".
  std::string flag_value(std::string_view column) {
    return value(
        fmt::format("SELECT {}::text FROM features WHERE id = {}", column, quoted(flag_.feature)));
  }
  std::string stage_state(const Uuid& stage) {
    return value(fmt::format(
        "SELECT status || ' ' || enabled::text FROM features_pipeline_stages WHERE id = {}",
        quoted(stage)));
  }
  // std::stol throws on the "<null>" placeholder, so this is only for queries that yield a number,
  // as COUNT does even when no row matches.
  long count(const std::string& sql) { return std::stol(value(sql)); }
  long version_count() {
    return count("SELECT COUNT(*) FROM feature_versions WHERE feature_id = " +
                 quoted(flag_.feature));
  }
  // Records of changes, not of the access decisions every request leaves.
  long activity_count() {
    // Counts over all entities, unlike version_count, so a record written against a different flag
    // would be noticed as well.
    return count("SELECT COUNT(*) FROM activity_log WHERE activity_type NOT LIKE 'policy%'");
  }

  // Creates an active flag in the fixture's team without stages or variants. The key goes into the
  // SQL unescaped and must not contain a single quote.
  Uuid add_flag(std::string_view key, std::string_view type = "Simple") {
    const Uuid id = Uuid::v4();
    app_.execute(
        fmt::format("INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
                    "VALUES ({}, '{}', '{}', {}, 'active')",
                    quoted(id), key, type, quoted(flag_.team)));
    return id;
  }
  // The first flag needs the second: depend(alpha, flag_.feature) makes alpha a dependent of the
  // fixture's flag. The row is written directly, so neither the cycle check nor the boolean check
  // of the API is run on it.
  void depend(const Uuid& dependent, const Uuid& dependency) {
    app_.execute(
        fmt::format("INSERT INTO feature_dependencies (feature_id, depends_on_id) VALUES ({}, {})",
                    quoted(dependent), quoted(dependency)));
  }
  Uuid add_environment(std::string_view name) {
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}', TRUE, {})",
        quoted(id), name, quoted(flag_.team)));
    return id;
  }
  // The enabled column follows the status: only DEPLOYED is stored as enabled, so stage_state
  // reads "DEPLOYED true" for it. The order decides the place in the answer; a stage with order 1
  // is expected after the fixture's own stage.
  Uuid add_stage(const Uuid& environment, int order, std::string_view status) {
    const Uuid id = Uuid::v4();
    app_.execute(fmt::format(
        "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
        "position, status, enabled) VALUES ({}, {}, {}, {}, 'pos', '{}', {})",
        quoted(id), quoted(flag_.feature), quoted(environment), order, status,
        status == "DEPLOYED" ? "TRUE" : "FALSE"));
    return id;
  }
  // Moves a stage without the request route and its role and approval rules, and keeps enabled in
  // step with the status as add_stage does.
  void set_stage(const Uuid& stage, std::string_view status) {
    app_.execute(
        fmt::format("UPDATE features_pipeline_stages SET status = '{}', enabled = {} WHERE id = {}",
                    status, status == "DEPLOYED" ? "TRUE" : "FALSE", quoted(stage)));
  }

  // The order of these members matters: they are initialised as declared, and admin_, flag_ and
  // updates_ all need a running app_. The subscription comes last, after the flag has been added,
  // and is also destroyed before the app it came from.
  TestApp app_;
  std::string admin_;
  targeting_fixture::TargetedFlag flag_ = targeting_fixture::add_targeted_flag(app_);
  logic::FeatureUpdates::Receiver updates_ = app_.state().channels.feature_updates.subscribe();
};

// Three versions that differ only in their description show the order, the fields of an item and
// how out-of-range windows are brought into range.
TEST_F(FeatureVersionsTest, ListsNewestFirstWithTheNormalisedWindow) {
  const auto empty = list();
  ASSERT_EQ(empty.status, 200u) << empty.body;
  EXPECT_EQ(empty.json(), json::parse(R"({"items": [], "meta": {"offset": 0, "limit": 50,
                                          "total": 0}})"));

  // The descriptions run d0, d1, d2, so version 3 must carry d2. That ties the numbering to the
  // content of each snapshot, not just to the count.
  for (int i = 0; i < 3; ++i) {
    app_.execute(fmt::format("UPDATE features SET description = 'd{}' WHERE id = {}", i,
                             quoted(flag_.feature)));
    capture_version();
  }
  const auto page = list().json();
  std::vector<int> numbers;
  for (const auto& item : page["items"]) numbers.push_back(item["versionNumber"]);
  EXPECT_EQ(numbers, (std::vector<int>{3, 2, 1}));
  const auto& newest = page["items"][0];
  EXPECT_EQ(newest["featureId"], flag_.feature.to_string());
  EXPECT_EQ(newest["snapshot"]["feature"]["description"], "d2");
  EXPECT_EQ(newest["changeSummary"], json::array());
  EXPECT_TRUE(newest["actorId"].is_null());
  EXPECT_TRUE(newest["actorName"].is_null());
  EXPECT_EQ(newest["source"], "update");
  EXPECT_TRUE(newest["createdAt"].get<std::string>().ends_with("Z"));
  std::vector<std::string> keys;
  // The body is parsed again as ordered_json because the plain json type sorts its keys, which
  // would hide the order in which they were sent.
  const auto ordered = nlohmann::ordered_json::parse(list().body)["items"][0];
  for (const auto& [key, _] : ordered.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "featureId", "versionNumber", "snapshot",
                                            "changeSummary", "actorId", "actorName", "source",
                                            "createdAt"}));

  struct Case {
    std::string query;
    std::size_t items;
    std::int64_t offset, limit;
  };
  // A limit is held between 1 and 200 and a negative offset becomes 0. With three versions, offset
  // 2 leaves one item and offset 3 none. The last row is the largest signed 64-bit offset, which
  // must give an empty page and not an error.
  const std::vector<Case> cases = {
      {"?limit=0", 1, 0, 1},
      {"?limit=-5", 1, 0, 1},
      {"?limit=1000", 3, 0, 200},
      {"?offset=-3&limit=2", 2, 0, 2},
      {"?offset=2", 1, 2, 50},
      {"?offset=3", 0, 3, 50},
      {"?offset=9223372036854775807", 0, 9223372036854775807, 50},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto reply = list(c.query);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    const auto answer = reply.json();
    EXPECT_EQ(answer["items"].size(), c.items);
    // The meta block reports the window actually used and not the one asked for: limit=1000 is
    // answered as 200. The total stays 3 even when the page is past the end.
    EXPECT_EQ(answer["meta"], (json{{"offset", c.offset}, {"limit", c.limit}, {"total", 3}}));
  }
  EXPECT_EQ(list("?offset=1&limit=1").json()["items"][0]["versionNumber"], 2);
}

// Stored summaries are written straight into the column, so that shapes capture_version never
// produces can be read back through both the diff and the list.
TEST_F(FeatureVersionsTest, ShowsTheStoredSummaryAndReadsUnreadableOnesAsEmpty) {
  const Uuid good = capture_version();
  const std::string admin_id = value("SELECT id::text FROM users WHERE username = 'admin'");
  app_.execute(fmt::format(
      "UPDATE feature_versions SET change_summary = '{}', actor_id = {}, actor_name = 'ann' "
      "WHERE id = {}",
      R"([{"path": "feature.key", "change_type": "changed", "before": "a", "after": "b"},
          {"path": "tags[0]", "changeType": "added", "after": "web"}])",
      "'" + admin_id + "'", quoted(good)));
  // The first stored entry spells its field change_type and the second changeType; both are
  // answered as changeType. The second has no before value, and the answer carries it as an
  // explicit null.
  const auto answer = diff(good);
  ASSERT_EQ(answer.status, 200u) << answer.body;
  const json entries = json::parse(R"([
      {"path": "feature.key", "changeType": "changed", "before": "a", "after": "b"},
      {"path": "tags[0]", "changeType": "added", "before": null, "after": "web"}])");
  EXPECT_EQ(answer.json(),
            (json{{"versionId", good.to_string()}, {"versionNumber", 1}, {"entries", entries}}));
  const auto listed = list().json()["items"][0];
  EXPECT_EQ(listed["changeSummary"], entries);
  EXPECT_EQ(listed["actorId"], admin_id);
  EXPECT_EQ(listed["actorName"], "ann");

  // The shapes are a JSON null, an object where an array belongs, and an array whose second entry
  // has a number as path and no change type. In the last one the valid first entry is dropped too:
  // a summary is read whole or taken as empty.
  for (const std::string stored : {"'null'", "'{\"path\": \"x\"}'",
                                   R"('[{"path": "x", "change_type": "added"}, {"path": 5}]')"}) {
    SCOPED_TRACE(stored);
    const Uuid version = capture_version();
    app_.execute(fmt::format("UPDATE feature_versions SET change_summary = {} WHERE id = {}",
                             stored, quoted(version)));
    const auto reply = diff(version);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    EXPECT_EQ(reply.json()["entries"], json::array());
    // The version captured in this round is the newest, so a page of one item is enough to reach
    // it.
    EXPECT_EQ(list("?limit=1").json()["items"][0]["changeSummary"], json::array());
  }
}

// The page as it was built before it was written piece by piece: every row's snapshot parsed,
// the page assembled as one JSON tree and written compact.
nlohmann::ordered_json summary_as_tree(const std::vector<logic::FeatureVersionDiffEntry>& entries) {
  nlohmann::ordered_json tree = nlohmann::ordered_json::array();
  for (const auto& entry : entries) {
    nlohmann::ordered_json item;
    item["path"] = entry.path;
    item["changeType"] = entry.change_type;
    // An absent side is written as null and not left out, so that each entry has the same four
    // keys.
    item["before"] = quorvel::json::or_null(entry.before);
    item["after"] = quorvel::json::or_null(entry.after);
    tree.push_back(std::move(item));
  }
  return tree;
}

// Builds the expected body without going through HTTP. The offset and limit are used as given and
// echoed in meta, so callers must pass the window after normalisation, for example 0 and 50 for an
// empty query.
std::string page_as_one_tree(db::Pool& pool, const Uuid& feature, std::int64_t offset,
                             std::int64_t limit) {
  auto page = db::read_feature_versions(pool, feature, offset, limit);
  EXPECT_TRUE(page.has_value());
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& row : page->versions) {
    // An ordered_json object writes its keys in the order they were first assigned, so the
    // assignments below fix the expected byte sequence. Reordering them breaks the comparison.
    nlohmann::ordered_json item;
    item["id"] = row.id.to_string();
    item["featureId"] = row.feature_id.to_string();
    item["versionNumber"] = row.version_number;
    item["snapshot"] = row.snapshot;
    item["changeSummary"] = summary_as_tree(logic::stored_change_summary(row.change_summary));
    // Wrapping the id in ordered_json gives both branches a common type, so that a missing actor
    // becomes JSON null. With a bare string, nullptr would be converted to a string instead.
    item["actorId"] = row.actor_id ? nlohmann::ordered_json(row.actor_id->to_string()) : nullptr;
    item["actorName"] = quorvel::json::or_null(row.actor_name);
    item["source"] = row.source;
    item["createdAt"] = format_rfc3339(row.created_at, Rfc3339Style::Z, Rfc3339Fraction::Auto);
    items.push_back(std::move(item));
  }
  const nlohmann::ordered_json answer = {
      {"items", std::move(items)},
      {"meta", {{"offset", offset}, {"limit", limit}, {"total", page->total}}}};
  // An indent of -1 writes compact output, false leaves characters beyond ASCII as UTF-8, and the
  // replace handler substitutes invalid UTF-8 where the default would throw.
  return answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Compares replies with page_as_one_tree as raw text. Of four versions only number 2 gets the
// awkward values, so a single page holds both plain and unusual rows.
TEST_F(FeatureVersionsTest, WritesThePageByteForByteAsTheWholeTreeWould) {
  for (int i = 0; i < 4; ++i) capture_version();
  const std::string admin_id = value("SELECT id::text FROM users WHERE username = 'admin'");
  // Stored values whose text PostgreSQL spells otherwise than the writer: keys it orders by
  // length, numbers it keeps as written, escapes, text beyond ASCII.
  app_.execute(fmt::format(
      "UPDATE feature_versions SET snapshot = snapshot || {}, actor_id = '{}', actor_name = "
      "'Zoë \"z\"', change_summary = '{}' WHERE feature_id = {} AND version_number = 2",
      R"('{"zz": {"b": 1.50, "aaa": [1e5, -0, 0.1, 1.0e-7, 12345678901234567890, 2.5e300],
           "a": "line\nbreak \"quoted\" \\ tab\t é ✓ \u0001"}, "a": {}, "ab": []}')",
      admin_id,
      R"([{"path": "feature.key", "change_type": "changed", "before": 1.25, "after": null}])",
      quoted(flag_.feature)));
  struct Case {
    std::string query;
    std::int64_t offset, limit;
  };
  // Offset 1 with limit 2 selects versions 3 and 2, so the row with the awkward values is last on
  // a page as well as in the middle of one. Offset 9 covers the page without items.
  for (const auto& c :
       std::vector<Case>{{"", 0, 50}, {"?offset=1&limit=2", 1, 2}, {"?offset=9", 9, 50}}) {
    SCOPED_TRACE(c.query);
    const auto reply = list(c.query);
    ASSERT_EQ(reply.status, 200u) << reply.body;
    // The bodies are compared as strings because parsing them first would hide differences in key
    // order, number spelling and escapes.
    EXPECT_EQ(reply.body, page_as_one_tree(*app_.pool(), flag_.feature, c.offset, c.limit));
    EXPECT_EQ(reply.header("Content-Type"), "application/json");
  }

  // A page past a few megabytes goes out while it is read, and still reads the same.
  app_.execute(fmt::format(
      "UPDATE feature_versions SET snapshot = jsonb_set(snapshot, '{{feature,description}}', "
      "to_jsonb(repeat('long description ', 100000 + version_number))) WHERE feature_id = {}",
      quoted(flag_.feature)));
  // The repeated text has 17 characters, so each description is about 1.7 MB and the four versions
  // together about 6.8 MB. The repeat count includes the version number, which makes every
  // description differ in length, so swapped rows would show.
  const auto streamed = list();
  ASSERT_EQ(streamed.status, 200u);
  EXPECT_EQ(streamed.header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(streamed.body, page_as_one_tree(*app_.pool(), flag_.feature, 0, 50));
}

TEST_F(FeatureVersionsTest, RefusesBadIdsForeignVersionsAndOtherTeams) {
  const Uuid other_flag = add_flag("other-flag");
  // The other flag is in the same team and the administrator asks, so the 404 for its version
  // comes from the mismatch of flag and version and not from access.
  const Uuid foreign = capture_version(other_flag);
  const Uuid own = capture_version();
  team_member_fixture::expect_error(diff(foreign), 404, "not_found",
                                    "Record not found for id " + foreign.to_string());
  expect_refusal(diff(Uuid::v4()), 404, "");
  const std::string base = "/api/v1/features/";
  struct Case {
    std::string target;
    unsigned status;
    std::string message;
  };
  // In the second row both ids are malformed and the flag's is the one reported. The last row
  // shows that a parameter given twice is refused, even though each value alone would be valid.
  const std::vector<Case> cases = {
      {base + "abc/versions", 400, "invalid feature id"},
      {base + "abc/versions/xyz/diff", 400, "invalid feature id"},
      {base + flag_.feature.to_string() + "/versions/xyz/diff", 400, "invalid version id"},
      {base + flag_.feature.to_string() + "/versions?limit=ten", 400, ""},
      {base + flag_.feature.to_string() + "/versions?limit=1&limit=2", 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    expect_refusal(app_.request("GET", c.target, admin_), c.status, c.message);
  }

  // The team decides who reads: a member of another team is refused, a bad id still first.
  const Uuid elsewhere = team_member_fixture::add_team(app_, "Elsewhere");
  const auto outsider = team_member_fixture::member_token(app_, "outsider", elsewhere, false);
  // An ordinary member, without Team Admin, is enough for reading versions and diffs. The same
  // kind of member is refused when it comes to a rollback.
  const auto member = team_member_fixture::member_token(app_, "member", flag_.team, false);
  const auto refused = list("", outsider);
  EXPECT_EQ(refused.status, 403u) << refused.body;
  EXPECT_EQ(refused.json()["code"], "policy_denied");
  EXPECT_EQ(diff(own, outsider).status, 403u);
  expect_refusal(app_.request("GET", base + "abc/versions", outsider), 400, "invalid feature id");
  EXPECT_EQ(app_.request("GET", base + flag_.feature.to_string() + "/versions").status, 401u);
  EXPECT_EQ(list("", member).status, 200u);
  EXPECT_EQ(diff(own, member).status, 200u);
}

// The announcements since the last call: action and key of each, in order.
std::vector<std::string> announced(logic::FeatureUpdates::Receiver& updates) {
  std::vector<std::string> seen;
  for (;;) {
    auto item = updates.try_recv();
    auto* update = std::get_if<cindral::FeatureUpdate>(&item);
    // Anything other than an update ends the loop. Since the items read are gone from the
    // receiver, the next call reports only what was sent in between.
    if (update == nullptr) break;
    seen.push_back((update->action() == 1 ? "DELETE " : "UPSERT ") + update->feature().key());
  }
  return seen;
}

// Version 1 holds the first configuration and version 2 the second. Rolling back to version 1 does
// not rewind the history: it appends version 3 with the old content, and repeating it appends
// version 4.
TEST_F(FeatureVersionsTest, RestoresTheConfigurationAndRecordsTheRollback) {
  const Uuid variant_flag = flag_.feature;
  app_.execute(
      fmt::format("UPDATE features SET description = 'first', tags = ARRAY['web'], owner = 'ann', "
                  "feature_type = 'Contextual' WHERE id = {}",
                  quoted(variant_flag)));
  app_.execute(
      fmt::format("INSERT INTO feature_variants (feature_id, control, value, value_type) "
                  "VALUES ({}, 'on', 'true', 'boolean')",
                  quoted(variant_flag)));
  const Uuid first = capture_version();
  // The key is changed as well, so the rollback is also a rename. The doubled braces are how fmt
  // writes a literal pair, here the empty PostgreSQL array.
  app_.execute(
      fmt::format("UPDATE features SET key = 'checkout-v2', description = 'second', tags = '{{}}', "
                  "owner = NULL, feature_type = 'Simple' WHERE id = {}",
                  quoted(variant_flag)));
  app_.execute("DELETE FROM feature_variants WHERE feature_id = " + quoted(variant_flag));
  capture_version();

  const auto reply = rollback(first);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  const auto answer = reply.json();
  EXPECT_EQ(answer["key"], "checkout");
  EXPECT_EQ(answer["description"], "first");
  EXPECT_EQ(answer["featureType"], "CONTEXTUAL");
  EXPECT_EQ(answer["tags"], json::array({"web"}));
  EXPECT_EQ(answer["owner"], "ann");
  ASSERT_EQ(answer["variants"].size(), 1u);
  EXPECT_EQ(answer["variants"][0]["control"], "on");
  EXPECT_EQ(answer["stages"][0]["id"], flag_.stage.to_string());
  // Because the key changes back, the flag is announced twice: the key it loses is deleted first,
  // then the restored one is sent.
  EXPECT_EQ(announced(updates_),
            (std::vector<std::string>{"DELETE checkout-v2", "UPSERT checkout"}));

  const auto newest = list().json()["items"][0];
  EXPECT_EQ(newest["versionNumber"], 3);
  EXPECT_EQ(newest["source"], "rollback");
  EXPECT_EQ(newest["actorName"], "admin");
  EXPECT_FALSE(newest["actorId"].is_null());
  EXPECT_EQ(newest["snapshot"]["feature"]["key"], "checkout");
  std::vector<std::string> paths;
  for (const auto& entry : newest["changeSummary"]) paths.push_back(entry["path"]);
  // Only two of the changed paths are required, so the test does not depend on how the remaining
  // changes are listed.
  EXPECT_NE(std::ranges::find(paths, "feature.key"), paths.end());
  EXPECT_NE(std::ranges::find(paths, "feature.description"), paths.end());
  // In SQL a single NULL operand makes the whole concatenation NULL, so a missing metadata field
  // shows up here as "<null>".
  EXPECT_EQ(
      value("SELECT description || '|' || actor_name || '|' || (metadata->>'feature_key') "
            "|| '|' || (metadata->>'target_version_id') || '|' || "
            "(metadata->>'target_version_number') FROM activity_log WHERE activity_type = "
            "'feature_updated' AND entity_id = '" +
            variant_flag.to_string() + "'"),
      "Rolled back feature 'checkout' to version 1|admin|checkout|" + first.to_string() + "|1");

  // The same version again: nothing differs, yet a version, an activity and an update follow.
  const auto again = rollback(first, json{{"archiveConfirmation", nullptr}, {"extra", 1}});
  // The body passes although it holds an unknown member, and a null confirmation is accepted like
  // one left out.
  ASSERT_EQ(again.status, 200u) << again.body;
  EXPECT_EQ(list().json()["items"][0]["changeSummary"], json::array());
  EXPECT_EQ(list().json()["items"][0]["versionNumber"], 4);
  EXPECT_EQ(announced(updates_), (std::vector<std::string>{"UPSERT checkout"}));
  // One record for each of the two rollbacks; the edits made in SQL during the setup left none.
  EXPECT_EQ(count("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'feature_updated'"), 2);
}

// A rollback restores configuration only: stages keep their status and serving flag, the kill
// switch and the override stay, and a stage the version brings back starts not deployed.
TEST_F(FeatureVersionsTest, KeepsLiveStateAndBringsStagesBackUndeployed) {
  const Uuid staging = add_environment("Staging");
  const Uuid staging_stage = add_stage(staging, 1, "DEPLOYED");
  // The version is taken while the staging stage is deployed and the fixture's stage is not yet.
  // Both are then changed, so a rollback that copied live state from that time would give a
  // different result for each.
  const Uuid version = capture_version();

  set_stage(staging_stage, "ROLLBACKED");
  app_.execute("DELETE FROM features_pipeline_stages WHERE id = " + quoted(staging_stage));
  set_stage(flag_.stage, "DEPLOYED");
  app_.execute(fmt::format(
      "UPDATE features SET kill_switch_enabled = FALSE, kill_switch_activated_at = now(), "
      "emergency_override_reason = 'outage', description = 'later' WHERE id = {}",
      quoted(flag_.feature)));

  const auto reply = rollback(version);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(stage_state(flag_.stage), "DEPLOYED true");
  // The stage is looked up by its former id, so this also shows that it is recreated under the
  // same id.
  EXPECT_EQ(stage_state(staging_stage), "NOT_DEPLOYED false");
  EXPECT_EQ(flag_value("kill_switch_enabled"), "false");
  EXPECT_EQ(flag_value("emergency_override_reason"), "outage");
  // The description was NULL when the version was taken; the rollback has to clear the later text
  // and not merely skip an empty value.
  EXPECT_EQ(flag_value("description"), "<null>");
  const auto answer = reply.json();
  EXPECT_EQ(answer["killSwitchEnabled"], false);
  ASSERT_EQ(answer["stages"].size(), 2u);
  EXPECT_EQ(answer["stages"][1]["status"], "NOT_DEPLOYED");
}

// Prepares one version for each obstacle and puts the flag back after each capture, so that a
// version conflicts with the present state in its own way. All the refusals then run against the
// same unchanged flag.
TEST_F(FeatureVersionsTest, RefusesWhatTheFlagNoLongerAdmitsAndWritesNothing) {
  const Uuid staging = add_environment("Staging");
  const Uuid staging_stage = add_stage(staging, 1, "NOT_DEPLOYED");
  // A version without the production stage and with a dependency on a flag that now serves
  // text, one archived, one contextual with a text variant, one whose key is now taken.
  app_.execute("DELETE FROM features_pipeline_stages WHERE id = " + quoted(flag_.stage));
  // The production stage is put back under its old id right after this capture, so restoring this
  // version would mean removing it. It is made live further down.
  const Uuid without_production = capture_version();
  app_.execute(fmt::format(
      "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
      "position, status, enabled) VALUES ({}, {}, {}, 0, 'pos-0', 'NOT_DEPLOYED', FALSE)",
      quoted(flag_.stage), quoted(flag_.feature), quoted(flag_.environment)));

  const Uuid text_flag = add_flag("text-flag", "Contextual");
  app_.execute(
      fmt::format("INSERT INTO feature_variants (feature_id, control, value, value_type) "
                  "VALUES ({}, 'blue', '\"#00f\"', 'string')",
                  quoted(text_flag)));
  depend(flag_.feature, text_flag);
  const Uuid with_text_dependency = capture_version();
  app_.execute("DELETE FROM feature_dependencies WHERE feature_id = " + quoted(flag_.feature));

  // The version records checkout -> cycle-flag, while the live row afterwards points the other
  // way. Neither is a cycle alone; restoring the version next to the live row would close the
  // loop.
  const Uuid cycle_flag = add_flag("cycle-flag");
  depend(flag_.feature, cycle_flag);
  const Uuid with_cycle_dependency = capture_version();
  app_.execute("DELETE FROM feature_dependencies WHERE feature_id = " + quoted(flag_.feature));
  depend(cycle_flag, flag_.feature);

  app_.execute("UPDATE features SET lifecycle_stage = 'archived', archived_at = now() WHERE id = " +
               quoted(flag_.feature));
  const Uuid archived = capture_version();
  app_.execute("UPDATE features SET lifecycle_stage = 'active', archived_at = NULL WHERE id = " +
               quoted(flag_.feature));

  app_.execute("UPDATE features SET feature_type = 'Contextual' WHERE id = " +
               quoted(flag_.feature));
  app_.execute(
      fmt::format("INSERT INTO feature_variants (feature_id, control, value, value_type) "
                  "VALUES ({}, 'red', '\"#f00\"', 'string')",
                  quoted(flag_.feature)));
  const Uuid text_variants = capture_version();
  app_.execute("DELETE FROM feature_variants WHERE feature_id = " + quoted(flag_.feature));
  app_.execute("UPDATE features SET feature_type = 'Simple' WHERE id = " + quoted(flag_.feature));

  app_.execute("UPDATE features SET key = 'renamed' WHERE id = " + quoted(flag_.feature));
  const Uuid renamed = capture_version();
  app_.execute("UPDATE features SET key = 'checkout' WHERE id = " + quoted(flag_.feature));
  // The version wants the key in lower case and this flag holds it in upper case, so the conflict
  // is found only when case is ignored.
  add_flag("RENAMED");
  const Uuid alpha = add_flag("alpha");
  depend(alpha, flag_.feature);

  // Two live stages and two dependents that are not archived (cycle-flag and alpha).
  set_stage(flag_.stage, "DEPLOYED");
  // This stage is not enabled, yet a requested deployment counts towards the two active rollout
  // stages named in the archive refusal.
  set_stage(staging_stage, "DEPLOYMENT_REQUESTED");
  const Uuid unknown_flag = Uuid::v4();

  // The counts are taken once the setup is finished, so any later difference comes from a request
  // that should have written nothing.
  const long versions = version_count();
  const long activities = activity_count();
  struct Case {
    std::string name;
    Uuid version;
    json body;
    unsigned status;
    std::string message;
  };
  // The last row captures a version of alpha after the counts were taken. It does not disturb
  // them, since version_count looks at the fixture's flag alone.
  const std::vector<Case> cases = {
      {"live stage removed", without_production, json::object(), 409,
       "Roll the stage back first: the live stage in Production cannot be removed or moved to "
       "another environment"},
      {"non-boolean dependency", with_text_dependency, json::object(), 400,
       "Feature 'checkout' cannot depend on 'text-flag': it is a non-boolean flag (variant "
       "'blue' serves \"#00f\"). A dependency passes only when it evaluates to true, so features "
       "can only depend on boolean flags"},
      {"cycle", with_cycle_dependency, json::object(), 400,
       "Dependency cycle detected: checkout -> cycle-flag -> checkout"},
      {"archive unconfirmed", archived, json::object(), 400,
       "Archive confirmation required: 2 active dependent feature(s), 2 active rollout "
       "stage(s)"},
      {"non-boolean values while depended on", text_variants, json::object(), 400,
       "Feature 'checkout' cannot serve non-boolean variant values while other features depend "
       "on it ('alpha', 'cycle-flag'). A dependency passes only when it evaluates to true; "
       "remove those dependencies first or keep the variant values boolean"},
      {"key taken in another case", renamed, json::object(), 409,
       "Feature with key 'renamed' already exists"},
      {"confirmation not a boolean", archived, json{{"archiveConfirmation", "yes"}}, 400, ""},
      {"version of another flag", capture_version(alpha), json::object(), 404, ""},
  };
  // The cases share one flag and build on each other's refusals: a rollback that went through by
  // mistake would change the state the following cases rely on.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refusal(rollback(c.version, c.body), c.status, c.message);
  }
  const auto live = rollback(without_production);
  EXPECT_EQ(live.json()["code"], "live_stage_change");
  EXPECT_EQ(live.json()["details"], json::parse(R"({"environments": ["Production"]})"));

  const std::string path = "/api/v1/features/";
  // The version id is a real one, but the message names the unknown flag. With a known flag and an
  // unknown version, the next check expects the version's id instead.
  expect_refusal(app_.request("POST",
                              path + unknown_flag.to_string() + "/versions/" +
                                  archived.to_string() + "/rollback",
                              admin_, json::object()),
                 404, "Record not found for id " + unknown_flag.to_string());
  const Uuid missing = Uuid::v4();
  expect_refusal(rollback(missing), 404, "Record not found for id " + missing.to_string());
  expect_refusal(app_.request("POST", path + "abc/versions/xyz/rollback", admin_, json::object()),
                 400, "invalid feature id");
  expect_refusal(app_.request("POST", path + flag_.feature.to_string() + "/versions/xyz/rollback",
                              admin_, json::object()),
                 400, "invalid version id");

  EXPECT_EQ(version_count(), versions);
  EXPECT_EQ(activity_count(), activities);
  EXPECT_EQ(flag_value("key") + " " + flag_value("lifecycle_stage"), "checkout active");
  EXPECT_TRUE(announced(updates_).empty());

  // The version refused above without confirmation now passes. The flag ends up archived while its
  // production stage stays deployed and enabled, as a rollback leaves live state alone.
  const auto confirmed = rollback(archived, json{{"archiveConfirmation", true}});
  ASSERT_EQ(confirmed.status, 200u) << confirmed.body;
  EXPECT_EQ(confirmed.json()["lifecycleStage"], "ARCHIVED");
  EXPECT_EQ(stage_state(flag_.stage), "DEPLOYED true");
}

// The freeze windows of the version's stage environments apply as to a flag update: a Team
// Admin passes only with a reason, which is recorded.
TEST_F(FeatureVersionsTest, AFrozenEnvironmentNeedsAnOverrideReason) {
  // The version's only stage is in the fixture's environment, which the window below then covers.
  // The description edited next makes it visible whether a rollback took place.
  const Uuid version = capture_version();
  app_.execute(fmt::format("UPDATE features SET description = 'later' WHERE id = {}",
                           quoted(flag_.feature)));
  app_.execute(fmt::format(
      "INSERT INTO change_freeze_windows (team_id, name, environment_id, starts_at, ends_at) "
      "VALUES ({}, 'release week', {}, now() - interval '1 hour', now() + interval '1 hour')",
      quoted(flag_.team), quoted(flag_.environment)));
  const auto lead = team_member_fixture::member_token(app_, "lead", flag_.team, true);
  const long versions = version_count();
  expect_refusal(rollback(version, json::object(), lead), 400,
                 "freeze override reason must be at least 5 characters");
  // Administrators need a reason too. This one is five characters long with its spaces but two
  // without them, so it is refused only because the length is taken after trimming.
  expect_refusal(rollback(version, json{{"freezeOverrideReason", "  no "}}), 400,
                 "freeze override reason must be at least 5 characters");
  EXPECT_EQ(version_count(), versions);
  EXPECT_EQ(flag_value("description"), "later");

  const auto passed = rollback(version, json{{"freezeOverrideReason", " customer outage "}}, lead);
  ASSERT_EQ(passed.status, 200u) << passed.body;
  EXPECT_EQ(flag_value("description"), "<null>");
  // Gathers all freeze records into one string, so the single entry also shows that the two
  // refusals left none. The coalesce keeps a record without a reason visible, because string_agg
  // skips NULL values.
  EXPECT_EQ(value("SELECT string_agg(activity_type || ':' || "
                  "coalesce(metadata->>'override_reason', '-'), ',') FROM activity_log WHERE "
                  "activity_type LIKE 'freeze%'"),
            "freeze_override:customer outage");

  // A member who is no Team Admin may not change the flag at all, nor may another team's.
  const auto member = team_member_fixture::member_token(app_, "member", flag_.team, false);
  // The member gives no reason either, and the answer is 403 and not 400: the right to change the
  // flag is decided before the reason is looked at.
  EXPECT_EQ(rollback(version, json::object(), member).status, 403u);
  const Uuid elsewhere = team_member_fixture::add_team(app_, "Elsewhere");
  const auto foreign_lead = team_member_fixture::member_token(app_, "other", elsewhere, true);
  // This lead gives a valid reason, which leaves the wrong team as the ground for the refusal.
  EXPECT_EQ(
      rollback(version, json{{"freezeOverrideReason", "customer outage"}}, foreign_lead).status,
      403u);
  // Of the five rollbacks tried here, only the one that passed added a version.
  EXPECT_EQ(list().json()["meta"]["total"], versions + 1);
}

}  // namespace
}  // namespace quorvel::testing::feature_versions_test
