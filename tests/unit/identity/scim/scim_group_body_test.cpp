// The values of a SCIM group read from a Group resource and from a PatchOp: member values and
// their UUID forms, the paths of a group, the fold of all operations into one change and what
// that change makes of a group, the member limit of a request, and every refusal with its type
// and text.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "logic/identity/scim/scim_group_body.hpp"

namespace quorvel::testing::scim_group_body_test {
namespace {

using logic::GroupPatchPath;
using logic::GroupPatchTarget;
using logic::ScimError;
using logic::ScimGroupBody;
using logic::ScimGroupState;
using nlohmann::json;

// The three ids differ in their last digit alone and are in lower case with hyphens, the form that
// parsing must produce. The hex letters in them let the tests see whether upper case is folded.
constexpr std::string_view kA = "0a1b2c3d-0000-4000-8000-00000000000a";
constexpr std::string_view kB = "0a1b2c3d-0000-4000-8000-00000000000b";
constexpr std::string_view kC = "0a1b2c3d-0000-4000-8000-00000000000c";

// Every refusal in these tests is a bad request, tooMany included, so the type and the text are
// all that tell them apart.
ScimError invalid(std::string_view type, std::string detail) {
  return ScimError::bad_request(type, std::move(detail));
}

const auto kValue = logic::scim_type::kInvalidValue;
const auto kPath = logic::scim_type::kInvalidPath;
const auto kSyntax = logic::scim_type::kInvalidSyntax;
const auto kTooMany = logic::scim_type::kTooMany;

// `n` distinct member objects.
json member_objects(std::size_t n, std::size_t first = 0) {
  // The index is padded to the 12 digits of the last UUID group, so 7 ends in 000000000007.
  // Starting at `first` keeps two lists apart: (600) covers 0 to 599 and (400, 600) covers 600 to
  // 999.
  json members = json::array();
  for (std::size_t i = first; i < first + n; ++i) {
    // The doubled braces make an object with one key. With single braces the element would be an
    // array of two strings.
    members.push_back({{"value", fmt::format("00000000-0000-4000-8000-{:012}", i)}});
  }
  return members;
}

TEST(ScimGroupMemberValue, IsTrimmedAndUuidsTakeTheirStoredForm) {
  struct Case {
    std::string text;
    std::string expected;
  };
  // Upper case, braces, the urn:uuid prefix and missing hyphens all lead to the same stored text,
  // so one user cannot appear under several spellings. The last value is one digit short of a UUID
  // and is therefore kept as plain text.
  const std::vector<Case> cases = {
      {"  0A1B2C3D-0000-4000-8000-00000000000A ", std::string(kA)},
      {"{0a1b2c3d-0000-4000-8000-00000000000A}", std::string(kA)},
      {"urn:uuid:0a1b2c3d-0000-4000-8000-00000000000a", std::string(kA)},
      {"0a1b2c3d00004000800000000000000A", std::string(kA)},
      // Not a UUID: kept as sent (trimmed), refused later as no user of the provider.
      {" alice@example.com ", "alice@example.com"},
      {"0a1b2c3d-0000-4000-8000-00000000000", "0a1b2c3d-0000-4000-8000-00000000000"},
  };
  for (const auto& c : cases) {
    auto value = logic::parse_member_value(c.text);
    ASSERT_TRUE(value.has_value()) << c.text;
    EXPECT_EQ(*value, c.expected) << c.text;
  }
  // The no-break space U+00A0 counts as blank too, so trimming goes beyond ASCII white space.
  for (const std::string blank : {"", "   ", "\t\u00a0"}) {
    EXPECT_EQ(logic::parse_member_value(blank).error(),
              invalid(kValue, "members.value must not be empty"));
  }
}

TEST(ScimGroupBody, ValuesAreTrimmedMembersKeptInOrderAndOtherKeysIgnored) {
  struct Case {
    std::string name;
    std::string body;
    ScimGroupBody expected;
  };
  const std::string longest(255, 'x');
  // Together with the 255 ASCII letters above, this shows that the length limit counts characters.
  // A limit of 255 bytes would refuse this name at its 128th letter.
  const std::string longest_wide = [] {
    std::string text;
    for (int i = 0; i < 255; ++i) text += "\u00e9";  // 255 characters, 510 bytes
    return text;
  }();
  // The expected values are the name, the external id and the members. A missing or null member
  // list gives no list, while [] gives an empty one, and the two must stay distinct. Repeated
  // members are kept at this stage: kB, kA, kB stays three entries. Doubled braces in the fmt
  // texts stand for single ones.
  const std::vector<Case> cases = {
      {"full body",
       fmt::format(R"({{"schemas": ["x"], "id": "y", "meta": {{}}, "displayName": "  Eng ",
                      "externalId": " e1 ", "members": [{{"value": " {} ", "display": 1,
                      "$ref": 2}}, {{"value": "{}"}}, {{"value": "{}", "type": "User"}}]}})",
                   kB, kA, kB),
       {"Eng", "e1", std::vector<std::string>{std::string(kB), std::string(kA), std::string(kB)}}},
      {"no members key", R"({"displayName": "Eng"})", {"Eng", std::nullopt, std::nullopt}},
      {"null members and blank external id",
       R"({"displayName": "Eng", "externalId": "  ", "members": null})",
       {"Eng", std::nullopt, std::nullopt}},
      {"null external id",
       R"({"displayName": "Eng", "externalId": null})",
       {"Eng", std::nullopt, std::nullopt}},
      {"empty member list",
       R"({"displayName": "Eng", "members": []})",
       {"Eng", std::nullopt, std::vector<std::string>{}}},
      {"one member object instead of a list",
       fmt::format(R"({{"displayName": "Eng", "members": {{"value": "{}"}}}})", kC),
       {"Eng", std::nullopt, std::vector<std::string>{std::string(kC)}}},
      {"255 characters after trimming",
       fmt::format(R"({{"displayName": "  {}  "}})", longest),
       {longest, std::nullopt, std::nullopt}},
      {"255 characters of two bytes",
       fmt::format(R"({{"displayName": "{}"}})", longest_wide),
       {longest_wide, std::nullopt, std::nullopt}},
  };
  for (const auto& c : cases) {
    auto body = logic::validate_scim_group_body(json::parse(c.body));
    // The streamed message is evaluated only when the assertion fails, so error() is not read from
    // a result that holds a body.
    ASSERT_TRUE(body.has_value()) << c.name << ": " << body.error().detail;
    EXPECT_EQ(*body, c.expected) << c.name;
  }
}

