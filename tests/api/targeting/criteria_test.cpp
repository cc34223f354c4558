// The targeting endpoints over HTTP through the whole chain: rule groups created, changed and
// deleted, variant allocations replaced; the refusals that write nothing, the versions and
// activity records that only a real change writes, the change lists, access, concurrent
// replacements, and the flags announced after each commit.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <future>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "api/targeting_fixture.hpp"
#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "logic/delivery/channels.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::criteria_test {
namespace {

using nlohmann::json;
using testing::team_member_fixture::quoted;

using targeting_fixture::condition;
using targeting_fixture::expect_refusal;

// The fixture for the tests below. Each test gets a fresh TestApp holding one flag, one stage and
// one criterion, then sends requests through the helpers and reads the outcome back in two ways:
// from the tables by SQL, as text, and from the flag updates the app has announced. Several checks
// count the rows of a whole table, so they hold only while the app starts with no rule groups,
// versions or matching activities of its own.
class CriteriaEndpointsTest : public ::testing::Test {
 protected:
  // All members, criterion_ among them, have their initial values before this body runs, so the
  // insert can use them. It goes straight to the table rather than through the API, which is why a
  // test that has sent no successful request finds versions() at "0".
  CriteriaEndpointsTest() : admin_(app_.admin_token()) {
    app_.execute(fmt::format(
        "INSERT INTO feature_stage_criteria (id, stage_id, priority, variant_selection_mode) "
        "VALUES ({}, {}, 0, 'WEIGHTED_SPLIT')",
        quoted(criterion_), quoted(stage_)));
  }

  // Leaving out the token means acting as the administrator. A request with no token at all cannot
  // be made through this helper, so the 401 check calls app_.request itself.
  HttpReply create(const json& body, std::optional<std::string> token = std::nullopt) {
    return app_.request("POST", "/api/v1/rule-groups", token.value_or(admin_), body);
  }
  HttpReply update(std::string_view group, const json& body) {
    // The id is taken as text, not as a Uuid, so that tests can also send malformed ones such as
    // "nope".
    return app_.request("PATCH", "/api/v1/rule-groups/" + std::string(group), admin_, body);
  }
  HttpReply remove(std::string_view group) {
    return app_.request("DELETE", "/api/v1/rule-groups/" + std::string(group), admin_);
  }
  HttpReply allocate(std::string_view criterion, const json& body) {
    return app_.request(
        "PUT", "/api/v1/criteria/" + std::string(criterion) + "/variant-allocations", admin_, body);
  }

  // A group made through the API; its id.
  std::string created_group(const json& conditions, std::string_view op = "AND") {
    // A successful call leaves traces of its own: version 1 and one announcement. Tests that use
    // it therefore call published() once to drain that announcement, and count versions from "1".
    auto reply = create({{"criteriaId", criterion_.to_string()},
                         {"logicOperator", op},
                         {"conditions", conditions}});
    // EXPECT rather than ASSERT, because ASSERT macros need a function returning void. After a
    // failure the test goes on, with an empty id if the answer has none.
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json().value("id", "");
  }

  // Results are compared as text, so a count of three is "3". "<null>" stands in when the query
  // yields no value, which keeps that apart from an empty text.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  std::string versions() {
    return value("SELECT COUNT(*) FROM feature_versions WHERE feature_id = " + quoted(feature_));
  }
  std::string activities(std::string_view type) {
    return value(fmt::format("SELECT COUNT(*) FROM activity_log WHERE activity_type = '{}'", type));
  }
  // Picks the entry with the highest version number. With no version stored, the text to parse is
  // "<null>", which is not JSON, so the parse throws and the test fails instead of comparing
  // nothing.
  json latest_change_list() {
    return json::parse(value(
        "SELECT change_summary::text FROM feature_versions WHERE feature_id = " + quoted(feature_) +
        " ORDER BY version_number DESC LIMIT 1"));
  }
  // Gives the stored list as one text such as "x=30,y=20". The rows are sorted by control, so the
  // order of the request cannot be seen here; string_agg over no rows is NULL, which COALESCE
  // turns into "".
  std::string allocations() {
    return value(
        fmt::format("SELECT COALESCE(string_agg(variant_control || '=' || weight, ',' ORDER BY "
                    "variant_control), '') FROM variant_allocations WHERE criteria_id = {}",
                    quoted(criterion_)));
  }

