// The values of a SCIM user read from a User resource and from a PatchOp, the refusals with
// their types and texts, and the User resource rebuilt from the stored rows.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logic/identity/scim/scim_filter.hpp"
#include "logic/identity/scim/scim_user_resource.hpp"
#include "logic/identity/scim/scim_user_values.hpp"

namespace quorvel::testing::scim_user_values_test {
namespace {

using logic::ScimEmail;
using logic::ScimError;
using logic::ScimUserValues;
using nlohmann::json;

// Follows SCIM user data through three functions: validate_scim_user_body reads a full resource
// into ScimUserValues, parse_scim_user_ops applies a PatchOp to values already held, and
// build_scim_user_resource turns a joined database row into JSON. The first two return either
// values or a ScimError, and whole structs are compared, so a field changed by accident fails too.
// The patch and refusal cases sit in tables run by a loop, with kCurrent as the starting point of
// each patch and invalid() building the expected errors.
ScimError invalid(std::string_view type, std::string detail) {
  return ScimError::bad_request(type, std::move(detail));
}

TEST(ScimUserBody, StringsAreTrimmedBooleansLenientAndUnknownKeysIgnored) {
  // The flag after the body is the value for an absent "active". Here it is true and the text
  // "FALSE" overrides it; the second call passes false and leaves the key out.
  auto values = logic::validate_scim_user_body(
      json::parse(R"({"userName": "  alice ", "name": {"givenName": " Al ", "familyName": "  ",
                      "formatted": 3}, "externalId": null, "displayName": "Alice A",
                      "active": "FALSE", "schemas": 1, "password": "x",
                      "emails": {"value": " a@x.io ", "type": "work", "display": 1}})"),
      true);
  ASSERT_TRUE(values.has_value()) << values.error().detail;
  // Trimming leaves nothing of the blank familyName, so it becomes no value rather than an empty
  // string. The single object under emails is taken as a list of one, and its missing primary
  // reads as false.
  EXPECT_EQ(*values, (ScimUserValues{.user_name = "alice",
                                     .external_id = std::nullopt,
                                     .display_name = "Alice A",
                                     .given_name = "Al",
                                     .family_name = std::nullopt,
                                     .emails = {ScimEmail{"a@x.io", "work", false}},
                                     .active = false}));
  // Without "active" the default holds; entries without a value are dropped.
  auto defaulted = logic::validate_scim_user_body(
      json::parse(R"({"userName": "bob", "emails": [{"type": "work"}, {"value": "b@x", "primary": "True"}]})"),
      false);
  ASSERT_TRUE(defaulted.has_value());
  EXPECT_FALSE(defaulted->active);
  EXPECT_EQ(defaulted->emails, (std::vector<ScimEmail>{{"b@x", std::nullopt, true}}));
}

TEST(ScimUserBody, RefusalsCarryTheirTypeAndText) {
  struct Case {
    std::string body;
    ScimError error;
  };
  const auto value = logic::scim_type::kInvalidValue;
  // The bodies after the userName cases carry a valid name, so a missing one cannot hide the
  // refusal under test. A blank name counts as missing, a number as the wrong type. Booleans may
  // be given as text, but "yes" and the number 1 are refused.
  const std::vector<Case> cases = {
      {R"([])", invalid(logic::scim_type::kInvalidSyntax, "body must be a JSON object")},
      {R"({})", invalid(value, "userName is required")},
      {R"({"userName": "   "})", invalid(value, "userName is required")},
      {R"({"userName": 7})", invalid(value, "userName must be a string")},
      {R"({"userName": "a", "name": "x"})", invalid(value, "name must be an object")},
      {R"({"userName": "a", "name": {"givenName": 1}})", invalid(value, "name.givenName must be a string")},
      {R"({"userName": "a", "name": {"familyName": []}})", invalid(value, "name.familyName must be a string")},
      {R"({"userName": "a", "emails": "a@b"})", invalid(value, "emails must be an array")},
      {R"({"userName": "a", "emails": ["a@b"]})", invalid(value, "emails entries must be objects")},
      {R"({"userName": "a", "emails": [{"value": 1}]})", invalid(value, "emails.value must be a string")},
      {R"({"userName": "a", "emails": [{"value": "a@b", "type": 2}]})", invalid(value, "emails.type must be a string")},
      {R"({"userName": "a", "emails": [{"value": "a@b", "primary": "yes"}]})", invalid(value, "primary must be a boolean")},
      {R"({"userName": "a", "active": 1})", invalid(value, "active must be a boolean")},
      {R"({"userName": "a", "externalId": false})", invalid(value, "externalId must be a string")},
      {R"({"userName": "a", "displayName": {}})", invalid(value, "displayName must be a string")},
  };
  for (const auto& c : cases) {
    auto refused = logic::validate_scim_user_body(json::parse(c.body), true);
    // Ends the test at a body that is wrongly accepted, since error() must not be called on a
    // result that holds a value.
    ASSERT_FALSE(refused.has_value()) << c.body;
    EXPECT_EQ(refused.error(), c.error) << c.body;
  }
}