TEST(ScimGroupBody, RefusalsCarryTheirTypeAndText) {
  struct Case {
    json body;
    ScimError error;
  };
  // Each number would be refused with "members.value must be a string" if it were read. Getting
  // tooMany instead shows that the length is checked before the elements.
  json too_many_invalid = json::array();
  for (int i = 0; i < 1001; ++i) too_many_invalid.push_back(i);  // never looked at
  // Keys of the body are case-sensitive, so "displayname" counts as a missing name, unlike the
  // paths of a patch. Members given as one object are read as a single member, which is why
  // {"display": "x"} is refused for its value and not for being no array. A name of 256 characters
  // is the first length refused.
  const std::vector<Case> cases = {
      {json::array(), invalid(kSyntax, "body must be a JSON object")},
      {"Eng", invalid(kSyntax, "body must be a JSON object")},
      {json::object(), invalid(kValue, "displayName is required")},
      {{{"displayname", "Eng"}}, invalid(kValue, "displayName is required")},
      {{{"displayName", nullptr}}, invalid(kValue, "displayName is required")},
      {{{"displayName", " \t "}}, invalid(kValue, "displayName is required")},
      {{{"displayName", 5}}, invalid(kValue, "displayName must be a string")},
      {{{"displayName", std::string(256, 'x')}}, invalid(kValue, "displayName is too long")},
      {{{"displayName", "Eng"}, {"externalId", 5}}, invalid(kValue, "externalId must be a string")},
      {{{"displayName", "Eng"}, {"members", "x"}}, invalid(kValue, "members must be an array")},
      {{{"displayName", "Eng"}, {"members", 3}}, invalid(kValue, "members must be an array")},
      {{{"displayName", "Eng"}, {"members", {{"display", "x"}}}},
       invalid(kValue, "members.value must be a string")},
      {{{"displayName", "Eng"}, {"members", json::array({std::string(kA)})}},
       invalid(kValue, "members.value must be a string")},
      {{{"displayName", "Eng"}, {"members", json::array({{{"value", 1}}})}},
       invalid(kValue, "members.value must be a string")},
      {{{"displayName", "Eng"}, {"members", json::array({{{"value", "  "}}})}},
       invalid(kValue, "members.value must not be empty")},
      {{{"displayName", "Eng"}, {"members", too_many_invalid}},
       invalid(kTooMany, "a group takes at most 1000 members per request")},
      // The name is checked before the members.
      {{{"displayName", 1}, {"members", too_many_invalid}},
       invalid(kValue, "displayName must be a string")},
  };
  for (const auto& c : cases) {
    auto refused = logic::validate_scim_group_body(c.body);
    ASSERT_FALSE(refused.has_value()) << c.body.dump();
    EXPECT_EQ(refused.error(), c.error) << c.body.dump();
  }
  // The limit is inclusive: 1000 members pass, and the 1001 above do not.
  auto most =
      logic::validate_scim_group_body({{"displayName", "Eng"}, {"members", member_objects(1000)}});
  ASSERT_TRUE(most.has_value());
  EXPECT_EQ(most->members->size(), 1000U);
}

