// What an inbound Jira body says: both body forms Jira sends and the ways a body is no Jira
// delivery, the status change a changelog reports, the delivery reference, the Jira user; the
// delivery hash over known texts; the stored actor read back; and the comment that reports an
// event's outcome on its issue, with its job.
#include "logic/integrations/jira/jira_inbound.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace quorvel::logic::jira_inbound_test {
namespace {

using nlohmann::json;

// --- Reading a body ----------------------------------------------------------------------------

struct ParsedCase {
  std::string name;
  json body;
  std::string issue_key;
  std::optional<std::string> status;
  bool status_changed;
  std::optional<std::string> delivery_ref;
  JiraActor actor;
};

void PrintTo(const ParsedCase& c, std::ostream* out) { *out << c.name; }

class JiraEventParseTest : public ::testing::TestWithParam<ParsedCase> {};

TEST_P(JiraEventParseTest, ReadsTheDelivery) {
  const auto& c = GetParam();
  auto event = parse_jira_event(c.body);
  ASSERT_TRUE(event) << jira_payload_error_text(event.error());
  EXPECT_EQ(event->issue_key, c.issue_key);
  EXPECT_EQ(event->status, c.status);
  EXPECT_EQ(event->status_changed, c.status_changed);
  EXPECT_EQ(event->delivery_ref, c.delivery_ref);
  EXPECT_EQ(event->actor, c.actor);
}

json issue(std::string key, json fields) { return json{{"key", key}, {"fields", fields}}; }
json status_named(json name) { return json{{"status", {{"name", name}}}}; }
json webhook(json issue_value, json extra = json::object()) {
  json body{{"webhookEvent", "jira:issue_updated"}, {"issue", issue_value}};
  body.update(extra);
  return body;
}
json changelog(json items, json id = 10042) {
  return json{{"changelog", {{"id", id}, {"items", items}}}};
}
json status_item(json to, std::string field = "status") {
  return json{{"field", field}, {"fromString", "To Do"}, {"toString", to}};
}

const JiraActor kNobody{};

INSTANTIATE_TEST_SUITE_P(
    Forms, JiraEventParseTest,
    ::testing::Values(
        // Automation: the issue itself, its key and status trimmed, the key upper-cased.
        ParsedCase{"automation_bare_issue",
                   issue("  proj-12 ", {{"status", {{"name", " Done "}}},
                                        {"updated", "2026-12-19T10:00:00.000+0000"}}),
                   "PROJ-12", "Done", true, "2026-12-19T10:00:00.000+0000", kNobody},
        ParsedCase{"automation_underscore_project", issue("proj_x-9", status_named("Done")),
                   "PROJ_X-9", "Done", true, std::nullopt, kNobody},
        // Automation with the issue wrapped, and its user.
        ParsedCase{"automation_issue_member",
                   json{{"issue", issue("PAY-1", status_named("In Review"))},
                        {"user", {{"accountId", " 5b10 "}, {"displayName", " Ada "}}}},
                   "PAY-1", "In Review", true, std::nullopt, JiraActor{"5b10", "Ada"}},
        // An `issue` that is no object leaves the top level as the issue.
        ParsedCase{"issue_member_not_an_object_but_key_and_fields",
                   json{{"issue", "PAY-1"}, {"key", "PAY-2"}, {"fields", status_named("Done")}},
                   "PAY-2", "Done", true, std::nullopt, kNobody},
        // A bare issue names no user even when the body has one.
        ParsedCase{
            "bare_issue_ignores_user",
            json{
                {"key", "PAY-3"}, {"fields", status_named("Done")}, {"user", {{"accountId", "x"}}}},
            "PAY-3", "Done", true, std::nullopt, kNobody},
        // Webhooks: the changelog's status item decides, whatever the fields say.
        ParsedCase{"webhook_status_item_wins",
                   webhook(issue("PAY-4", status_named("Done")),
                           changelog(json::array({status_item(" In Review ", "Status")}))),
                   "PAY-4", "In Review", true, "10042", kNobody},
        ParsedCase{"webhook_first_status_item_only",
                   webhook(issue("PAY-4", status_named("Done")),
                           changelog(json::array({status_item("QA", "assignee"),
                                                  status_item("Review", "STATUS"),
                                                  status_item("Later")}))),
                   "PAY-4", "Review", true, "10042", kNobody},
        // A status item without a new status keeps the fields' status and still counts.
        ParsedCase{"webhook_status_item_blank_to",
                   webhook(issue("PAY-4", status_named("Done")),
                           changelog(json::array({status_item("  ")}))),
                   "PAY-4", "Done", true, "10042", kNobody},
        ParsedCase{
            "webhook_status_item_without_any_status",
            webhook(issue("PAY-4", json::object()), changelog(json::array({status_item(nullptr)}))),
            "PAY-4", std::nullopt, false, "10042", kNobody},
        ParsedCase{"webhook_assignee_change_only",
                   webhook(issue("PAY-5", status_named("Done")),
                           changelog(json::array({status_item("grace", "assignee")}))),
                   "PAY-5", "Done", false, "10042", kNobody},
        ParsedCase{"webhook_items_not_an_array",
                   webhook(issue("PAY-5", status_named("Done")),
                           json{{"changelog", {{"id", "7"}, {"items", status_item("QA")}}}}),
                   "PAY-5", "Done", false, "7", kNobody},
        ParsedCase{"webhook_without_changelog_or_status", webhook(issue("PAY-6", nullptr)), "PAY-6",
                   std::nullopt, false, std::nullopt, kNobody},
        // The changelog id as a number and as a string give one reference.
        ParsedCase{"webhook_changelog_id_string",
                   webhook(issue("PAY-7", status_named("Done")),
                           changelog(json::array({status_item("QA")}), " 10042 ")),
                   "PAY-7", "QA", true, "10042", kNobody},
        // Without a usable changelog id, the issue's update time.
        ParsedCase{"webhook_changelog_id_blank_falls_back_to_updated",
                   webhook(issue("PAY-7", {{"updated", 1766138400000}}),
                           changelog(json::array({status_item("QA")}), "  ")),
                   "PAY-7", "QA", true, "1766138400000", kNobody},
        ParsedCase{"webhook_updated_without_changelog",
                   webhook(issue("PAY-7", {{"updated", " 2026-12-19 "}})), "PAY-7", std::nullopt,
                   false, "2026-12-19", kNobody},
        ParsedCase{"webhook_changelog_id_boolean",
                   webhook(issue("PAY-7", json::object()),
                           changelog(json::array({status_item("QA")}), true)),
                   "PAY-7", "QA", true, std::nullopt, kNobody},
        // The Jira user: Cloud's accountId, Data Center's key or name.
        ParsedCase{"actor_key_when_account_id_blank",
                   webhook(issue("PAY-8", json::object()),
                           json{{"user", {{"accountId", ""}, {"key", "jdoe"}, {"name", "jd"}}}}),
                   "PAY-8", std::nullopt, false, std::nullopt, JiraActor{"jdoe", std::nullopt}},
        ParsedCase{"actor_name_last",
                   webhook(issue("PAY-8", json::object()),
                           json{{"user", {{"accountId", 7}, {"name", "jd"}, {"displayName", 3}}}}),
                   "PAY-8", std::nullopt, false, std::nullopt, JiraActor{"jd", std::nullopt}},
        ParsedCase{"actor_not_an_object",
                   webhook(issue("PAY-8", json::object()), json{{"user", "jdoe"}}), "PAY-8",
                   std::nullopt, false, std::nullopt, kNobody}),
    [](const auto& info) { return info.param.name; });

TEST(JiraEventParse, KeepsTheIssueFields) {
  const json fields{{"status", {{"name", "Done"}}}, {"labels", {"prod"}}};
  auto from_object = parse_jira_event(issue("PAY-1", fields));
  ASSERT_TRUE(from_object);
  EXPECT_EQ(from_object->fields, fields);
  // Fields that are no object read as none.
  auto from_array = parse_jira_event(webhook(issue("PAY-1", json::array({1}))));
  ASSERT_TRUE(from_array);
  EXPECT_EQ(from_array->fields, json::object());
}

struct RefusedCase {
  std::string name;
  json body;
  JiraPayloadError error;
};

void PrintTo(const RefusedCase& c, std::ostream* out) { *out << c.name; }

class JiraEventRefusalTest : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(JiraEventRefusalTest, RefusesTheBody) {
  auto event = parse_jira_event(GetParam().body);
  ASSERT_FALSE(event) << event->issue_key;
  EXPECT_EQ(event.error(), GetParam().error);
}

using E = JiraPayloadError;

INSTANTIATE_TEST_SUITE_P(
    Bodies, JiraEventRefusalTest,
    ::testing::Values(
        RefusedCase{"array", json::array(), E::NotADelivery},
        RefusedCase{"string", "PAY-1", E::NotADelivery}, RefusedCase{"number", 42, E::NotADelivery},
        RefusedCase{"null", nullptr, E::NotADelivery},
        RefusedCase{"only_webhook_event", json{{"webhookEvent", nullptr}}, E::NotADelivery},
        RefusedCase{"webhook_issue_not_object",
                    json{{"webhookEvent", "x"},
                         {"issue", "PAY-1"},
                         {"key", "PAY-1"},
                         {"fields", json::object()}},
                    E::NotADelivery},
        RefusedCase{"issue_string_without_key_and_fields", json{{"issue", "PAY-1"}},
                    E::NotADelivery},
        RefusedCase{"key_without_fields", json{{"key", "PAY-1"}}, E::NotADelivery},
        RefusedCase{"one_letter_project", issue("P-1", status_named("Done")), E::BadIssueKey},
        RefusedCase{"issue_number_zero", issue("PROJ-0", status_named("Done")), E::BadIssueKey},
        RefusedCase{"leading_zero", issue("PROJ-012", status_named("Done")), E::BadIssueKey},
        RefusedCase{"no_dash", issue("PROJ12", status_named("Done")), E::BadIssueKey},
        RefusedCase{"key_not_a_string", json{{"key", 12}, {"fields", status_named("Done")}},
                    E::BadIssueKey},
        RefusedCase{"webhook_without_key", webhook(json{{"fields", status_named("Done")}}),
                    E::BadIssueKey},
        // The key is checked before the status.
        RefusedCase{"bad_key_and_no_status", issue("x", json::object()), E::BadIssueKey},
        RefusedCase{"automation_without_status", issue("PAY-1", json::object()), E::NoStatus},
        RefusedCase{"automation_blank_status", issue("PAY-1", status_named("   ")), E::NoStatus},
        RefusedCase{"automation_status_not_a_string", issue("PAY-1", status_named(3)), E::NoStatus},
        RefusedCase{"automation_status_not_an_object", issue("PAY-1", {{"status", "Done"}}),
                    E::NoStatus},
        RefusedCase{"automation_fields_not_an_object", issue("PAY-1", "Done"), E::NoStatus}),
    [](const auto& info) { return info.param.name; });

TEST(JiraEventParse, RefusalTexts) {
  EXPECT_EQ(jira_payload_error_text(E::NotADelivery), "body is not a Jira webhook or issue");
  EXPECT_EQ(jira_payload_error_text(E::BadIssueKey), "issue key is missing or invalid");
  EXPECT_EQ(jira_payload_error_text(E::NoStatus), "issue has no fields.status.name");
}

TEST(JiraScalarText, NumbersAsWrittenAndStringsTrimmed) {
  EXPECT_EQ(scalar_text(json(10123)), "10123");
  EXPECT_EQ(scalar_text(json(-4)), "-4");
  EXPECT_EQ(scalar_text(json(" a b ")), "a b");
  EXPECT_EQ(scalar_text(json("  ")), std::nullopt);
  EXPECT_EQ(scalar_text(json(true)), std::nullopt);
  EXPECT_EQ(scalar_text(json(nullptr)), std::nullopt);
  EXPECT_EQ(scalar_text(json::object()), std::nullopt);
}

// --- The delivery hash -------------------------------------------------------------------------

struct HashCase {
  std::string name;
  std::string issue_key;
  std::string status;
  std::vector<std::string> values;
  std::optional<std::string> delivery_ref;
  // SHA-256 of the compact JSON text in the comment, computed apart from this code.
  std::string expected;
};

void PrintTo(const HashCase& c, std::ostream* out) { *out << c.name; }

class JiraDeliveryHashTest : public ::testing::TestWithParam<HashCase> {};

TEST_P(JiraDeliveryHashTest, IsTheDigestOfTheCompactText) {
  const auto& c = GetParam();
  EXPECT_EQ(delivery_hash(c.issue_key, c.status, c.values, c.delivery_ref), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Known, JiraDeliveryHashTest,
    ::testing::Values(
        // ["PROJ-1","Done",[],null]
        HashCase{"no_values_no_reference",
                 "PROJ-1",
                 "Done",
                 {},
                 std::nullopt,
                 "0e2cbae960cfea8f326dba3039b40e17b13f18e9ea5ecf7909fc35d156cd0052"},
        // ["PAY-42","Done",["Production","Staging"],"10042"]
        HashCase{"values_sorted",
                 "PAY-42",
                 "Done",
                 {"Staging", "Production"},
                 "10042",
                 "c9549dc08beb18ca59a693e43fb28e6c9fd5d64ed329a530f5e3d6c666253d98"},
        HashCase{"values_already_sorted",
                 "PAY-42",
                 "Done",
                 {"Production", "Staging"},
                 "10042",
                 "c9549dc08beb18ca59a693e43fb28e6c9fd5d64ed329a530f5e3d6c666253d98"},
        // ["PAY-42","In Review",["B","Z","a","é"],"2026-12-19T10:00:00.000+0000"]: by bytes,
        // capitals before small letters, UTF-8 after ASCII.
        HashCase{"byte_order",
                 "PAY-42",
                 "In Review",
                 {"a", "\u00e9", "Z", "B"},
                 "2026-12-19T10:00:00.000+0000",
                 "7da359cccd1c7ab654e60174ca33feedcba9f791068a347ae455f2fc439bd2a2"},
        // ["PAY-42","Done",["prod","prod"],null]
        HashCase{"repeats_kept",
                 "PAY-42",
                 "Done",
                 {"prod", "prod"},
                 std::nullopt,
                 "d35887f390403aac4959cc846bded7ae584e086878f2e18e0714eac31205db2a"},
        // ["PAY-42","Say \"hi\"\n\\ \u0001 ü/",["a/b"],"7"]: quotes, backslash and control
        // characters escaped, other characters and "/" as they are.
        HashCase{"escapes",
                 "PAY-42",
                 "Say \"hi\"\n\\ \x01 \u00fc/",
                 {"a/b"},
                 "7",
                 "014ec7332d8c7ead091f571bbff3fb908a5db8c53332d3aaf206bccc9d8a813b"}),
    [](const auto& info) { return info.param.name; });

TEST(JiraDeliveryHash, EveryPartCounts) {
  const std::string base = delivery_hash("PAY-42", "Done", {"prod"}, "1");
  EXPECT_NE(delivery_hash("PAY-43", "Done", {"prod"}, "1"), base);
  EXPECT_NE(delivery_hash("PAY-42", "done", {"prod"}, "1"), base);
  EXPECT_NE(delivery_hash("PAY-42", "Done", {"prod", "prod"}, "1"), base);
  EXPECT_NE(delivery_hash("PAY-42", "Done", {"prod"}, "2"), base);
  // A missing reference is null, not an empty text.
  EXPECT_NE(delivery_hash("PAY-42", "Done", {"prod"}, std::nullopt),
            delivery_hash("PAY-42", "Done", {"prod"}, ""));
}

// --- The stored actor --------------------------------------------------------------------------

TEST(JiraActorJson, BothKeysInOrderNullWhenAbsent) {
  EXPECT_EQ(jira_actor_json(JiraActor{"5b10", "Ada"}).dump(),
            R"({"accountId":"5b10","displayName":"Ada"})");
  EXPECT_EQ(jira_actor_json(JiraActor{}).dump(), R"({"accountId":null,"displayName":null})");
}

TEST(JiraActorJson, ReadsBackObjectsAndPairs) {
  struct Case {
    json stored;
    std::optional<JiraActor> actor;
  };
  const std::vector<Case> cases{
      {json{{"accountId", "a"}, {"displayName", "Ada"}}, JiraActor{"a", "Ada"}},
      {json{{"accountId", nullptr}, {"extra", 1}}, JiraActor{}},
      {json::object(), JiraActor{}},
      {json{{"accountId", ""}}, JiraActor{"", std::nullopt}},
      {json::array({"a", nullptr}), JiraActor{"a", std::nullopt}},
      {json{{"accountId", 7}}, std::nullopt},
      {json{{"displayName", json::array()}}, std::nullopt},
      {json::array({"a"}), std::nullopt},
      {json::array({"a", "b", "c"}), std::nullopt},
      {json::array({"a", 1}), std::nullopt},
      {json("a"), std::nullopt},
      {json(nullptr), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(read_jira_actor(c.stored), c.actor) << c.stored.dump();
}

// --- The comment -------------------------------------------------------------------------------

RuleResult result(std::string feature, std::string environment, std::string action,
                  RuleOutcome outcome, std::optional<std::string> reason = std::nullopt) {
  return RuleResult{.feature_key = std::move(feature),
                    .environment = std::move(environment),
                    .action = std::move(action),
                    .outcome = outcome,
                    .reason = std::move(reason)};
}

TEST(JiraCommentLines, OneLinePerResultThenTheUnknowns) {
  const auto lines = inbound_comment_lines(
      "Done",
      {result("checkout", "production", "approve", RuleOutcome::Applied),
       result("checkout", "staging", "deploy", RuleOutcome::Refused, "not approved"),
       result("search", "production", "rollback", RuleOutcome::NoOp, ""),
       result("search", "staging", "request", RuleOutcome::Error, "database unavailable")},
      {"Prod EU", "qa"}, {"ghost-flag"});
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{
                        "Quorvel: Jira status 'Done'",
                        "checkout \u00b7 production: approve applied",
                        "checkout \u00b7 staging: deploy refused: not approved",
                        "search \u00b7 production: rollback no_op",
                        "search \u00b7 staging: request error: database unavailable",
                        "Unknown environment values: Prod EU, qa",
                        "Unknown features: ghost-flag",
                    }));
}

TEST(JiraCommentLines, UnknownsAloneAreReported) {
  EXPECT_EQ(
      inbound_comment_lines("QA", {}, {"moon"}, {}),
      (std::vector<std::string>{"Quorvel: Jira status 'QA'", "Unknown environment values: moon"}));
  EXPECT_EQ(inbound_comment_lines("QA", {}, {}, {"a", "b"}),
            (std::vector<std::string>{"Quorvel: Jira status 'QA'", "Unknown features: a, b"}));
  EXPECT_EQ(inbound_comment_lines("QA", {}, {}, {}), std::nullopt);
}

TEST(JiraCommentJob, OneCommentPerEvent) {
  const Uuid integration = Uuid::parse("0b8f6e0e-6a1c-4c39-9d8e-1f2a3b4c5d6e").value();
  const Uuid event = Uuid::parse("1C9A7F1F-7B2D-4D4A-8E9F-2A3B4C5D6E7F").value();
  const std::vector<std::string> lines{"Quorvel: Jira status 'Done'", "Unknown features: x"};
  auto job = inbound_comment_job(lines, integration, "PAY-42", event);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->integration_id, integration);
  EXPECT_EQ(job->issue_key, "PAY-42");
  EXPECT_EQ(job->feature_id, std::nullopt);
  EXPECT_EQ(job->kind, db::JiraOutboundJobKind::Comment);
  EXPECT_EQ(job->payload, (json{{"lines", lines}}));
  EXPECT_EQ(job->dedupe_key, "event:1c9a7f1f-7b2d-4d4a-8e9f-2a3b4c5d6e7f");
  EXPECT_FALSE(inbound_comment_job(std::nullopt, integration, "PAY-42", event));
}

}  // namespace
}  // namespace quorvel::logic::jira_inbound_test