// The inner braces around the URN make an array of one string, while the outer list becomes an
// object because each element is a pair starting with a string.
json patch_of(const json& operations) {
  return json{{"schemas", {"urn:ietf:params:scim:api:messages:2.0:PatchOp"}},
              {"Operations", operations}};
}

// Every field is filled, so a cleared or overwritten one shows. The one e-mail is both primary and
// of type work, so the cases also show whether a change keeps these marks.
const ScimUserValues kCurrent{.user_name = "alice",
                              .external_id = "ext",
                              .display_name = "Alice",
                              .given_name = "Al",
                              .family_name = "Ice",
                              .emails = {ScimEmail{"a@x.io", "work", true}},
                              .active = true};

TEST(ScimUserPatch, OperationsApplyInOrderToTheCurrentValues) {
  struct Case {
    std::string name;
    json operations;
    ScimUserValues expected;
  };
  // Applies the change to a copy of kCurrent: a case states just what differs, and the comparison
  // still covers the untouched fields.
  auto with = [](auto change) {
    ScimUserValues values = kCurrent;
    change(values);
    return values;
  };
  // An ignored path is not an unsupported one: phoneNumbers, the enterprise department, the home
  // e-mail and name.formatted succeed without effect, while the paths in the refusal test end the
  // request. The op is matched in any case too, as "Replace" shows.
  const std::vector<Case> cases = {
      {"schema-prefixed path in any case",
       json::parse(R"([{"op": "Replace", "path": "URN:ietf:params:scim:schemas:core:2.0:User:userName", "value": " bob "}])"),
       with([](auto& v) { v.user_name = "bob"; })},
      {"ignored attributes change nothing",
       json::parse(R"([{"op": "add", "path": "phoneNumbers[type eq \"work\"].value", "value": "1"},
                       {"op": "add", "path": "phoneNumbers.value", "value": "1"},
                       {"op": "add", "path": "urn:ietf:params:scim:schemas:extension:enterprise:2.0:User:department", "value": "x"},
                       {"op": "add", "path": "emails[type eq home].value", "value": "h@x"},
                       {"op": "replace", "path": "name.formatted", "value": "x"}])"),
       kCurrent},
      {"removes clear optional values",
       json::parse(R"([{"op": "remove", "path": "externalId"}, {"op": "remove", "path": "name"},
                       {"op": "replace", "path": "displayName", "value": "  "}])"),
       with([](auto& v) {
         // Removing "name" clears both of its parts. displayName is replaced with blanks, which
         // trim to nothing and so clear it as well.
         v.external_id.reset();
         v.given_name.reset();
         v.family_name.reset();
         v.display_name.reset();
       })},
      {"name object sets only the parts it names",
       json::parse(R"([{"op": "replace", "path": "name", "value": {"familyName": "Doe"}}])"),
       with([](auto& v) { v.family_name = "Doe"; })},
      {"without a path members apply in name order",
       json::parse(R"([{"op": "replace", "value": {"displayName": "D", "active": "false"}}])"),
       with([](auto& v) {
         // nlohmann::json keeps object keys sorted, so active comes before displayName although
         // the body lists it second.
         v.display_name = "D";
         v.active = false;
       })},
      {"the work e-mail's value changes in place",
       json::parse(R"([{"op": "replace", "path": "emails[type eq \"work\"].value", "value": "n@x.io"}])"),
       with([](auto& v) { v.emails = {ScimEmail{"n@x.io", "work", true}}; })},
      {"a primary e-mail value on no e-mails adds a primary work entry",
       json::parse(R"([{"op": "remove", "path": "emails"},
                       {"op": "add", "path": "emails[primary eq true].value", "value": "p@x"}])"),
       with([](auto& v) { v.emails = {ScimEmail{"p@x", "work", true}}; })},
      {"the e-mail added last as primary is the only primary one",
       json::parse(R"([{"op": "add", "path": "emails", "value": [{"value": "b@x", "primary": true}]},
                       {"op": "add", "path": "emails", "value": [{"value": "c@x", "primary": true}]}])"),
       with([](auto& v) {
         v.emails = {ScimEmail{"a@x.io", "work", false}, ScimEmail{"b@x", std::nullopt, false},
                     ScimEmail{"c@x", std::nullopt, true}};
       })},
      {"removing the work value drops those entries",
       json::parse(R"([{"op": "remove", "path": "emails[type eq \"WORK\"].value"}])"),
       with([](auto& v) { v.emails.clear(); })},
  };
  for (const auto& c : cases) {
    auto patched = logic::parse_scim_user_ops(patch_of(c.operations), kCurrent);
    ASSERT_TRUE(patched.has_value()) << c.name << ": " << patched.error().detail;
    EXPECT_EQ(*patched, c.expected) << c.name;
  }
}