TEST(ScimGroupPatchPath, AcceptsEveryFormOfTheGroupsPaths) {
  struct Case {
    std::string path;
    GroupPatchPath expected;
  };
  // Outer blanks, letter case and the schema prefix of the group are dropped before the name is
  // matched. A filter value goes through the same steps as a member value, so a braced upper-case
  // UUID comes out in its stored form and " alice " is trimmed. Blanks are accepted inside the
  // brackets and after eq. The second field stays empty for targets without a filter.
  const std::vector<Case> cases = {
      {"displayName", {GroupPatchTarget::DisplayName, {}}},
      {"DisplayName", {GroupPatchTarget::DisplayName, {}}},
      {"externalID", {GroupPatchTarget::ExternalId, {}}},
      {"  members \t", {GroupPatchTarget::Members, {}}},
      {"urn:ietf:params:scim:schemas:core:2.0:Group:displayName",
       {GroupPatchTarget::DisplayName, {}}},
      {"URN:IETF:PARAMS:SCIM:SCHEMAS:CORE:2.0:GROUP:members", {GroupPatchTarget::Members, {}}},
      {fmt::format(R"(members[value eq "{}"])", kA),
       {GroupPatchTarget::MemberFilter, std::string(kA)}},
      {R"(MEMBERS[VALUE EQ "0A1B2C3D-0000-4000-8000-00000000000A"])",
       {GroupPatchTarget::MemberFilter, std::string(kA)}},
      {R"(members[value eq "{0A1B2C3D-0000-4000-8000-00000000000A}"])",
       {GroupPatchTarget::MemberFilter, std::string(kA)}},
      {R"( members[  value eq   " alice "  ] )", {GroupPatchTarget::MemberFilter, "alice"}},
      // Taken literally: no escape is decoded.
      {R"(members[value eq "a\"b"])", {GroupPatchTarget::MemberFilter, R"(a\"b)"}},
      {fmt::format(R"(urn:ietf:params:scim:schemas:core:2.0:Group:members[value eq "{}"])", kB),
       {GroupPatchTarget::MemberFilter, std::string(kB)}},
  };
  for (const auto& c : cases) {
    auto path = logic::parse_group_patch_path(c.path);
    ASSERT_TRUE(path.has_value()) << c.path << ": " << path.error().detail;
    EXPECT_EQ(*path, c.expected) << c.path;
  }
}