  // The flag ids announced since the last call, each with how often.
  std::multiset<std::string> published() { return targeting_fixture::published_features(updates_); }
  // What published() returns after exactly one announcement of the flag. Because it is a multiset,
  // the flag announced twice is a different value and fails the comparison.
  std::multiset<std::string> once() { return {feature_.to_string()}; }

  std::string member_token(std::string_view name, const Uuid& team, bool team_admin) {
    return team_member_fixture::member_token(app_, name, team, team_admin);
  }

  // Must stay the first member: members are initialised in the order they are declared, and
  // admin_, updates_ and flag_ are all built from it.
  TestApp app_;
  std::string admin_;
  // Subscribed while the fixture is being built, so the receiver exists before a test sends its
  // first request.
  logic::FeatureUpdates::Receiver updates_ = app_.state().channels.feature_updates.subscribe();
  targeting_fixture::TargetedFlag flag_ = targeting_fixture::add_targeted_flag(app_);
  // These three are references into flag_, so flag_ has to be declared before them and must
  // outlive their use.
  const Uuid& team_ = flag_.team;
  const Uuid& feature_ = flag_.feature;
  const Uuid& stage_ = flag_.stage;
  Uuid criterion_ = Uuid::v4();
};

// --- create ------------------------------------------------------------------------------------