TEST(ScimUserPatch, RefusalsEndTheWholeRequest) {
  const auto value = logic::scim_type::kInvalidValue;
  const auto path = logic::scim_type::kInvalidPath;
  const auto syntax = logic::scim_type::kInvalidSyntax;
  struct Case {
    // The whole body is kept here, not just its operations, because the first cases vary the
    // envelope that patch_of fills in.
    json body;
    ScimError error;
  };
  // The keys schemas and Operations must match exactly, but the URN may be in any case: the
  // upper-case one passes and that body fails at the lower-case operations. The path is judged
  // before the value, so " Nick " without a value gets the path error, blanks included. Quotes
  // count inside a filter: [primary eq true] is supported, [primary eq "true"] is not. Without a
  // path the keys of the value act as paths, hence the refusal of schemas.
  const std::vector<Case> cases = {
      {json::parse(R"({"Operations": []})"), invalid(syntax, "schemas must contain the PatchOp schema")},
      {json::parse(R"({"Schemas": ["urn:ietf:params:scim:api:messages:2.0:PatchOp"], "Operations": []})"),
       invalid(syntax, "schemas must contain the PatchOp schema")},
      {json::parse(R"({"schemas": ["URN:IETF:PARAMS:SCIM:API:MESSAGES:2.0:PATCHOP"], "operations": []})"),
       invalid(syntax, "Operations must be an array")},
      {patch_of(json::parse(R"([{"op": "delete", "path": "active"}])")), invalid(syntax, "op must be add, replace or remove")},
      {patch_of(json::parse(R"([7])")), invalid(syntax, "op must be add, replace or remove")},
      {patch_of(json::parse(R"([{"op": "remove", "path": "userName"}])")),
       invalid(value, "userName is required and cannot be removed")},
      {patch_of(json::parse(R"([{"op": "remove", "path": "active"}])")),
       invalid(value, "active is required and cannot be removed")},
      {patch_of(json::parse(R"([{"op": "add", "path": "active"}])")), invalid(value, "active needs a value")},
      {patch_of(json::parse(R"([{"op": "add", "path": "displayName"}])")), invalid(value, "displayName needs a value")},
      {patch_of(json::parse(R"([{"op": "add", "path": "emails[type eq \"work\"].value"}])")),
       invalid(value, "emails.value needs a value")},
      {patch_of(json::parse(R"([{"op": "replace", "path": "userName", "value": null}])")),
       invalid(value, "userName is required")},
      {patch_of(json::parse(R"([{"op": "replace", "path": "name", "value": "x"}])")), invalid(value, "name must be an object")},
      {patch_of(json::parse(R"([{"op": "remove"}])")), invalid(path, "remove needs a path")},
      {patch_of(json::parse(R"([{"op": "add", "value": 1}])")),
       invalid(value, "an operation without path needs an object value")},
      {patch_of(json::parse(R"([{"op": "add", "path": 1, "value": 1}])")), invalid(path, "path must be a string")},
      {patch_of(json::parse(R"([{"op": "add", "path": " Nick "}])")), invalid(path, "unsupported path:  Nick ")},
      {patch_of(json::parse(R"([{"op": "add", "path": "emails[primary eq \"true\"].value", "value": "a@b"}])")),
       invalid(path, "unsupported path: emails[primary eq \"true\"].value")},
      {patch_of(json::parse(R"([{"op": "add", "path": "phoneNumbers[type eq \"work\"]x", "value": "1"}])")),
       invalid(path, "unsupported path: phoneNumbers[type eq \"work\"]x")},
      {patch_of(json::parse(R"([{"op": "replace", "value": {"schemas": []}}])")), invalid(path, "unsupported path: schemas")},
      {patch_of(json::parse(R"([{"op": "replace", "path": "active", "value": false}, {"op": "replace", "path": "active", "value": "no"}])")),
       invalid(value, "active must be a boolean")},
  };
  for (const auto& c : cases) {
    // In the last case the first operation is valid, yet the result is the error of the second and
    // no partly changed values.
    auto refused = logic::parse_scim_user_ops(c.body, kCurrent);
    ASSERT_FALSE(refused.has_value()) << c.body.dump();
    EXPECT_EQ(refused.error(), c.error) << c.body.dump();
  }
}