TEST(ScimGroupPatchPath, RefusesEveryOtherShapeQuotingThePathAsSent) {
  // The refusal repeats the path untrimmed, so " emails " keeps its blanks in the text. An empty
  // path is refused like an unknown name, and the prefix of the User schema is not dropped as that
  // of Group is.
  const std::vector<std::string> unsupported = {
      "emails",
      " emails ",
      "",
      "members.value",
      "members[]",
      "members[value]",
      R"(members[value  eq "x"])",  // two blanks between value and eq
      R"(members[value eq x])",
      R"(members[value eq "x])",
      R"(members[value eq"x"])",
      R"(members[display eq "x"])",
      R"(members[value ne "x"])",
      R"(members[value eq "x"].display)",
      R"(urn:ietf:params:scim:schemas:core:2.0:User:displayName)",
  };
  for (const auto& path : unsupported) {
    auto refused = logic::parse_group_patch_path(path);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error(), invalid(kPath, "unsupported path: " + path)) << path;
  }
  // The shape of the filter is accepted here and its value is what fails, so the type is
  // invalidValue and not invalidPath.
  for (const std::string path : {R"(members[value eq ""])", R"(members[value eq "   "])"}) {
    auto refused = logic::parse_group_patch_path(path);
    ASSERT_FALSE(refused.has_value()) << path;
    EXPECT_EQ(refused.error(), invalid(kValue, "members.value must not be empty")) << path;
  }
}

// The inner braces make schemas an array with one text. That matters because the parser refuses
// schemas given as a plain string.
json patch_of(const json& operations) {
  return json{{"schemas", {"urn:ietf:params:scim:api:messages:2.0:PatchOp"}},
              {"Operations", operations}};
}

// The set ignores the order and repetition of its ids, so states compare by who is in the group.
std::set<std::string> members_of(std::initializer_list<std::string_view> ids) {
  std::set<std::string> members;
  for (const auto id : ids) members.emplace(id);
  return members;
}

// The starting state for the fold cases below. kC is left out of it on purpose of contrast: adding
// kC changes the group, adding kA or kB does not.
const ScimGroupState kCurrent{"Eng", "e1", members_of({kA, kB})};

