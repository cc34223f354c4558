// The audit trail's pure parts: the catalogue, the event record and its JSON, the query reader
// and validation, the page cursor, the export's cell encoding and file name, the per-caller
// export slots, and the shape of the reader's statement.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "crypto/base64.hpp"
#include "database/audit/audit_event.hpp"
#include "logic/audit/audit_catalogue.hpp"
#include "logic/audit/audit_cursor.hpp"
#include "logic/audit/audit_event.hpp"
#include "logic/audit/audit_export.hpp"
#include "logic/audit/audit_query.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::audit_model_test {
namespace {

using nlohmann::json;

// Builds activity rows, query strings and cursors in memory and compares what the audit code makes
// of them, often as exact text. A row becomes an event against one fixed source, and the event is
// then checked field by field or as JSON, CSV or NDJSON. A query string is first deserialized and
// then validated into a filter, and both stages have their own errors. SQL is only built and
// compared, not run. The two short parsers dereference their result unchecked, so they must be
// given valid literals.
Uuid id(std::string_view text) { return *Uuid::parse(text); }
Timestamp at(std::string_view text) { return *parse_rfc3339(text); }

// The ids all differ, so a field filled from the wrong one shows up in the compared text.
const Uuid kEvent = id("11111111-1111-4111-8111-111111111111");
const Uuid kActor = id("22222222-2222-4222-8222-222222222222");
const Uuid kTeam = id("33333333-3333-4333-8333-333333333333");
const Uuid kInstallation = id("44444444-4444-4444-8444-444444444444");
// Uses kInstallation, so it has to be defined after it.
const db::AuditSource kSource{"quorvel", kInstallation, "2.0.1"};

// The actor's name follows the id: with an actor it is "ann", without one it is absent. The system
// client flag is separate and changes nothing else in the row. The time has two fraction digits so
// that padding to six can be seen.
db::AuditRow row(std::string type, std::optional<json> metadata = std::nullopt,
                 std::optional<Uuid> actor = std::nullopt, bool system_client = false) {
  return db::AuditRow{
      .activity = {.id = kEvent,
                   .activity_type = std::move(type),
                   .entity_type = "feature",
                   .entity_id = "f-1",
                   .actor_id = actor,
                   .actor_name = actor ? std::optional<std::string>("ann") : std::nullopt,
                   .description = "did it",
                   .metadata = std::move(metadata),
                   .created_at = at("2025-03-04T05:06:07.08Z"),
                   .team_id = std::nullopt},
      .tx_id = 7,
      .actor_is_system_client = system_client,
  };
}

// Takes a set so that a test can pass a braced list. The order in which the categories are written
// is lost here and cannot affect the result.
std::vector<std::string> types_of(std::set<AuditCategory> categories) {
  return find_audit_event_type(categories);
}

// --- catalogue -------------------------------------------------------------------------------

TEST(AuditCatalogue, HoldsEveryTypeOnceInItsOrder) {
  const auto catalogue = audit_catalogue();
  // Adding or removing a type means changing this number. It is an ASSERT because front() and
  // back() below need a catalogue that is not empty.
  ASSERT_EQ(catalogue.size(), 125u);
  std::set<std::string_view> seen;
  for (const auto& entry : catalogue) {
    // insert reports false for a type already seen, which is how a duplicate is caught.
    EXPECT_TRUE(seen.insert(entry.type).second) << entry.type;
    EXPECT_FALSE(entry.description.empty()) << entry.type;
  }
  EXPECT_EQ(catalogue.front().type, "feature_created");
  EXPECT_EQ(catalogue.front().description, "A feature was created.");
  EXPECT_EQ(catalogue.back().type, "edge_relay_removed");
  EXPECT_EQ(catalogue.back().category, AuditCategory::System);

  struct Case {
    std::string_view type;
    AuditCategory category;
    AuditOutcome outcome;
  };
  // The name of a type does not settle its category or outcome: scim_deactivation_blocked is
  // Denied while freeze_blocked is Blocked, and stage_approved belongs to Approval while
  // stage_deployed belongs to Stage.
  for (const auto& c : {
           Case{"policy_deny", AuditCategory::AccessPolicy, AuditOutcome::Denied},
           Case{"scheduled_change_blocked", AuditCategory::Safety, AuditOutcome::Blocked},
           Case{"freeze_blocked", AuditCategory::Safety, AuditOutcome::Blocked},
           Case{"scim_deactivation_blocked", AuditCategory::Sso, AuditOutcome::Denied},
           Case{"feature_created", AuditCategory::Feature, AuditOutcome::Success},
           Case{"rule_group_created", AuditCategory::Feature, AuditOutcome::Success},
           Case{"context_created", AuditCategory::Feature, AuditOutcome::Success},
           Case{"stage_approved", AuditCategory::Approval, AuditOutcome::Success},
           Case{"stage_deployed", AuditCategory::Stage, AuditOutcome::Success},
           Case{"rollout_template.created", AuditCategory::Pipeline, AuditOutcome::Success},
       }) {
    const auto* entry = find_catalogue_entry(c.type);
    // An unknown type gives a null pointer, so the test has to stop here before entry is read.
    ASSERT_NE(entry, nullptr) << c.type;
    EXPECT_EQ(entry->category, c.category) << c.type;
    EXPECT_EQ(entry->outcome, c.outcome) << c.type;
  }
  EXPECT_EQ(find_catalogue_entry("audit_exported")->description, "The audit log was exported.");
  EXPECT_EQ(find_catalogue_entry("Feature_Created"), nullptr);
}

TEST(AuditCatalogue, CategoriesResolveToTypesInCatalogueOrder) {
  EXPECT_EQ(types_of({AuditCategory::Audit}), std::vector<std::string>{"audit_exported"});
  EXPECT_EQ(types_of({AuditCategory::AccessPolicy}),
            (std::vector<std::string>{"policy_allow", "policy_deny"}));
  // No categories means no types here. The "no restriction" case is told apart earlier, by leaving
  // the filter's type list absent.
  EXPECT_TRUE(types_of({}).empty());

  const auto mixed = types_of({AuditCategory::Feature, AuditCategory::Safety});
  const std::vector<std::string> head = {
      "feature_created",         "feature_updated",       "feature_lifecycle_updated",
      "feature_deleted",         "feature_deployed",      "feature_enabled",
      "feature_disabled",        "kill_switch_activated", "kill_switch_deactivated",
      "stage_criteria_replaced", "rule_group_created",    "rule_group_updated",
      "rule_group_deleted",      "context_created",       "context_updated",
      "context_deleted"};
  // Guards begin() + head.size() below, which would run past the end of a shorter list. Only the
  // first sixteen types are compared, so types added later in the catalogue do not disturb this
  // test.
  ASSERT_GE(mixed.size(), head.size());
  EXPECT_EQ(std::vector<std::string>(mixed.begin(), mixed.begin() + head.size()), head);
}

TEST(AuditCatalogue, CategoryNamesAreExact) {
  EXPECT_EQ(parse_audit_category("access_policy").value(), AuditCategory::AccessPolicy);
  for (std::string_view name :
       {"feature", "stage", "approval", "safety", "access_policy", "auth", "sso", "user", "team",
        "role", "client", "environment", "pipeline", "integration", "audit", "system"}) {
    // Goes from name to category and back, so the two mappings cannot drift apart for these names.
    auto parsed = parse_audit_category(name);
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(category_name(*parsed), name);
  }
  EXPECT_EQ(parse_audit_category("Access_Policy").error(), "unknown category \"Access_Policy\"");
  EXPECT_EQ(parse_audit_category("accesspolicy").error(), "unknown category \"accesspolicy\"");
  // The expected text is a raw literal, so its backslashes are real characters: the quote, the
  // backslash and the newline of the input each come back as a two-character escape, and the
  // message stays on one line.
  EXPECT_EQ(parse_audit_category("a\"b\\c\n").error(), R"(unknown category "a\"b\\c\n")");
}

// --- the event record ------------------------------------------------------------------------

TEST(AuditEventRecord, CategoryAndOutcomeComeFromTheCatalogue) {
  // A type that the catalogue lacks is still turned into an event: it falls back to System and
  // Success and keeps its text. Lookup is by exact case, so Feature_Created takes the same path.
  auto unknown = audit_event_from_activity(row("custom_thing"), kSource);
  EXPECT_EQ(unknown.category, AuditCategory::System);
  EXPECT_EQ(unknown.outcome, AuditOutcome::Success);
  EXPECT_EQ(unknown.type, "custom_thing");
  auto case_differs = audit_event_from_activity(row("Feature_Created"), kSource);
  EXPECT_EQ(case_differs.category, AuditCategory::System);
  EXPECT_EQ(case_differs.type, "Feature_Created");
  EXPECT_EQ(audit_event_from_activity(row("policy_deny"), kSource).outcome, AuditOutcome::Denied);
}

TEST(AuditEventRecord, ActorKind) {
  struct Case {
    std::optional<json> metadata;
    std::optional<Uuid> actor;
    bool system_client;
    std::string kind;
  };
  // The order of precedence is a string actor_kind in the metadata, then the system client flag,
  // then the presence of an actor id, then "system". The number 5 is skipped as not being a
  // string, so those rows fall to the flag. In the last case actor_kind is an array element and
  // not a key, so it is not found.
  for (const auto& c : std::vector<Case>{
           {json{{"actor_kind", "scheduler"}}, kActor, false, "scheduler"},
           {json{{"actor_kind", 5}}, kActor, true, "system_client"},
           {json{{"actor_kind", 5}}, kActor, false, "user"},
           {std::nullopt, kActor, true, "system_client"},
           {std::nullopt, std::nullopt, false, "system"},
           {json::array({"actor_kind"}), std::nullopt, false, "system"},
       }) {
    auto event = audit_event_from_activity(row("x", c.metadata, c.actor, c.system_client), kSource);
    EXPECT_EQ(event.actor.kind, c.kind) << (c.metadata ? c.metadata->dump() : "none");
  }
  auto nobody = audit_event_from_activity(row("x"), kSource);
  EXPECT_FALSE(nobody.actor.id);
  EXPECT_FALSE(nobody.actor.name);
}

TEST(AuditEventRecord, TargetKeyAndEnvironmentFromTheMetadata) {
  const std::string env = "e0000000-0000-4000-8000-00000000000a";
  struct Case {
    json metadata;
    std::optional<std::string> key;
    std::optional<std::string> environment;
  };
  // For both fields the first usable value wins, not the first key present. feature_key 7 is not a
  // string, so key supplies "abc"; "no uuid" does not parse, so environmentId is used. Metadata
  // that is an array yields neither.
  for (const auto& c : std::vector<Case>{
           {json{{"feature_key", 7}, {"key", "abc"}}, "abc", std::nullopt},
           {json{{"feature_key", "flag-a"}, {"key", "abc"}}, "flag-a", std::nullopt},
           {json{{"environment_id", "no uuid"}, {"environmentId", env}}, std::nullopt, env},
           {json{{"environment_id", "E0000000-0000-4000-8000-00000000000A"}}, std::nullopt, env},
           {json{{"environment_id", "{e0000000-0000-4000-8000-00000000000a}"}}, std::nullopt, env},
           {json{{"environment_id", 5}, {"environmentId", env}}, std::nullopt, env},
           {json::array({1, 2}), std::nullopt, std::nullopt},
       }) {
    auto event = audit_event_from_activity(row("x", c.metadata), kSource);
    EXPECT_EQ(event.target.key, c.key) << c.metadata.dump();
    // Compared as text because the id comes out in one spelling: upper case and braces in the
    // metadata both become the plain lower-case form.
    EXPECT_EQ(
        event.environment_id ? std::optional(event.environment_id->to_string()) : std::nullopt,
        c.environment)
        << c.metadata.dump();
    // Reading the key and the environment leaves the metadata as it was, including values that
    // were passed over.
    EXPECT_EQ(event.metadata, c.metadata);
  }
}

TEST(AuditEventRecord, MissingOrNullMetadataIsTheEmptyObject) {
  EXPECT_EQ(audit_event_from_activity(row("x"), kSource).metadata, json::object());
  // This is an optional that holds a JSON null, which is not the same as an empty optional, so it
  // needs its own check.
  EXPECT_EQ(audit_event_from_activity(row("x", json(nullptr)), kSource).metadata, json::object());
}

TEST(AuditEventRecord, OccurredAtIsUtcWithSixDigits) {
  auto r = row("x");
  // 14:00 at +02:00 is 12:00 UTC. Whole seconds still get six zeros, and the .08 of the default
  // row becomes .080000, so all these times have the same width.
  r.activity.created_at = at("2025-01-01T14:00:00+02:00");
  EXPECT_EQ(audit_event_from_activity(r, kSource).occurred_at, "2025-01-01T12:00:00.000000Z");
  EXPECT_EQ(audit_event_from_activity(row("x"), kSource).occurred_at,
            "2025-03-04T05:06:07.080000Z");
}

TEST(AuditEventRecord, JsonFormWritesEveryKeyInOrder) {
  // Keys are deliberately out of order, at the top and inside "a". The environment id is in upper
  // case with braces, to show where it is normalised and where it is not.
  auto r = row("feature_created", json::parse(R"({"b":1,"a":{"d":1,"c":2},"feature_key":"flag-a",
                              "environment_id":"{E0000000-0000-4000-8000-00000000000A}"})"),
               kActor);
  r.activity.team_id = kTeam;
  r.activity.description = "Created \"x\"\n";
  // The event's own keys keep a fixed order that is not alphabetical, while the metadata's keys
  // come out sorted at both levels: a before b, c before d. The environment id is lower case in
  // its own field but unchanged inside the metadata.
  EXPECT_EQ(
      audit_event_json(audit_event_from_activity(r, kSource)),
      R"({"schema_version":1,"event_id":"11111111-1111-4111-8111-111111111111",)"
      R"("occurred_at":"2025-03-04T05:06:07.080000Z","type":"feature_created",)"
      R"("category":"feature","outcome":"success",)"
      R"("actor":{"id":"22222222-2222-4222-8222-222222222222","name":"ann","kind":"user"},)"
      R"("target":{"type":"feature","id":"f-1","key":"flag-a"},)"
      R"("team_id":"33333333-3333-4333-8333-333333333333",)"
      R"("environment_id":"e0000000-0000-4000-8000-00000000000a",)"
      R"("description":"Created \"x\"\n",)"
      R"("metadata":{"a":{"c":2,"d":1},"b":1,)"
      R"("environment_id":"{E0000000-0000-4000-8000-00000000000A}","feature_key":"flag-a"},)"
      R"("source":{"product":"quorvel","installation_id":"44444444-4444-4444-8444-444444444444",)"
      R"("version":"2.0.1"}})");

  // Absent values are written as null and their keys are not left out, so a consumer finds the
  // same keys in both events.
  const auto bare = audit_event_json(audit_event_from_activity(row("x"), kSource));
  EXPECT_NE(bare.find(R"("actor":{"id":null,"name":null,"kind":"system"})"), std::string::npos);
  EXPECT_NE(bare.find(R"("key":null},"team_id":null,"environment_id":null)"), std::string::npos);
  EXPECT_NE(bare.find(R"("metadata":{},)"), std::string::npos);
  EXPECT_EQ(json::parse(bare)["schema_version"], 1);
}