// Similar fields hold different values, so the expected JSON tells which one is used: active is
// true while enabled is false, and updated_at is later than scim_updated_at. The initialisers must
// stay in the order in which the struct declares its fields.
db::ScimUserJoinedRow stored_user() {
  const Timestamp created = parse_rfc3339("2026-01-02T03:04:05Z").value();
  return db::ScimUserJoinedRow{
      .user_id = Uuid::parse("0a0b0c0d-0000-4000-8000-000000000001").value(),
      .provider_id = Uuid::v4(),
      .external_id = std::nullopt,
      .user_name = "alice",
      .display_name = std::nullopt,
      .scim_created_at = created,
      .scim_updated_at = created + std::chrono::seconds(1),
      .active = true,
      .first_name = "Al",
      .last_name = "Ice",
      .email = "Al@X.io",
      .enabled = false,
      .disabled_by_admin = true,
      .username = "alice",
      .created_at = created,
      .updated_at = created + std::chrono::milliseconds(2250),
  };
}

TEST(ScimUserResource, IsBuiltFromTheStoredRowsWithItsGroups) {
  const auto user = stored_user();
  const Uuid group = Uuid::parse("0a0b0c0d-0000-4000-8000-0000000000ff").value();
  // The base ends in two slashes, yet the expected URLs have one before Users and Groups. The
  // nullptr means no selection, so the full resource comes back.
  const json resource =
      logic::build_scim_user_resource(user, {{group, "Eng"}}, "https://q.io/api/v1/scim/v2//", nullptr);
  // The text can be compared as a whole because dump() writes the keys sorted and without spaces.
  // lastModified follows the later update: 03:04:05 plus 2250 ms gives 03:04:07.250, while
  // created, a whole second, has no fraction. The absent external id and display name are left
  // out, not written as null.
  EXPECT_EQ(resource.dump(),
            R"({"active":true,"emails":[{"primary":true,"type":"work","value":"Al@X.io"}],)"
            R"("groups":[{"$ref":"https://q.io/api/v1/scim/v2/Groups/0a0b0c0d-0000-4000-8000-0000000000ff",)"
            R"("display":"Eng","value":"0a0b0c0d-0000-4000-8000-0000000000ff"}],)"
            R"("id":"0a0b0c0d-0000-4000-8000-000000000001","meta":{"created":"2026-01-02T03:04:05+00:00",)"
            R"("lastModified":"2026-01-02T03:04:07.250+00:00","location":)"
            R"("https://q.io/api/v1/scim/v2/Users/0a0b0c0d-0000-4000-8000-000000000001","resourceType":"User"},)"
            R"("name":{"familyName":"Ice","givenName":"Al"},)"
            R"("schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"alice"})");

  // Attribute names match in any case, and id and schemas come along although just userName was
  // asked for.
  const auto only_name = logic::parse_scim_list_query("attributes=USERNAME");
  EXPECT_EQ(logic::build_scim_user_resource(user, {}, "b", &only_name),
            json::parse(R"({"id":"0a0b0c0d-0000-4000-8000-000000000001",
                            "schemas":["urn:ietf:params:scim:schemas:core:2.0:User"],"userName":"alice"})"));
  const auto no_groups = logic::parse_scim_list_query("excludedAttributes=groups");
  const json without = logic::build_scim_user_resource(user, {{group, "Eng"}}, "b", &no_groups);
  // Checking meta as well catches a selection that drops more than the groups.
  EXPECT_FALSE(without.contains("groups"));
  EXPECT_TRUE(without.contains("meta"));
  // A user in no group gets an empty array, not a missing key: indexing a missing key would give
  // null, which does not equal [].
  EXPECT_EQ(logic::build_scim_user_resource(user, {}, "b", nullptr)["groups"], json::array());
}

}  // namespace
}  // namespace quorvel::testing::scim_user_values_test