// Parsing sees just the request and yields one patch, and resolving then applies that patch to the
// current state. The expected value is the complete state afterwards, not the difference.
TEST(ScimGroupPatch, FoldsTheOperationsIntoWhatTheyGiveInOrder) {
  struct Case {
    std::string name;
    json operations;
    ScimGroupState expected;
  };
  // Works on a copy of the starting state, so a case spells out just the field it expects to
  // change and the others are still compared.
  auto with = [](auto change) {
    ScimGroupState state = kCurrent;
    change(state);
    return state;
  };
  // {0}, {1} and {2} in a text become kA, kB and kC, and JSON's own braces have to be doubled.
  // fmt::runtime is needed because the text arrives as a parameter, so fmt cannot check it at
  // compile time.
  const auto ops = [](std::string text) {
    return json::parse(fmt::format(fmt::runtime(text), kA, kB, kC));
  };
  // For one member the last operation wins, and a replace discards earlier member operations. In
  // the longest case kC is added, the replace leaves {kB}, adding kA gives {kA, kB}, and removing
  // kB leaves {kA}. A remove of members without a value or with null clears the list. For the
  // external id, null and blanks both mean none. An operation without a path treats each key of
  // its value as a path, apart from id, meta and schemas, which it skips.
  const std::vector<Case> cases = {
      {"no operations", json::array(), kCurrent},
      {"op kinds in any letter case",
       ops(R"([{{"op": "Add", "path": "members", "value": [{{"value": "{2}"}}]}},
               {{"op": "REPLACE", "path": "displayName", "value": " Ops "}},
               {{"op": "Remove", "path": "externalId"}}])"),
       ScimGroupState{"Ops", std::nullopt, members_of({kA, kB, kC})}},
      {"adding a member already in changes nothing",
       ops(R"([{{"op": "add", "path": "members", "value": [{{"value": "{0}"}}]}}])"), kCurrent},
      {"removing a value that is no member changes nothing",
       ops(R"([{{"op": "remove", "path": "members[value eq \"{2}\"]"}}])"), kCurrent},
      {"replacing the name with itself changes nothing",
       ops(R"([{{"op": "replace", "path": "displayName", "value": "Eng"}}])"), kCurrent},
      {"add then remove leaves it out",
       ops(R"([{{"op": "add", "path": "members", "value": [{{"value": "{2}"}}]}},
               {{"op": "remove", "path": "members", "value": [{{"value": "{2}"}}]}}])"),
       kCurrent},
      {"remove then add leaves it in",
       ops(R"([{{"op": "remove", "path": "members[value eq \"{0}\"]"}},
               {{"op": "add", "path": "members", "value": {{"value": "{0}"}}}}])"),
       kCurrent},
      {"a braced upper-case filter value removes the stored member",
       ops(R"([{{"op": "remove", "path": "members[value eq \"{{0A1B2C3D-0000-4000-8000-00000000000A}}\"]"}}])"),
       with([](auto& s) { s.members = members_of({kB}); })},
      {"replace with an empty list",
       ops(R"([{{"op": "replace", "path": "members", "value": []}}])"),
       with([](auto& s) { s.members.clear(); })},
      {"remove of members without a value clears them",
       ops(R"([{{"op": "remove", "path": "members"}}])"), with([](auto& s) { s.members.clear(); })},
      {"remove of members with null clears them",
       ops(R"([{{"op": "remove", "path": "members", "value": null}}])"),
       with([](auto& s) { s.members.clear(); })},
      {"replace, then add and remove against the replacement",
       ops(R"([{{"op": "add", "path": "members", "value": [{{"value": "{2}"}}]}},
               {{"op": "replace", "path": "members", "value": [{{"value": "{1}"}}, {{"value": "{1}"}}]}},
               {{"op": "add", "path": "members", "value": [{{"value": "{0}"}}]}},
               {{"op": "remove", "path": "members[value eq \"{1}\"]"}}])"),
       with([](auto& s) { s.members = members_of({kA}); })},
      {"clear, then add", ops(R"([{{"op": "remove", "path": "members"}},
               {{"op": "add", "path": "members", "value": [{{"value": "{2}"}}]}}])"),
       with([](auto& s) { s.members = members_of({kC}); })},
      {"external id set", ops(R"([{{"op": "add", "path": "externalId", "value": " e2 "}}])"),
       with([](auto& s) { s.external_id = "e2"; })},
      {"external id replaced with null",
       ops(R"([{{"op": "replace", "path": "externalId", "value": null}}])"),
       with([](auto& s) { s.external_id.reset(); })},
      {"external id replaced with blanks",
       ops(R"([{{"op": "replace", "path": "externalId", "value": "  "}}])"),
       with([](auto& s) { s.external_id.reset(); })},
      {"remove of external id ignores its value",
       ops(R"([{{"op": "remove", "path": "externalId", "value": 5}}])"),
       with([](auto& s) { s.external_id.reset(); })},
      {"a removed external id set again", ops(R"([{{"op": "remove", "path": "externalId"}},
               {{"op": "replace", "path": "externalId", "value": "e3"}}])"),
       with([](auto& s) { s.external_id = "e3"; })},
      {"path-less replace skips id, meta and schemas in any case",
       ops(R"([{{"op": "replace", "value": {{"id": "x", "Meta": {{}}, "SCHEMAS": 1,
                                              "displayName": "n", "members": []}}}}])"),
       ScimGroupState{"n", "e1", {}}},
      {"path-less keys in any form, a filter among them",
       ops(R"([{{"op": "add", "value": {{"urn:ietf:params:scim:schemas:core:2.0:Group:externalId": "e9",
                                          "Members": [{{"value": "{2}"}}]}}}}])"),
       ScimGroupState{"Eng", "e9", members_of({kA, kB, kC})}},
      {"path-less empty object", ops(R"([{{"op": "add", "value": {{}}}}])"), kCurrent},
      {"null path is no path",
       ops(R"([{{"op": "replace", "path": null, "value": {{"displayName": "m"}}}}])"),
       with([](auto& s) { s.display_name = "m"; })},
  };
  for (const auto& c : cases) {
    auto patch = logic::parse_scim_group_ops(patch_of(c.operations));
    ASSERT_TRUE(patch.has_value()) << c.name << ": " << patch.error().detail;
    // Resolving takes the current state as an argument and returns a new one, so kCurrent serves
    // every case unchanged.
    const auto resolved = logic::resolve_group_patch(kCurrent, *patch);
    EXPECT_EQ(resolved, c.expected) << c.name;
    // The comparison must agree with the case: adding kC and removing it again has to count as the
    // same state, although the request held two operations.
    EXPECT_EQ(logic::same_group_state(resolved, kCurrent), c.expected == kCurrent) << c.name;
  }
  // The envelope in upper case is the PatchOp all the same; no operation changes nothing.
  auto empty = logic::parse_scim_group_ops(json::parse(
      R"({"schemas": ["x", 1, "URN:IETF:PARAMS:SCIM:API:MESSAGES:2.0:PATCHOP"], "Operations": []})"));
  // The list of schemas may hold other entries, even the number 1, as long as the PatchOp name is
  // among them.
  ASSERT_TRUE(empty.has_value());
  // An empty list of operations parses to a patch equal to a default-built one, so nothing in it
  // asks for a change.
  EXPECT_EQ(*empty, logic::GroupPatch{});
}