// --- query reading and validation ------------------------------------------------------------

TEST(AuditQueryReading, SplitsAndDecodesPairs) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  // Empty pieces between ampersands are dropped, but an empty key with a value is kept. The split
  // is at the first equals sign, so c=x=y gives the value x=y, and a name without one gets an
  // empty value.
  EXPECT_EQ(split_audit_query_pairs("a=1&&b&c=x=y&=v&d="),
            (Pairs{{"a", "1"}, {"b", ""}, {"c", "x=y"}, {"", "v"}, {"d", ""}}));
  // A plus sign means a space, and %2B becomes a real plus that is not turned into a space
  // afterwards. Broken escapes such as %zz and a cut-off %4 stay as typed.
  EXPECT_EQ(split_audit_query_pairs("k%20y=a+b%2B%zz%4"), (Pairs{{"k y", "a b+%zz%4"}}));
  // Bytes that are not valid UTF-8 become U+FFFD: one for the lone FF, and one for the two bytes
  // of the unfinished E2 82 sequence. The valid C3 A9 passes through.
  EXPECT_EQ(split_audit_query_pairs("v=%FF%C3%A9%E2%82"),
            (Pairs{{"v", "\xEF\xBF\xBD\xC3\xA9\xEF\xBF\xBD"}}));
  EXPECT_TRUE(split_audit_query_pairs("").empty());
}