TEST_F(CriteriaEndpointsTest, CreateAnswersTheStoredGroupRecordsItOnceAndAnnouncesTheFlag) {
  // The conditions are sent with the order indexes 2, none and 1, so an answer that merely echoed
  // the request would fail. Sorted, they come out as beta (0), version (1) and plan (2).
  auto reply =
      create({{"criteriaId", criterion_.to_string()},
              {"logicOperator", "OR"},
              {"conditions",
               json::array({condition(" plan ", "NOT_IN", {"free"}, 2),
                            {{"contextKey", "beta"}, {"operator", "EQUALS"}, {"value", nullptr}},
                            condition("version", "SEMVER_LESS_THAN", "2.0.0", 1)})}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = reply.json();
  const std::string group = body["id"];
  EXPECT_EQ(body["logicOperator"], "OR");
  ASSERT_EQ(body["conditions"].size(), 3u);
  // By order index: the condition without one counts as 0.
  EXPECT_EQ(body["conditions"][0]["contextKey"], "beta");
  // A null value is accepted because the member is there. The refusal test sends a condition with
  // no value member at all and gets 400.
  EXPECT_TRUE(body["conditions"][0]["value"].is_null());
  EXPECT_EQ(body["conditions"][0]["orderIndex"], 0);
  EXPECT_EQ(body["conditions"][1]["operator"], "SEMVER_LESS_THAN");
  EXPECT_EQ(body["conditions"][2]["contextKey"], " plan ");  // stored as sent
  EXPECT_EQ(body["conditions"][2]["operator"], "NOT_IN");
  EXPECT_EQ(body["conditions"][2]["value"], json::array({"free"}));
  // Pins the number of members, so that a field added to or dropped from the answered condition
  // shows up here.
  EXPECT_EQ(body["conditions"][2].size(), 5u);
  EXPECT_EQ(value("SELECT COUNT(*) FROM rule_conditions WHERE group_id = '" + group + "'"), "3");

  // A group and its three conditions make one version, not one for each row written.
  EXPECT_EQ(versions(), "1");
  // Paths address criteria and groups by position, counted from 0, and the new group appears as a
  // whole under one "added" entry at the head of the list.
  EXPECT_EQ(latest_change_list()[0]["path"], "criteria[0].ruleGroups[0]");
  EXPECT_EQ(latest_change_list()[0]["change_type"], "added");
  EXPECT_EQ(value("SELECT entity_id || '|' || actor_name || '|' || description FROM activity_log "
                  "WHERE activity_type = 'rule_group_created'"),
            group + "|admin|Added rule group to 'checkout'");
  EXPECT_EQ(value("SELECT actor_name FROM feature_versions"), "admin");
  EXPECT_EQ(published(), once());

  // The sequence form of the body is the same request.
  auto sequence = create(json::array(
      {criterion_.to_string(), "AND", json::array({json::array({"plan", "IN", {"pro"}})})}));
  ASSERT_EQ(sequence.status, 200) << sequence.body;
  // The fields go by position: criterion id, operator, conditions, and within a condition key,
  // operator, value. The order index is left off the end and counts as 0, as it does in the object
  // form.
  EXPECT_EQ(sequence.json()["conditions"][0]["orderIndex"], 0);
  EXPECT_EQ(versions(), "2");
}

TEST_F(CriteriaEndpointsTest, ACreateThatIsRefusedWritesAndAnnouncesNothing) {
  const std::string criterion = criterion_.to_string();
  // Builds an otherwise complete body, so that each row differs from a good request in what it is
  // testing. A null id stands for the fixture's own criterion.
  auto with = [&](json conditions, std::string_view op = "AND", json id = nullptr) {
    return json{{"criteriaId", id.is_null() ? json(criterion) : id},
                {"logicOperator", op},
                {"conditions", std::move(conditions)}};
  };
  // Operator names are matched exactly: "not_in", "NOTIN", "SEMVERLESSTHAN" and "Or" are refused,
  // while NOT_IN, SEMVER_LESS_THAN and OR pass in the test above. A malformed criterion id is a
  // 400, but a well-formed one that belongs to no criterion is a 404. The key of three blanks is
  // within the length limits and still refused, so a blank key counts as empty.
  const std::vector<std::tuple<json, unsigned, std::string>> refused = {
      {with(json::array({condition("plan", "not_in", {"x"})})), 400, ""},
      {with(json::array({condition("plan", "NOTIN", {"x"})})), 400, ""},
      {with(json::array({condition("plan", "SEMVERLESSTHAN", "1")})), 400, ""},
      {with(json::array(), "Or"), 400, ""},
      {json{{"criteriaId", criterion}, {"logicOperator", "AND"}}, 400, ""},
      {with(json::array({{{"contextKey", "plan"}, {"operator", "IN"}}})), 400, ""},  // no value
      {with(json::array({condition("plan", "IN", {"x"}, 0)}), "AND", "not-a-uuid"), 400,
       "invalid criteria id"},
      {with(json::array({condition("   ", "EQUALS", 1)})), 400,
       "contextKey must be between 1 and 100 characters"},
      {with(json::array({condition(std::string(101, 'k'), "EQUALS", 1)})), 400,
       "contextKey must be between 1 and 100 characters"},
      {with(json::array({condition("plan", "EQUALS", 1)}), "AND", Uuid::v4().to_string()), 404,
       "Stage criterion not found"},
  };
  for (const auto& [body, status, message] : refused) {
    // All rows fail on the same source line, so the trace is what tells which body was at fault.
    SCOPED_TRACE(body.dump());
    expect_refusal(create(body), status, message);
  }
  // Checked once after the loop, which is enough: a write by any of the rows would still be there.
  EXPECT_EQ(value("SELECT COUNT(*) FROM rule_groups"), "0");
  EXPECT_EQ(versions(), "0");
  EXPECT_EQ(activities("rule_group_created"), "0");
  EXPECT_TRUE(published().empty());

  // Keys are stored as sent: 100 two-byte characters fit, with spaces around them they do not;
  // either way nothing reaches the column that it cannot hold.
  std::string key;
  // Each "é" takes two bytes in UTF-8, so the key is 100 characters but 200 bytes. A limit counted
  // in bytes would refuse the last request of this test. With a space on either side it is 102
  // characters, which shows that the length is measured before any trimming.
  for (int i = 0; i < 100; ++i) key += "\u00e9";
  expect_refusal(create(with(json::array({condition(" " + key + " ", "EQUALS", 1)}))), 400,
                 "contextKey must be between 1 and 100 characters");
  EXPECT_EQ(create(with(json::array({condition(key, "EQUALS", 1)}))).status, 200);
}

TEST_F(CriteriaEndpointsTest, OnlyTeamAdministratorsOfTheCriterionsTeamMayCreate) {
  const Uuid other_team = Uuid::v4();
  app_.execute(fmt::format("INSERT INTO teams (id, name, description) VALUES ({}, 'Search', '')",
                           quoted(other_team)));
  // An empty list of conditions is valid, as the 200 further down shows, so the refusals in
  // between come from the access check and not from the body.
  const json body = {{"criteriaId", criterion_.to_string()},
                     {"logicOperator", "AND"},
                     {"conditions", json::array()}};
  // Each token meets only half of the rule: the first has the right team without the role, the
  // second has the role in another team.
  for (const auto& token : {member_token("own-member", team_, false),
                            member_token("foreign-admin", other_team, true)}) {
    auto reply = create(body, token);
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.json()["code"], "policy_denied");
  }
  EXPECT_EQ(app_.request("POST", "/api/v1/rule-groups", std::nullopt, body).status, 401);
  EXPECT_EQ(value("SELECT COUNT(*) FROM rule_groups"), "0");

  auto allowed = create(body, member_token("own-admin", team_, true));
  ASSERT_EQ(allowed.status, 200) << allowed.body;
  EXPECT_EQ(value("SELECT actor_name FROM activity_log WHERE activity_type = 'rule_group_created'"),
            "own-admin");
  // Every decision of this check is recorded, the allowing one too.
  EXPECT_EQ(value("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'policy_deny' AND "
                  "entity_type = 'criteria' AND entity_id = " +
                  quoted(criterion_)),
            "2");
  // One allowance, for own-admin. The denials above stay at two because the request without a
  // token was answered 401 and left no policy_deny record for this criterion.
  EXPECT_EQ(value("SELECT COUNT(*) FROM activity_log WHERE activity_type = 'policy_allow' AND "
                  "entity_type = 'criteria' AND entity_id = " +
                  quoted(criterion_)),
            "1");
}

// --- update ------------------------------------------------------------------------------------

TEST_F(CriteriaEndpointsTest, AnUpdateRecordsAndAnnouncesOnlyARealChange) {
  const std::string group = created_group(json::array({condition("plan", "IN", {"pro"}, 0)}));
  published();
  // Kept to show later that sending equal conditions replaces the rows, even though it does not
  // count as a change.
  const std::string first_ids = value(
      "SELECT string_agg(id::text, ',') FROM rule_conditions WHERE group_id = '" + group + "'");

  // Nothing that decides what the group matches changes: no version, no activity, no news.
  for (const json& body :
       {json::object(), json{{"logicOperator", "AND"}},
        json{{"logicOperator", nullptr}, {"conditions", nullptr}},
        json{{"conditions", json::array({condition("plan", "IN", {"pro"}, 0)})}}}) {
    SCOPED_TRACE(body.dump());
    auto reply = update(group, body);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json()["logicOperator"], "AND");
    // A null field means the same as an absent one: the operator stays AND and the one condition
    // stays in place.
    EXPECT_EQ(reply.json()["conditions"].size(), 1u);
  }
  EXPECT_EQ(versions(), "1");
  EXPECT_EQ(activities("rule_group_updated"), "0");
  EXPECT_TRUE(published().empty());
  // The rewrite of equal conditions gave them new ids all the same.
  EXPECT_NE(value("SELECT string_agg(id::text, ',') FROM rule_conditions WHERE group_id = '" +
                  group + "'"),
            first_ids);

  auto reply = update(group, {{"logicOperator", "OR"}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["logicOperator"], "OR");
  EXPECT_EQ(versions(), "2");
  // The whole list is compared, so the operator must be the only entry; the untouched condition
  // may not appear.
  EXPECT_EQ(latest_change_list(), json::array({{{"path", "criteria[0].ruleGroups[0].logicOperator"},
                                                {"change_type", "changed"},
                                                {"before", "AND"},
                                                {"after", "OR"}}}));
  // The activity names the field logic_operator, while the change path says logicOperator. The
  // query has no ordering and relies on this being the only rule_group_updated row so far, so it
  // has to come before the next update.
  EXPECT_EQ(json::parse(value("SELECT metadata->'changed' FROM activity_log WHERE activity_type "
                              "= 'rule_group_updated'")),
            json::array({"logic_operator"}));
  EXPECT_EQ(published(), once());

  // An empty list removes every condition and keeps the operator.
  reply = update(group, {{"conditions", json::array()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json()["logicOperator"], "OR");
  EXPECT_EQ(reply.json()["conditions"], json::array());
  // The path goes down to the condition, since the group itself stays. When a whole group is
  // deleted, the path stops at ruleGroups[0].
  EXPECT_EQ(latest_change_list()[0]["path"], "criteria[0].ruleGroups[0].conditions[0]");
  EXPECT_EQ(latest_change_list()[0]["change_type"], "removed");
  EXPECT_EQ(versions(), "3");
  EXPECT_EQ(published(), once());
}

TEST_F(CriteriaEndpointsTest, ARefusedUpdateWritesNothing) {
  const std::string group = created_group(json::array({condition("plan", "IN", {"pro"}, 0)}));
  published();
  // Well-formed but belonging to no group, so it passes the parsing that stops "nope" with 400 and
  // fails at the lookup with 404. Kept as text because the message repeats it.
  const std::string missing = Uuid::v4().to_string();
  const std::vector<std::tuple<std::string, json, unsigned, std::string>> refused = {
      {"nope", {{"logicOperator", "OR"}}, 400, "invalid group id"},
      {missing, {{"logicOperator", "OR"}}, 404, "Record not found for id " + missing},
      {group,
       {{"conditions", json::array({condition("\t ", "EQUALS", 1)})}},
       400,
       "contextKey must be between 1 and 100 characters"},
      {group, {{"logicOperator", "or"}}, 400, ""},
      {group, {{"conditions", json::array({condition("plan", "in", 1)})}}, 400, ""},
      {group, json::array({"OR"}), 400, ""},  // the sequence form needs both fields
  };
  for (const auto& [id, body, status, message] : refused) {
    SCOPED_TRACE(id + " " + body.dump());
    expect_refusal(update(id, body), status, message);
  }
  // The rows aimed at this group tried to change its operator or its conditions, so the AND it was
  // created with must still be there.
  EXPECT_EQ(value("SELECT logic_operator FROM rule_groups WHERE id = '" + group + "'"), "AND");
  EXPECT_EQ(versions(), "1");
  EXPECT_EQ(activities("rule_group_updated"), "0");
  EXPECT_TRUE(published().empty());
}

// --- delete ------------------------------------------------------------------------------------

TEST_F(CriteriaEndpointsTest, DeletingTwiceWritesOnceAndAnswers204BothTimes) {
  const std::string group = created_group(json::array({condition("plan", "IN", {"pro"}, 0)}));
  published();

  auto first = remove(group);
  EXPECT_EQ(first.status, 204) << first.body;
  EXPECT_EQ(first.body, "");
  EXPECT_EQ(value("SELECT COUNT(*) FROM rule_groups"), "0");
  EXPECT_EQ(value("SELECT COUNT(*) FROM rule_conditions"), "0");
  EXPECT_EQ(versions(), "2");
  EXPECT_EQ(latest_change_list()[0]["path"], "criteria[0].ruleGroups[0]");
  EXPECT_EQ(latest_change_list()[0]["change_type"], "removed");
  // The conditions are gone by the time this is read, yet the record says there was 1, so the
  // count describes the group as it was before the deletion.
  EXPECT_EQ(value("SELECT description || '|' || (metadata->>'condition_count') FROM activity_log "
                  "WHERE activity_type = 'rule_group_deleted'"),
            "Removed rule group from 'checkout'|1");
  EXPECT_EQ(published(), once());

  // Deleting an absent group succeeds quietly, whereas updating one is a 404. Version, activity
  // and announcement all depend on a group really having been removed.
  EXPECT_EQ(remove(group).status, 204);
  EXPECT_EQ(versions(), "2");
  EXPECT_EQ(activities("rule_group_deleted"), "1");
  EXPECT_TRUE(published().empty());

  // The leniency covers only well-formed ids; a malformed one is still refused.
  expect_refusal(remove("not-a-uuid"), 400, "invalid group id");
}

// --- allocations -------------------------------------------------------------------------------

TEST_F(CriteriaEndpointsTest, AllocationsAreReplacedInRequestOrderRecordedAndAnnounced) {
  auto reply =
      allocate(criterion_.to_string(), {{"allocations",
                                         {{{"variantControl", "on"}, {"weight", 60}},
                                          {{"variantControl", " off "}, {"weight", 40}}}}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json body = reply.json();
  ASSERT_EQ(body.size(), 2u);
  EXPECT_EQ(body[0]["variantControl"], "on");
  EXPECT_EQ(body[1]["variantControl"], " off ");  // stored as sent
  EXPECT_EQ(body[1]["weight"], 40);
  // Looks up each answered id in the table, which ties every element of the answer to its own row
  // and not just to the request.
  for (const auto& allocation : body) {
    EXPECT_EQ(allocation["criteriaId"], criterion_.to_string());
    EXPECT_EQ(value("SELECT variant_control FROM variant_allocations WHERE id = '" +
                    allocation["id"].get<std::string>() + "'"),
              allocation["variantControl"]);
  }
  // Parsing into json sorts the members by name, so their order can be seen only in the raw text.
  // The seven characters show that id comes first.
  EXPECT_EQ(reply.body.substr(0, 7), R"([{"id":)");
  EXPECT_EQ(versions(), "1");
  EXPECT_EQ(value("SELECT actor_name || '|' || description || '|' || "
                  "(metadata->>'allocation_count') FROM activity_log "
                  "WHERE activity_type = 'feature_updated'"),
            "admin|Updated variant allocations for stage criterion|2");
  EXPECT_EQ(published(), once());

  // The sequence form; a sum under 100 and controls that name no variant are kept as they are.
  reply = allocate(criterion_.to_string(),
                   json::array({json::array({json::array({"x", 30}), json::array({"y", 20})})}));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // In the sequence form the outer array is the body, the next one its allocations field, and the
  // innermost ones hold control and weight. The earlier "on" and " off " are gone, so the new list
  // replaces the old one instead of adding to it.
  EXPECT_EQ(allocations(), "x=30,y=20");

  // An empty list removes them all, and is still a version.
  reply = allocate(criterion_.to_string(), {{"allocations", json::array()}});
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.body, "[]");
  EXPECT_EQ(allocations(), "");
  EXPECT_EQ(versions(), "3");
  EXPECT_EQ(value("SELECT metadata->>'allocation_count' FROM activity_log WHERE activity_type = "
                  "'feature_updated' ORDER BY created_at DESC LIMIT 1"),
            "0");
  // Two replacements have committed since the last drain. Both announce the same flag, so it is
  // the size of the multiset that tells them apart from one.
  EXPECT_EQ(published().size(), 2u);
}

TEST_F(CriteriaEndpointsTest, RefusedAllocationsKeepTheOldOnes) {
  ASSERT_EQ(allocate(criterion_.to_string(),
                     {{"allocations", {{{"variantControl", "old"}, {"weight", 100}}}}})
                .status,
            200);
  published();
  // Control and weight are taken as json rather than as string and int, so that rows can send
  // values of a wrong type or range, such as 1.5 or 3000000000.
  auto list = [](std::vector<std::pair<json, json>> items) {
    json out = json::array();
    for (auto& [control, weight] : items) {
      out.push_back({{"variantControl", control}, {"weight", weight}});
    }
    return json{{"allocations", out}};
  };
  const std::string criterion = criterion_.to_string();
  const std::string control_length = "variantControl must be between 1 and 100 characters";
  const std::string weight_range = "weight must be between 0 and 100";
  // Some rows also fix which check speaks first. A blank control followed by a weight of 500 is
  // reported as the control's length. The repeated "on" adds up to only 50, so the total cannot be
  // what refuses it. 60 and 41 are each in range and fail only as a sum of 101, while the 100
  // stored above is accepted.
  const std::vector<std::tuple<std::string, json, unsigned, std::string>> refused = {
      {criterion, list({{"on", 60}, {"off", 41}}), 400, "Total weight exceeds 100: got 101"},
      {criterion, list({{"on", -1}}), 400, weight_range},
      {criterion, list({{"on", 101}}), 400, weight_range},
      {criterion, list({{"  ", 10}, {"off", 500}}), 400, control_length},
      {criterion, list({{std::string(101, 'v'), 10}}), 400, control_length},
      {criterion, list({{" " + std::string(100, 'v'), 10}}), 400, control_length},
      {criterion, list({{"on", 30}, {"on", 20}}), 400, "Duplicate variantControl"},
      {criterion, list({{"on", 3000000000LL}}), 400, ""},  // not an i32
      {criterion, list({{"on", 1.5}}), 400, ""},
      {criterion, json{{"allocation", json::array()}}, 400, ""},
      {"nope", list({{"on", 10}}), 400, "invalid criteria id"},
      {Uuid::v4().to_string(), list({{"on", 10}}), 404, "Stage criterion not found"},
  };
  for (const auto& [id, body, status, message] : refused) {
    SCOPED_TRACE(id + " " + body.dump());
    expect_refusal(allocate(id, body), status, message);
  }
  EXPECT_EQ(allocations(), "old=100");
  EXPECT_EQ(versions(), "1");
  EXPECT_TRUE(published().empty());
}

TEST_F(CriteriaEndpointsTest, ConcurrentReplacementsApplyOneAfterTheOther) {
  // The version text expected at the end is written out for six requests, so the two must be
  // changed together.
  constexpr int kRequests = 6;
  std::vector<std::future<HttpReply>> replies;
  for (int i = 0; i < kRequests; ++i) {
    // launch::async gives each request a thread of its own; with the default policy a call may be
    // deferred until get() and the requests would then run in turn. The index is captured by value
    // because the loop goes on changing it.
    replies.push_back(std::async(std::launch::async, [this, i] {
      return allocate(criterion_.to_string(),
                      {{"allocations",
                        {{{"variantControl", fmt::format("a{}", i)}, {"weight", 50}},
                         {{"variantControl", fmt::format("b{}", i)}, {"weight", 50}}}}});
    }));
  }
  for (auto& reply : replies) {
    // get() waits for the request and rethrows what it threw, so all replacements are finished
    // before the tables are read.
    const HttpReply answer = reply.get();
    EXPECT_EQ(answer.status, 200) << answer.body;
  }
  // The last replacement's list, whole.
  const std::string left = allocations();
  bool one_list = false;
  // With the controls sorted, request 3 would leave "a3=50,b3=50". A mixture such as
  // "a1=50,b4=50", or the rows of two requests together, equals none of the six texts.
  for (int i = 0; i < kRequests; ++i) one_list |= left == fmt::format("a{0}=50,b{0}=50", i);
  EXPECT_TRUE(one_list) << left;
  // The numbers must run without gap or repeat, which holds only if each request takes its number
  // after the one before it is done.
  EXPECT_EQ(value("SELECT string_agg(version_number::text, ',' ORDER BY version_number) FROM "
                  "feature_versions"),
            "1,2,3,4,5,6");
  EXPECT_EQ(activities("feature_updated"), std::to_string(kRequests));
  EXPECT_EQ(published().size(), static_cast<std::size_t>(kRequests));
}

}  // namespace
}  // namespace quorvel::testing::criteria_test