TEST(ScimGroupPatch, SameStateComparesBytes) {
  EXPECT_TRUE(logic::same_group_state(kCurrent, kCurrent));
  // A name that differs just in letter case is a change, so "eng" would replace "Eng".
  EXPECT_FALSE(logic::same_group_state(kCurrent, {"eng", "e1", members_of({kA, kB})}));
  EXPECT_FALSE(logic::same_group_state(kCurrent, {"Eng", std::nullopt, members_of({kA, kB})}));
  // A missing external id and an empty one are different states here. The parser turns blanks into
  // a missing id, so the empty form does not come from a request.
  EXPECT_FALSE(logic::same_group_state({"Eng", std::nullopt, {}}, {"Eng", "", {}}));
  EXPECT_FALSE(logic::same_group_state(kCurrent, {"Eng", "e1", members_of({kA})}));
}

TEST(ScimGroupPatch, RefusalsEndTheWholeRequest) {
  struct Case {
    json body;
    ScimError error;
  };
  // A valid member list for the last case, where the first operation has to pass for the second
  // one's error to be reported.
  const auto member = json::array({{{"value", std::string(kA)}}});
  // The keys schemas and Operations are case-sensitive, although the schema name inside the list
  // is not. A missing value and null are told apart by field: displayName answers "needs a value"
  // to the first and "is required" to the second, members answers "needs a value" to both, and
  // externalId refuses just the missing one, since null clears it. A filter path is valid for
  // remove alone, also when it appears as a key of a value without a path.
  const std::vector<Case> cases = {
      {json::array(), invalid(kSyntax, "schemas must contain the PatchOp schema")},
      {json::parse(R"({"Operations": []})"),
       invalid(kSyntax, "schemas must contain the PatchOp schema")},
      {json::parse(
           R"({"Schemas": ["urn:ietf:params:scim:api:messages:2.0:PatchOp"], "Operations": []})"),
       invalid(kSyntax, "schemas must contain the PatchOp schema")},
      {json::parse(
           R"({"schemas": "urn:ietf:params:scim:api:messages:2.0:PatchOp", "Operations": []})"),
       invalid(kSyntax, "schemas must contain the PatchOp schema")},
      {json::parse(
           R"({"schemas": ["urn:ietf:params:scim:api:messages:2.0:PatchOp"], "operations": []})"),
       invalid(kSyntax, "Operations must be an array")},
      {json::parse(
           R"({"schemas": ["urn:ietf:params:scim:api:messages:2.0:PatchOp"], "Operations": {}})"),
       invalid(kSyntax, "Operations must be an array")},
      {patch_of(json::parse(R"([{"op": "delete", "path": "members"}])")),
       invalid(kSyntax, "op must be add, replace or remove")},
      {patch_of(json::parse(R"([{"path": "members"}])")),
       invalid(kSyntax, "op must be add, replace or remove")},
      {patch_of(json::parse(R"([{"op": "", "path": "members"}])")),
       invalid(kSyntax, "op must be add, replace or remove")},
      {patch_of(json::parse(R"([{"op": 1}])")),
       invalid(kSyntax, "op must be add, replace or remove")},
      {patch_of(json::parse(R"(["add"])")), invalid(kSyntax, "op must be add, replace or remove")},
      // The op kind comes before the path's type, the type before its grammar, the grammar
      // before the value.
      {patch_of(json::parse(R"([{"op": "drop", "path": 5}])")),
       invalid(kSyntax, "op must be add, replace or remove")},
      {patch_of(json::parse(R"([{"op": "add", "path": 5, "value": 1}])")),
       invalid(kPath, "path must be a string")},
      {patch_of(json::parse(R"([{"op": "add", "path": ["members"]}])")),
       invalid(kPath, "path must be a string")},
      {patch_of(json::parse(R"([{"op": "add", "path": " emails "}])")),
       invalid(kPath, "unsupported path:  emails ")},
      {patch_of(json::parse(R"([{"op": "remove"}])")), invalid(kPath, "remove needs a path")},
      {patch_of(json::parse(R"([{"op": "remove", "path": null, "value": {}}])")),
       invalid(kPath, "remove needs a path")},
      {patch_of(json::parse(R"([{"op": "add"}])")),
       invalid(kValue, "an operation without path needs an object value")},
      {patch_of(json::parse(R"([{"op": "replace", "value": []}])")),
       invalid(kValue, "an operation without path needs an object value")},
      {patch_of(json::parse(R"([{"op": "replace", "value": {"foo": 1}}])")),
       invalid(kPath, "unsupported path: foo")},
      {patch_of(json::parse(R"([{"op": "add", "value": {"members[value eq \"x\"]": 1}}])")),
       invalid(kPath, "members[value eq ...] only supports remove")},
      {patch_of(json::parse(R"([{"op": "remove", "path": "displayName"}])")),
       invalid(kValue, "displayName is required and cannot be removed")},
      {patch_of(json::parse(R"([{"op": "add", "path": "displayName"}])")),
       invalid(kValue, "displayName needs a value")},
      {patch_of(json::parse(R"([{"op": "replace", "path": "displayName", "value": null}])")),
       invalid(kValue, "displayName is required")},
      {patch_of(json::parse(R"([{"op": "replace", "path": "displayName", "value": "  "}])")),
       invalid(kValue, "displayName is required")},
      {patch_of(json::parse(R"([{"op": "replace", "path": "displayName", "value": 5}])")),
       invalid(kValue, "displayName must be a string")},
      {patch_of(
           json{{{"op", "replace"}, {"path", "displayName"}, {"value", std::string(256, 'n')}}}),
       invalid(kValue, "displayName is too long")},
      {patch_of(json::parse(R"([{"op": "replace", "path": "externalId"}])")),
       invalid(kValue, "externalId needs a value")},
      {patch_of(json::parse(R"([{"op": "replace", "path": "externalId", "value": 5}])")),
       invalid(kValue, "externalId must be a string")},
      {patch_of(json::parse(R"([{"op": "add", "path": "members"}])")),
       invalid(kValue, "members needs a value")},
      {patch_of(json::parse(R"([{"op": "replace", "path": "members", "value": null}])")),
       invalid(kValue, "members needs a value")},
      {patch_of(json::parse(R"([{"op": "add", "path": "members", "value": "x"}])")),
       invalid(kValue, "members must be an array")},
      {patch_of(
           json::parse(R"([{"op": "remove", "path": "members", "value": [{"display": "x"}]}])")),
       invalid(kValue, "members.value must be a string")},
      {patch_of(json::parse(R"([{"op": "add", "path": "members[value eq \"x\"]"}])")),
       invalid(kPath, "members[value eq ...] only supports remove")},
      {patch_of(
           json::parse(R"([{"op": "replace", "path": "members[value eq \"x\"]", "value": []}])")),
       invalid(kPath, "members[value eq ...] only supports remove")},
      {patch_of(json::parse(R"([{"op": "remove", "path": "members[value eq \" \"]"}])")),
       invalid(kValue, "members.value must not be empty")},
      // A later operation's error comes only once the earlier ones passed.
      {patch_of(json::parse(R"([{"op": "add", "path": "emails"}, {"op": "bad"}])")),
       invalid(kPath, "unsupported path: emails")},
      {patch_of(json{{{"op", "add"}, {"path", "members"}, {"value", member}}, {{"op", "bad"}}}),
       invalid(kSyntax, "op must be add, replace or remove")},
  };
  for (const auto& c : cases) {
    auto refused = logic::parse_scim_group_ops(c.body);
    // A refusal carries no patch, so the operations before the failing one have no effect either.
    ASSERT_FALSE(refused.has_value()) << c.body.dump();
    EXPECT_EQ(refused.error(), c.error) << c.body.dump();
  }
}