TEST(AuditQueryReading, ListsAndRepeatedKeys) {
  // List keys may repeat and their items are joined in order. Items are trimmed and empty ones
  // dropped; a list with nothing left, such as "categories=,", counts as absent.
  auto query =
      AuditQuery::deserialize("types=a,b&types=c&excludeTypes=%20a%20,,b&categories=,").value();
  EXPECT_EQ(query.types, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(query.exclude_types, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(query.categories);
  EXPECT_FALSE(AuditQuery::deserialize("types=").value().types);

  // Keys that hold a single value may not repeat, even when both values are the same, as with
  // format below.
  EXPECT_EQ(AuditQuery::deserialize("from=a&from=b").error(),
            "invalid query: invalid type: sequence, expected a string");
  EXPECT_EQ(AuditQuery::deserialize("format=csv&format=csv").error(),
            "invalid query: invalid type: sequence, expected a string");
  // Keys are matched by exact case, so From is just an unknown key, and unknown keys may repeat. A
  // bare limit is present with empty text, which is not an error at this stage.
  auto other = AuditQuery::deserialize("From=x&limit&unknown=1&unknown=2").value();
  EXPECT_FALSE(other.from);
  EXPECT_EQ(other.limit, "");
}

// Returns the message of whichever stage fails first, reading or validation, and empty text when
// both succeed.
std::string validation_error(std::string_view query) {
  auto parsed = AuditQuery::deserialize(query);
  if (!parsed) return parsed.error();
  auto filter = parsed->validate();
  return filter ? "" : filter.error();
}

TEST(AuditQueryValidation, ErrorsInCheckOrder) {
  struct Case {
    std::string_view query;
    std::string_view message;
  };
  // An unescaped plus in an offset is decoded to a space, so the third query fails although the
  // same time with %2B is accepted below. One nanosecond is enough to put from after to. With two
  // bad fields only from is reported, because it is checked first. Unlike an empty list, an empty
  // actorId is refused.
  for (const auto& c : {
           Case{"from=yesterday", "from must be an RFC 3339 time"},
           Case{"to=2024-01-01", "to must be an RFC 3339 time"},
           Case{"from=2024-05-01T10:00:00+02:00", "from must be an RFC 3339 time"},
           Case{"from=2024-01-02T00:00:00Z&to=2024-01-01T00:00:00Z", "from must not be after to"},
           Case{"from=2024-01-01T00:00:00.000000001Z&to=2024-01-01T00:00:00Z",
                "from must not be after to"},
           Case{"from=bad&actorId=bad", "from must be an RFC 3339 time"},
           Case{"actorId=", "actorId must be a UUID"},
           Case{"actorId=nope", "actorId must be a UUID"},
           Case{"teamId=12", "teamId must be a UUID"},
           Case{"categories=feature,Feature", "unknown category \"Feature\""},
       }) {
    EXPECT_EQ(validation_error(c.query), c.message) << c.query;
  }
  // Equal bounds are allowed. UUIDs may be in braces, without hyphens or with the urn:uuid:
  // prefix.
  for (std::string_view fine :
       {"", "from=2024-05-01T10:00:00%2B02:00", "from=2024-01-01T00:00:00Z&to=2024-01-01T00:00:00Z",
        "actorId=%7B22222222-2222-4222-8222-222222222222%7D",
        "actorId=22222222222242228222222222222222",
        "teamId=urn:uuid:33333333-3333-4333-8333-33333333333A"}) {
    EXPECT_EQ(validation_error(fine), "") << fine;
  }
}

TEST(AuditQueryValidation, FilterAndSummary) {
  auto filter = AuditQuery::deserialize(
                    "from=2024-05-01T10:00:00.750%2B02:00&to=2024-06-01T00:00:00Z"
                    "&actorId=22222222-2222-4222-8222-222222222222&types=b,user_created,b"
                    "&excludeTypes=z&categories=user&entityType=feature&entityId=f-1&limit=5")
                    .value()
                    .validate()
                    .value();
  EXPECT_EQ(filter.from, at("2024-05-01T08:00:00.750Z"));
  EXPECT_EQ(filter.to, at("2024-06-01T00:00:00Z"));
  EXPECT_EQ(filter.actor_id, kActor);
  // With both given, types and categories are intersected: "b" is not a user type, so only
  // user_created stays. excludeTypes is passed on without a look at the catalogue, as "z" shows.
  EXPECT_EQ(filter.types, std::vector<std::string>{"user_created"});
  EXPECT_EQ(filter.exclude_types, std::vector<std::string>{"z"});
  EXPECT_EQ(filter.entity_type, "feature");
  EXPECT_EQ(filter.entity_id, "f-1");
  // validate does not carry over the query's limit of 5: limit, order and cursor keep the filter's
  // defaults.
  EXPECT_EQ(filter.limit, 100);
  EXPECT_EQ(filter.order, db::AuditOrder::Ascending);
  EXPECT_FALSE(filter.cursor);
  // The summary records what was asked for and not what the filter became: types still lists b,
  // user_created, b with its repeat. Times are rewritten in UTC, so 10:00:00.750 at +02:00 reads
  // 08:00:00.750Z.
  EXPECT_EQ(filter.summary, json::parse(R"({
      "from": "2024-05-01T08:00:00.750Z", "to": "2024-06-01T00:00:00Z",
      "filters": {"actor_id": "22222222-2222-4222-8222-222222222222",
                  "types": ["b", "user_created", "b"], "exclude_types": ["z"],
                  "categories": ["user"], "entity_type": "feature", "entity_id": "f-1"}})"));

  auto only_from = AuditQuery::deserialize("from=2024-01-01T00:00:00Z").value().validate().value();
  // Bounds and filters that were not given are left out of the summary and are not written as
  // null.
  EXPECT_EQ(only_from.summary, json::parse(R"({"from":"2024-01-01T00:00:00Z","filters":{}})"));
  EXPECT_FALSE(only_from.types);

  // A category that keeps none of the types matches nothing; it is not "every type".
  auto narrowed =
      AuditQuery::deserialize("categories=feature&types=user_created").value().validate().value();
  ASSERT_TRUE(narrowed.types);
  EXPECT_TRUE(narrowed.types->empty());
  // Categories on their own are expanded into their list of types.
  auto audit_only = AuditQuery::deserialize("categories=audit").value().validate().value();
  EXPECT_EQ(audit_only.types, std::vector<std::string>{"audit_exported"});
}

// --- the page cursor -------------------------------------------------------------------------

std::string wire(std::string_view json_text) { return crypto::base64url_encode(json_text); }

TEST(AuditCursorText, RoundTripsBothForms) {
  const db::AuditCursor legacy = db::LegacyPosition{at("2024-01-02T03:04:05.000006Z"), kEvent};
  // This is the largest 64-bit unsigned value. It travels as a JSON string, since readers that
  // keep numbers as doubles would lose its last digits.
  const db::AuditCursor committed = db::CommittedPosition{18446744073709551615ull, kEvent};
  EXPECT_EQ(
      *crypto::base64url_decode(encode_audit_cursor(legacy)),
      R"({"v":1,"l":true,"t":"2024-01-02T03:04:05.000006Z","i":"11111111-1111-4111-8111-111111111111"})");
  EXPECT_EQ(
      *crypto::base64url_decode(encode_audit_cursor(committed)),
      R"({"v":1,"l":false,"x":"18446744073709551615","i":"11111111-1111-4111-8111-111111111111"})");
  EXPECT_EQ(decode_audit_cursor(encode_audit_cursor(legacy)).value(), legacy);
  EXPECT_EQ(decode_audit_cursor(encode_audit_cursor(committed)).value(), committed);
  // The text has neither padding nor characters outside the URL-safe alphabet, so it can go into a
  // query string without escaping.
  EXPECT_EQ(encode_audit_cursor(committed).find_first_of("+/="), std::string::npos);
}

TEST(AuditCursorText, AcceptedSpellings) {
  const db::AuditCursor committed = db::CommittedPosition{42, kEvent};
  // All of these decode to the same position. Surrounding spaces, a leading plus, unknown keys and
  // other UUID spellings are tolerated, a field that belongs only to the other form is ignored,
  // and an array may give the values by place.
  for (
      std::string_view text : {
          R"( {"v":1,"l":false,"x":"+42","i":"11111111111141118111111111111111","extra":[1]} )",
          R"({"v":1,"l":false,"t":null,"x":"42","i":"{11111111-1111-4111-8111-111111111111}"})",
          R"([1,false,null,"42","11111111-1111-4111-8111-111111111111"])",
          R"({"v":1,"l":false,"t":"ignored","x":"42","i":"urn:uuid:11111111-1111-4111-8111-111111111111"})",
      }) {
    auto decoded = decode_audit_cursor(wire(text));
    ASSERT_TRUE(decoded) << text;
    EXPECT_EQ(*decoded, committed) << text;
  }
  // The mirror case: a legacy cursor ignores x, even when it is junk. 02:00 at +02:00 is midnight
  // UTC, so the instant is compared and not its spelling.
  auto legacy = decode_audit_cursor(wire(
      R"({"v":1,"l":true,"t":"2024-01-01T02:00:00+02:00","x":"junk","i":"11111111-1111-4111-8111-111111111111"})"));
  EXPECT_EQ(legacy.value(),
            db::AuditCursor(db::LegacyPosition{at("2024-01-01T00:00:00Z"), kEvent}));
}

TEST(AuditCursorText, RefusedSpellings) {
  // A valid cursor to start from, so that the added "=" is the only reason for the first refusal.
  const std::string good = encode_audit_cursor(db::CommittedPosition{42, kEvent});
  // The numeric limits are checked from both sides: -1 is below the range, and
  // 18446744073709551616 is one more than the largest value accepted above. Types are strict too:
  // a bare 42, 1.0 and "false" are refused, and so are a repeated key, a missing id and text after
  // the JSON.
  for (
      const std::string& text : std::vector<std::string>{
          good + "=",
          "not base64!",
          "",
          wire(R"({"v":2,"l":false,"x":"42","i":"11111111-1111-4111-8111-111111111111"})"),
          wire(R"({"v":1,"l":true,"i":"11111111-1111-4111-8111-111111111111"})"),
          wire(R"({"v":1,"l":false,"x":"-1","i":"11111111-1111-4111-8111-111111111111"})"),
          wire(R"({"v":1,"l":false,"x":42,"i":"11111111-1111-4111-8111-111111111111"})"),
          wire(
              R"({"v":1,"l":false,"x":"18446744073709551616","i":"11111111-1111-4111-8111-111111111111"})"),
          wire(R"({"v":1,"l":false,"x":"4 2","i":"11111111-1111-4111-8111-111111111111"})"),
          wire(R"({"v":1,"l":false,"x":"42","i":"nope"})"),
          wire(R"({"v":1,"l":false,"x":"42"})"),
          wire(R"({"v":1,"v":1,"l":false,"x":"42","i":"11111111-1111-4111-8111-111111111111"})"),
          wire(R"({"v":1.0,"l":false,"x":"42","i":"11111111-1111-4111-8111-111111111111"})"),
          wire(R"({"v":1,"l":"false","x":"42","i":"11111111-1111-4111-8111-111111111111"})"),
          wire(R"({"v":1,"l":true,"t":"yesterday","i":"11111111-1111-4111-8111-111111111111"})"),
          wire(R"([1,false,null,"42"])"),
          wire(R"({"v":1,"l":false,"x":"42","i":"11111111-1111-4111-8111-111111111111"} x)"),
      }) {
    auto decoded = decode_audit_cursor(text);
    ASSERT_FALSE(decoded) << text;
    // Each refusal gives the same message, so a caller cannot tell from it which part was wrong.
    EXPECT_EQ(decoded.error(), "invalid cursor");
  }
}

TEST(AuditCursorText, Order) {
  EXPECT_EQ(parse_audit_order(std::nullopt).value(), db::AuditOrder::Ascending);
  EXPECT_EQ(parse_audit_order("asc").value(), db::AuditOrder::Ascending);
  EXPECT_EQ(parse_audit_order("desc").value(), db::AuditOrder::Descending);
  EXPECT_EQ(parse_audit_order("DESC").error(), "unknown order \"DESC\": use asc or desc");
  // Empty text is not the same as no value: a missing order means ascending, but an empty one is
  // an error.
  EXPECT_EQ(parse_audit_order("").error(), "unknown order \"\": use asc or desc");
}

// --- export formats --------------------------------------------------------------------------

TEST(AuditExportFormat, CellsGuardFormulasAndQuote) {
  struct Case {
    std::string_view text;
    std::string_view cell;
  };
  // A spreadsheet may run a cell that begins with one of these characters as a formula, so an
  // apostrophe is put in front. Only the first character counts, so a=b is unchanged. Quoting
  // comes after the guard: =1,2 first becomes '=1,2 and is then quoted because of its comma, which
  // leaves the apostrophe inside the quotes.
  for (const auto& c : {
           Case{"", ""},
           Case{"plain", "plain"},
           Case{"-1", "'-1"},
           Case{"+cmd", "'+cmd"},
           Case{"=SUM(A1)", "'=SUM(A1)"},
           Case{"@x", "'@x"},
           Case{"\tx", "'\tx"},
           Case{"\rx", "\"'\rx\""},
           Case{"a,b", "\"a,b\""},
           Case{"say \"hi\"", "\"say \"\"hi\"\"\""},
           Case{"=1,2", "\"'=1,2\""},
           Case{"line\nbreak", "\"line\nbreak\""},
           Case{"a=b", "a=b"},
       }) {
    // The function appends, so each case needs a fresh string.
    std::string out;
    append_csv_cell(out, c.text);
    EXPECT_EQ(out, c.cell) << c.text;
  }
}

TEST(AuditExportFormat, CsvLineHasFifteenCells) {
  auto r = row("feature_created", json{{"feature_key", "k"}, {"note", "a,b"}}, kActor);
  r.activity.description = "=cmd";
  std::string line;
  append_csv_line(line, audit_event_from_activity(r, kSource));
  // The two empty cells after k are the absent team and environment ids; they keep their place so
  // that later columns do not shift. The metadata is one cell of JSON with its quotes doubled, and
  // the description gets the formula guard.
  EXPECT_EQ(line,
            "11111111-1111-4111-8111-111111111111,2025-03-04T05:06:07.080000Z,feature_created,"
            "feature,success,22222222-2222-4222-8222-222222222222,ann,user,feature,f-1,k,,,'=cmd,"
            "\"{\"\"feature_key\"\":\"\"k\"\",\"\"note\"\":\"\"a,b\"\"}\"\n");
  std::string ndjson;
  append_ndjson_line(ndjson, audit_event_from_activity(r, kSource));
  EXPECT_EQ(ndjson.back(), '\n');
  // Together with the check above, this means the only newline is the one that ends the record.
  EXPECT_EQ(std::count(ndjson.begin(), ndjson.end(), '\n'), 1);
}

TEST(AuditExportFormat, FormatAndFileName) {
  EXPECT_EQ(parse_export_format(std::nullopt).error(), "format is required (csv or ndjson)");
  EXPECT_EQ(parse_export_format("CSV").error(), "unknown format \"CSV\": use csv or ndjson");
  EXPECT_EQ(parse_export_format("csv").value(), ExportFormat::Csv);
  EXPECT_EQ(parse_export_format("ndjson").value(), ExportFormat::Ndjson);
  // Fractions of a second are cut off and not rounded: .750 leaves 000000, and 23:59:59.999999
  // below stays in 1999. Offsets are converted first, so 08:09:10 at +01:00 becomes 070910Z.
  EXPECT_EQ(export_file_name(at("2024-01-01T00:00:00.750Z"), at("2024-02-01T00:00:00Z"),
                             ExportFormat::Csv),
            "quorvel-audit-20240101T000000Z-20240201T000000Z.csv");
  EXPECT_EQ(export_file_name(at("1999-12-31T23:59:59.999999Z"), at("2024-02-01T08:09:10+01:00"),
                             ExportFormat::Ndjson),
            "quorvel-audit-19991231T235959Z-20240201T070910Z.ndjson");
}

// --- export slots ----------------------------------------------------------------------------

TEST(AuditExportSlots, TwoPerCallerEachGivenBackOnce) {
  auto throttle = ExportAuditThrottle::create();
  auto first = throttle->acquire_export_slot(kActor);
  auto second = throttle->acquire_export_slot(kActor);
  ASSERT_TRUE(first && second);
  // The third request for the same caller gets an empty optional and does not wait. The refused
  // attempt is not counted, as the running total of 2 below shows.
  EXPECT_FALSE(throttle->acquire_export_slot(kActor));
  EXPECT_TRUE(throttle->acquire_export_slot(kTeam));  // another caller; given back at once
  EXPECT_EQ(throttle->running(kActor), 2u);

  // Releases the slot while the object lives on, so its destructor later must not give back the
  // same slot again.
  release_export_slot(*first);
  release_export_slot(*first);  // a second release gives back nothing more
  EXPECT_EQ(throttle->running(kActor), 1u);
  {
    // Moving hands over the duty to give the slot back. The count stays at 1 when the emptied
    // source is destroyed, and drops to 0 only when moved leaves this block.
    auto moved = std::move(*second);
    EXPECT_FALSE(second->held());
    second.reset();  // the moved-from slot holds nothing
    EXPECT_EQ(throttle->running(kActor), 1u);
  }
  EXPECT_EQ(throttle->running(kActor), 0u);
  // A caller's entry is removed once its count reaches zero, kTeam's included, so the table does
  // not grow with every caller ever seen.
  EXPECT_EQ(throttle->tracked_callers(), 0u);
  EXPECT_TRUE(throttle->acquire_export_slot(kActor));
}

TEST(AuditExportSlots, SlotKeepsItsTableAlive) {
  // Declared outside the block so that it outlives the test's own handle to the throttle.
  std::optional<ExportAuditThrottle::Slot> slot;
  {
    auto throttle = ExportAuditThrottle::create();
    slot = throttle->acquire_export_slot(kActor);
  }
  slot.reset();  // gives back into a table only the slot still held
  // Repeated calls return the same object, so slots are counted across the whole process.
  EXPECT_EQ(process_export_audit_throttle(), process_export_audit_throttle());
}

// --- the reader's statement ------------------------------------------------------------------

TEST(AuditReaderStatement, AscendingWithoutFilters) {
  db::AuditFilter filter;
  auto statement = db::build_audit_statement(filter);
  // Legacy rows have no transaction id and come first ascending, ordered by time; the CASE is null
  // for committed rows, which follow by transaction id. The snapshot bound holds back rows at or
  // above the oldest transaction still running, so a page cannot move past a row that commits
  // later with a lower id. Each branch and the outer query share the one limit parameter.
  EXPECT_EQ(
      statement.sql,
      "SELECT p.*, p.tx_id::text AS tx_id_text, EXISTS(SELECT 1 FROM system_clients sc WHERE "
      "sc.id = p.actor_id) AS actor_is_system_client FROM ((SELECT a.*, 0 AS region FROM "
      "activity_log a WHERE a.tx_id IS NULL ORDER BY a.created_at ASC, a.id ASC LIMIT $1) UNION "
      "ALL (SELECT a.*, 1 AS region FROM activity_log a WHERE a.tx_id IS NOT NULL AND a.tx_id < "
      "pg_snapshot_xmin(pg_current_snapshot()) ORDER BY a.tx_id ASC, a.id ASC LIMIT $1)) p "
      "ORDER BY p.region ASC, p.tx_id ASC, CASE WHEN p.region = 0 THEN p.created_at END ASC, "
      "p.id ASC LIMIT $1");
  EXPECT_EQ(statement.params, (std::vector<db::Param>{"100"}));
}

TEST(AuditReaderStatement, DescendingWithFromAndCommittedCursor) {
  db::AuditFilter filter;
  filter.from = at("2024-01-01T00:00:00Z");
  filter.order = db::AuditOrder::Descending;
  filter.cursor = db::CommittedPosition{42, kEvent};
  filter.limit = 10;
  auto statement = db::build_audit_statement(filter);
  // Descending turns the regions round, so committed rows come first. The cursor's condition
  // applies only to its own region: the legacy rows all lie after it and are read from their
  // start. The from bound is inclusive and shares $1 between both branches.
  EXPECT_NE(statement.sql.find(
                "(SELECT a.*, 1 AS region FROM activity_log a WHERE a.tx_id IS NOT NULL AND "
                "a.tx_id < pg_snapshot_xmin(pg_current_snapshot()) AND a.created_at >= $1 AND "
                "(a.tx_id, a.id) < ($2::text::xid8, $3) ORDER BY a.tx_id DESC, a.id DESC LIMIT "
                "$4) UNION ALL (SELECT a.*, 0 AS region FROM activity_log a WHERE a.tx_id IS NULL "
                "AND a.created_at >= $1 ORDER BY a.created_at DESC, a.id DESC LIMIT $4)"),
            std::string::npos)
      << statement.sql;
  ASSERT_EQ(statement.params.size(), 4u);
  // The transaction id is bound as text and cast in the statement through text to xid8.
  EXPECT_EQ(statement.params[1], "42");
  EXPECT_EQ(statement.params[2], kEvent.to_string());
  EXPECT_EQ(statement.params[3], "10");
}

TEST(AuditReaderStatement, FiltersInFixedOrder) {
  // The fields are set in a different order from the one expected below, to show that the
  // placeholders do not depend on it.
  db::AuditFilter filter;
  filter.entity_id = "e";
  // An empty list still produces the ANY condition, which matches no row; an absent list would add
  // no condition at all.
  filter.types = std::vector<std::string>{};
  filter.exclude_types = std::vector<std::string>{"x"};
  filter.to = at("2024-01-01T00:00:00Z");
  filter.team_id = kTeam;
  filter.actor_id = kActor;
  filter.entity_type = "t";
  filter.cursor = db::LegacyPosition{at("2023-01-01T00:00:00Z"), kEvent};
  auto statement = db::build_audit_statement(filter);
  // The to bound is exclusive while from is inclusive, so equal bounds select nothing. The
  // cursor's strict comparison leaves out the row it names, so the next page does not repeat it.
  EXPECT_NE(statement.sql.find("WHERE a.tx_id IS NULL AND a.created_at < $1 AND a.actor_id = $2 "
                               "AND a.team_id = $3 AND a.activity_type = ANY($4) AND "
                               "a.activity_type <> ALL($5) AND a.entity_type = $6 AND "
                               "a.entity_id = $7 AND (a.created_at, a.id) > ($8, $9) ORDER BY"),
            std::string::npos)
      << statement.sql;
  // A legacy cursor read ascending goes on into the whole committed region.
  EXPECT_NE(statement.sql.find("a.entity_id = $7 ORDER BY a.tx_id ASC"), std::string::npos);
  // Seven filter values, two for the cursor and one for the limit.
  EXPECT_EQ(statement.params.size(), 10u);
}

}  // namespace
}  // namespace quorvel::logic::audit_model_test