TEST(ScimGroupPatch, CountsTheMemberValuesOfTheWholeRequest) {
  const auto too_many = invalid(kTooMany, "a group takes at most 1000 members per request");
  const auto add = [](const json& value) {
    return json{{"op", "add"}, {"path", "members"}, {"value", value}};
  };
  json repeated = json::array();
  // 501 copies of one id, sent twice, make 1002 values for a single member. The limit must count
  // values as sent, not distinct ones.
  for (int i = 0; i < 501; ++i) repeated.push_back({{"value", std::string(kA)}});
  json over_the_array = json::array();
  // A null holds no member value, so the answer tooMany shows that the array's length is looked at
  // before its elements.
  for (int i = 0; i < 1001; ++i) over_the_array.push_back(nullptr);
  struct Case {
    std::string name;
    json operations;
    bool refused;
  };
  // The count runs across all operations and includes values to remove. 600 and 400 make exactly
  // 1000 and pass. The refused sums are 600 + 401, 1000 + 1 for a filter, 999 + 2 and 500 + 501,
  // each 1001 and so one over the limit. Clearing the list names no member and adds 0, so it may
  // follow 1000 added values.
  const std::vector<Case> cases = {
      {"1000 over two operations",
       json::array({add(member_objects(600)), add(member_objects(400, 600))}), false},
      {"600 and 401", json::array({add(member_objects(600)), add(member_objects(401, 600))}), true},
      {"repetitions count", json::array({add(repeated), add(repeated)}), true},
      {"a filter counts one",
       json::array({add(member_objects(1000)),
                    {{"op", "remove"}, {"path", fmt::format(R"(members[value eq "{}"])", kA)}}}),
       true},
      {"removed values count",
       json::array({{{"op", "remove"}, {"path", "members"}, {"value", member_objects(999)}},
                    {{"op", "replace"}, {"path", "members"}, {"value", member_objects(2)}}}),
       true},
      {"path-less operations count",
       json::array({{{"op", "add"}, {"value", {{"members", member_objects(500)}}}},
                    {{"op", "replace"}, {"value", {{"members", member_objects(501)}}}}}),
       true},
      {"an array over 1000 is refused before its elements are read",
       json::array({add(over_the_array)}), true},
      {"clearing counts nothing",
       json::array({add(member_objects(1000)), {{"op", "remove"}, {"path", "members"}}}), false},
  };
  for (const auto& c : cases) {
    auto patch = logic::parse_scim_group_ops(patch_of(c.operations));
    if (c.refused) {
      // An unexpected success has no error to compare, so the test must end here before error() is
      // read.
      ASSERT_FALSE(patch.has_value()) << c.name;
      EXPECT_EQ(patch.error(), too_many) << c.name;
    } else {
      EXPECT_TRUE(patch.has_value()) << c.name << ": " << patch.error().detail;
    }
  }
  // The limit bounds the request, not the group it leaves.
  ScimGroupState big{"Eng", std::nullopt, {}};
  // Fills the group with the ids numbered 0 to 999. The request below adds 1000 to 1999, so no id
  // overlaps and the union must have 2000 members.
  for (const auto& value : member_objects(1000))
    big.members.insert(value["value"].get<std::string>());
  auto added =
      logic::parse_scim_group_ops(patch_of(json::array({add(member_objects(1000, 1000))})));
  ASSERT_TRUE(added.has_value());
  // Resolving applies no limit of its own: a request of 1000 values passes the parser, and the
  // group may grow past 1000 through several requests.
  EXPECT_EQ(logic::resolve_group_patch(big, *added).members.size(), 2000U);
}

}  // namespace
}  // namespace quorvel::testing::scim_group_body_test
