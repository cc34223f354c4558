// An identity provider's SCIM client listing its groups over HTTP: paging with its count rules,
// the Group resource and its projection, every filter form and every refused filter.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "api/identity/scim_groups_fixture.hpp"

namespace quorvel::testing::scim_groups_test {
namespace {

using scim_groups_fixture::kBase;
using scim_groups_fixture::kGroups;
using scim_groups_fixture::percent_encoded;
using nlohmann::json;

// Sends GET requests to the group listing and to single groups, and compares the answers with rows
// the tests wrote to the database themselves. Groups are seeded through the fixture's helpers or,
// in bulk, by direct SQL, and the expected order or member list is then read back or sorted by id,
// because ids are not known in advance. Queries go through list, which hands back the parsed page,
// or through scim where status, headers or raw bytes matter. The provider's stored last error is
// shared state: successful requests must leave it at "none", and a refused filter must replace it.
class ScimGroupsTest : public scim_groups_fixture::ScimGroupsFixture {};

TEST_F(ScimGroupsTest, AnEmptyProviderListsNothing) {
  // The only group belongs to another provider, so an empty answer shows that the listing is
  // limited to the provider whose token is used.
  add_group("elsewhere", std::nullopt, add_provider("other"));
  EXPECT_EQ(list(""), json::parse(R"({"Resources":[],"itemsPerPage":0,"schemas":)"
                                  R"(["urn:ietf:params:scim:api:messages:2.0:ListResponse"],)"
                                  R"("startIndex":1,"totalResults":0})"));
  // Without a token nothing is listed, and nothing is kept as the provider's error.
  expect_scim_error(scim("GET", kGroups, ""), 401, std::nullopt, "Unauthorized");
  // The 401 names no provider, so the provider's stored error has to stay untouched.
  EXPECT_EQ(last_error(), "none");
}

// The expected order is computed once by the database and every page is compared with a slice of
// it. That covers the default sizes, the clamping and the tie between equal creation times with
// one table.
TEST_F(ScimGroupsTest, PagesFollowCreationTimeThenIdAndTheCountRules) {
  // 205 groups a second apart, and two more of one instant at the end.
  app_.execute("INSERT INTO scim_groups (id, provider_id, display_name, created_at, updated_at) "
               "SELECT gen_random_uuid(), '" + provider_ + "', 'g' || n, "
               "timestamptz '2025-01-01' + n * interval '1 second', timestamptz '2025-01-01' "
               "FROM generate_series(1, 205) AS n");
  // Two groups share this instant, so creation time alone cannot order them. Only the id as second
  // key makes a page boundary between them repeatable.
  const std::string late = "timestamptz '2026-01-01'";
  add_group("same-a", std::nullopt, std::nullopt, late);
  add_group("same-b", std::nullopt, std::nullopt, late);
  const std::string member = scim_user("alice");
  // g1 has the earliest creation time, one second after the start of 2025, so it is the first
  // resource of every page that starts at 1. Its one member is what the last checks of this test
  // look for.
  join(value("SELECT id FROM scim_groups WHERE display_name = 'g1'"), member);
  std::vector<std::string> order;
  const std::string ordered =
      value("SELECT string_agg(id::text, ',' ORDER BY created_at, id) FROM scim_groups");
  // Each id is 36 characters of text followed by a comma, hence the step of 37. The last id has no
  // comma after it: it starts at 206 * 37 = 7622 and ends with the text at 7658.
  for (std::size_t at = 0; at < ordered.size(); at += 37) order.push_back(ordered.substr(at, 36));
  ASSERT_EQ(order.size(), 207u);

  // The sum of first and items must not exceed the 207 entries of order, because both are turned
  // into iterators. A page past the end is therefore written as 0 and 0, which gives an empty
  // slice.
  struct Case {
    std::string query;
    // A start below 1 or one that is no number comes back as 1, while one past the end comes back
    // unchanged, as 300 does.
    std::int64_t start;   // echoed startIndex
    std::size_t first;    // index in `order` of the first resource
    std::size_t items;
  };
  // Worked example: startIndex=201 with count=10 begins at index 200 and finds only indexes 200 to
  // 206, so 7 items. startIndex=206 with count=5 gets the last two groups, the ones that share an
  // instant.
  const std::vector<Case> cases = {
      // With members, 20 by default; without them, 100.
      {"", 1, 0, 20},
      {"attributes=displayName", 1, 0, 100},
      {"excludedAttributes=members", 1, 0, 100},
      {"count=30", 1, 0, 30},
      {"count=30&attributes=displayName", 1, 0, 30},
      // Clamped to 0..200; what is no integer is no count.
      {"count=500&attributes=id", 1, 0, 200},
      {"count=0", 1, 0, 0},
      {"count=-4", 1, 0, 0},
      {"count=abc", 1, 0, 20},
      {"count=+7", 1, 0, 7},
      // Of a repeated name the last value wins.
      {"count=1&count=3", 1, 0, 3},
      {"startIndex=201&count=10", 201, 200, 7},
      {"startIndex=0&count=2", 1, 0, 2},
      {"startIndex=-3&count=2", 1, 0, 2},
      {"startIndex=x&count=2", 1, 0, 2},
      {"startIndex=300", 300, 0, 0},
      {"startIndex=206&count=5", 206, 205, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json answer = list(c.query);
    EXPECT_EQ(answer["totalResults"], 207);
    EXPECT_EQ(answer["startIndex"], c.start);
    // itemsPerPage reports what the page holds, not what was asked: count=10 near the end answers
    // 7.
    EXPECT_EQ(answer["itemsPerPage"], c.items);
    const std::vector<std::string> expected(order.begin() + static_cast<long>(c.first),
                                            order.begin() + static_cast<long>(c.first + c.items));
    EXPECT_EQ(ids_of(answer), expected);
  }
  // Members come only when asked for.
  EXPECT_EQ(list("count=1")["Resources"][0]["members"].size(), 1u);
  // The same first group as in the line before, so the missing key comes from the exclusion and
  // not from a group that has no members.
  EXPECT_FALSE(list("count=1&excludedAttributes=members")["Resources"][0].contains("members"));
}

// Builds the full expected document by hand and compares it byte for byte, then checks for a range
// of projections which keys survive.
TEST_F(ScimGroupsTest, TheGroupResourceAndItsProjection) {
  const std::string alice = scim_user("alice");
  const std::string bob = scim_user("Bob");
  // An account without a SCIM link, made a member behind SCIM's back.
  const std::string local = value("SELECT id FROM users WHERE username = 'admin'");
  // The quotes in the name make the answer depend on JSON escaping. The fraction .891 shows that
  // times are cut to whole seconds, not rounded: the expected value ends in 07Z, not 08Z.
  const std::string ops =
      add_group("Ops \"core\"", "ext-ops", std::nullopt, "timestamptz '2025-03-04 05:06:07.891+00'");
  app_.execute("UPDATE scim_groups SET updated_at = timestamptz '2025-03-05 01:02:03.5+00' WHERE "
               "id = '" + ops + "'");
  for (const auto& user : {alice, bob, local}) join(ops, user);
  const std::string empty = add_group("empty");

  std::vector<std::string> members = {alice, bob, local};
  // Members are expected in id order. Sorting the lower-case text gives the same order as sorting
  // the UUID values, since the hyphens stand at fixed places.
  std::sort(members.begin(), members.end());
  json member_list = json::array();
  for (const auto& id : members) {
    // The local account has no SCIM user name, so its display is an empty string; the key itself
    // stays.
    member_list.push_back({{"$ref", std::string(kBase) + "/Users/" + id},
                           {"display", id == alice ? "alice" : id == bob ? "Bob" : ""},
                           {"value", id}});
  }
  const json expected = {
      {"displayName", "Ops \"core\""},
      {"externalId", "ext-ops"},
      {"id", ops},
      {"members", member_list},
      {"meta",
       {{"created", "2025-03-04T05:06:07Z"},
        {"lastModified", "2025-03-05T01:02:03Z"},
        {"location", std::string(kBase) + "/Groups/" + ops},
        {"resourceType", "Group"}}},
      {"schemas", {"urn:ietf:params:scim:schemas:core:2.0:Group"}},
  };
  // The id filter keeps the group "empty" out of the answer, so the whole body can be predicted.
  auto reply = scim("GET", std::string(kGroups) + "?filter=" + percent_encoded("id eq \"" + ops + "\""));
  ASSERT_EQ(reply.status, 200) << reply.body;
  // Compact, members in ascending byte order of their names.
  EXPECT_EQ(reply.body, json({{"Resources", json::array({expected})},
                              {"itemsPerPage", 1},
                              {"schemas", {"urn:ietf:params:scim:api:messages:2.0:ListResponse"}},
                              {"startIndex", 1},
                              {"totalResults", 1}})
                            .dump());
  // A group without external id has no such member; one without members an empty list.
  const json bare = list("filter=" + percent_encoded("displayName eq \"empty\""))["Resources"][0];
  // A missing external id drops the key altogether, whereas missing members leave an empty array.
  // A client can tell the two treatments apart, so both are pinned.
  EXPECT_FALSE(bare.contains("externalId"));
  EXPECT_EQ(bare["members"], json::array());
  EXPECT_EQ(bare["id"], empty);

  struct Case {
    std::string query;
    std::set<std::string> keys;
  };
  const std::set<std::string> all = {"displayName", "externalId", "id", "members", "meta", "schemas"};
  // id and schemas survive every selection, even when they are excluded by name. A sub-attribute
  // such as members.value selects nothing, an empty list counts as no list, and attributes wins
  // when both parameters are given.
  const std::vector<Case> cases = {
      {"attributes=displayName", {"displayName", "id", "schemas"}},
      {"attributes=MEMBERS,%20meta", {"id", "members", "meta", "schemas"}},
      {"attributes=members.value", {"id", "schemas"}},
      {"attributes=", all},
      {"excludedAttributes=members,externalId", {"displayName", "id", "meta", "schemas"}},
      {"excludedAttributes=id,schemas", all},
      {"attributes=displayName&excludedAttributes=displayName", {"displayName", "id", "schemas"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json resource =
        list(c.query + "&filter=" + percent_encoded("id eq \"" + ops + "\""))["Resources"][0];
    std::set<std::string> keys;
    for (const auto& [key, unused] : resource.items()) keys.insert(key);
    EXPECT_EQ(keys, c.keys);
    // A projection may drop the member list but must not shorten or reorder it.
    if (keys.contains("members")) {
      EXPECT_EQ(resource["members"], member_list);
    }
  }
}

// The group is large enough to exercise the streamed answer. The test requires that streaming
// changes neither the content nor the byte form, and that answers without members are sent with a
// known length instead.
TEST_F(ScimGroupsTest, AGroupOfThousandsOfMembersIsAnsweredWholeWithOrWithoutThem) {
  // 2,500 provisioned users, and one account without a SCIM link: all members of "big".
  app_.execute("INSERT INTO users (id, username, first_name, last_name, email) SELECT "
               "gen_random_uuid(), 'm' || n, 'f', 'l', 'm' || n || '@corp.io' FROM "
               "generate_series(1, 2500) n");
  // User m7 gets a name with quotes, a backslash and a non-ASCII letter, so that escaping inside
  // the streamed member list is checked too. The pattern leaves out admin, who must remain without
  // a SCIM link.
  app_.execute("INSERT INTO scim_users (user_id, provider_id, user_name) SELECT id, '" +
               provider_ + "', CASE WHEN username = 'm7' THEN 'Seven \"7\" \\ é' ELSE username END "
               "FROM users WHERE username ~ '^m[0-9]+$'");
  // An hour's difference puts big before small in the listing, which the expected ids below rely
  // on.
  const std::string big = add_group("big", "ext-big", std::nullopt, "now() - interval '1 hour'");
  const std::string small = add_group("small");
  app_.execute("INSERT INTO scim_group_members (group_id, user_id) SELECT '" + big +
               "', id FROM users WHERE username ~ '^m[0-9]+$' OR username = 'admin'");
  const std::string admin_id = value("SELECT id FROM users WHERE username = 'admin'");
  // With admin in both groups, a filter on that member matches two groups and can be paged.
  join(small, admin_id);

  // What the database holds, as members in id order.
  json members = json::array();
  // Each row reads id=name, and the outer join with COALESCE keeps admin as a row with nothing
  // after the equals sign. An inner join would lose that member and leave 2500.
  const std::string rows = value(
      "SELECT string_agg(m.user_id::text || '=' || COALESCE(s.user_name, ''), E'\\n' ORDER BY "
      "m.user_id) FROM scim_group_members m LEFT JOIN scim_users s ON s.user_id = m.user_id "
      "WHERE m.group_id = '" + big + "'");
  for (const auto line : std::views::split(rows, '\n')) {
    const std::string row(line.begin(), line.end());
    // The id takes positions 0 to 35 and the equals sign position 36, so the name starts at 37.
    // For admin the row is exactly 37 long, and substr at the end position yields an empty string
    // rather than throwing.
    const std::string id = row.substr(0, 36);
    members.push_back({{"$ref", std::string(kBase) + "/Users/" + id},
                       {"display", row.substr(37)},
                       {"value", id}});
  }
  ASSERT_EQ(members.size(), 2501u);

  auto whole = scim("GET", std::string(kGroups) + "/" + big);
  ASSERT_EQ(whole.status, 200) << whole.body.substr(0, 200);
  EXPECT_EQ(whole.header("Content-Type"), "application/scim+json");
  // Streamed, not held as one text: no length ahead.
  EXPECT_EQ(whole.header("Transfer-Encoding"), "chunked");
  const json resource = whole.json();
  EXPECT_EQ(resource["members"], members);
  // dump writes keys in ascending order, without spaces and with non-ASCII text unescaped, so
  // equality holds the streamed body to that same form.
  EXPECT_EQ(whole.body, resource.dump());
  EXPECT_EQ(resource["externalId"], "ext-big");

  // Without members: small, of known length, the same attributes otherwise.
  for (const std::string query :
       {"excludedAttributes=members", "excludedAttributes=MEMBERS,%20",
        "attributes=displayName,externalId,meta",
        "excludedAttributes=urn:ietf:params:scim:schemas:core:2.0:Group:members"}) {
    SCOPED_TRACE(query);
    auto bare = scim("GET", std::string(kGroups) + "/" + big + "?" + query);
    ASSERT_EQ(bare.status, 200) << bare.body;
    EXPECT_FALSE(bare.header("Transfer-Encoding").has_value());
    // Listing displayName, externalId and meta gives the same result as excluding members, because
    // id and schemas are added anyway. One expectation therefore serves all four queries.
    json expected = resource;
    expected.erase("members");
    EXPECT_EQ(bare.json(), expected);
  }
  // Only the members.
  auto only = scim("GET", std::string(kGroups) + "/" + big +
                              "?attributes=urn:ietf:params:scim:schemas:core:2.0:Group:Members");
  EXPECT_EQ(only.json(), (json{{"id", big},
                               {"members", members},
                               {"schemas", {"urn:ietf:params:scim:schemas:core:2.0:Group"}}}));

  // The listing: the same resource in its page, whatever the filter and paging around it.
  struct Case {
    std::string query;
    std::vector<std::string> ids;
    std::int64_t total;
    bool with_members;
  };
  // The total counts all matches whatever the page holds: count=1 returns big alone but still
  // reports 2. Filtering on members works even when members are left out of the answer.
  const std::vector<Case> cases = {
      {"", {big, small}, 2, true},
      {"count=1", {big}, 2, true},
      {"startIndex=2&count=1", {small}, 2, true},
      {"filter=" + percent_encoded("displayName eq \"big\""), {big}, 1, true},
      {"filter=" + percent_encoded("members eq \"" + admin_id + "\"") +
           "&excludedAttributes=members",
       {big, small},
       2,
       false},
      {"filter=" + percent_encoded("members eq \"" + admin_id + "\"") +
           "&startIndex=2&excludedAttributes=members",
       {small},
       2,
       false},
      {"filter=" + percent_encoded("externalId eq \"ext-big\"") + "&attributes=displayName",
       {big},
       1,
       false},
      {"count=1&attributes=urn:ietf:params:scim:schemas:core:2.0:Group:displayName",
       {big},
       2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto reply = scim("GET", std::string(kGroups) + (c.query.empty() ? "" : "?" + c.query));
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
    const json page = reply.json();
    EXPECT_EQ(reply.body, page.dump());
    EXPECT_EQ(ids_of(page), c.ids);
    EXPECT_EQ(page["totalResults"], c.total);
    for (const auto& listed : page["Resources"]) {
      EXPECT_EQ(listed.contains("members"), c.with_members);
      // Only big is compared in full: its entry in a page must equal the document served under its
      // own path.
      if (listed["id"] == big && c.with_members) {
        EXPECT_EQ(listed, resource);
      }
    }
  }
  EXPECT_EQ(last_error(), "none");
}

// Each filter must return exactly the named groups in creation order. A group of another provider
// with the same name, external id and member is there to show up if a filter ever loses its
// provider condition.
TEST_F(ScimGroupsTest, FiltersSelectByNameExternalIdIdAndMember) {
  const std::string alice = scim_user("alice");
  const std::string bob = scim_user("bob");
  // The staggered ages fix the result order as ops, ops2, blank, so the expected lists need no
  // sorting.
  const std::string ops = add_group("Ops", "ext-1", std::nullopt, "now() - interval '3 hours'");
  const std::string ops2 = add_group("Ops", std::nullopt, std::nullopt, "now() - interval '2 hours'");
  // An empty external id is a stored value, unlike ops2, which has none. The filter for an empty
  // string must find this group alone.
  const std::string blank = add_group("blank", "", std::nullopt, "now() - interval '1 hour'");
  const std::string other_provider = add_provider("other");
  const std::string foreign = add_group("Ops", "ext-1", other_provider);
  join(ops, alice);
  join(ops, bob);
  join(ops2, bob);
  join(foreign, alice);
  std::string upper = ops;
  // The cast is required because toupper is undefined for negative char values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string simple = ops;
  std::erase(simple, '-');

  struct Case {
    std::string filter;
    std::vector<std::string> ids;
  };
  // Values of displayName and externalId are compared exactly, while attribute names and operators
  // ignore case. Ids match in upper case, with the urn:uuid: prefix, in braces or without hyphens,
  // and an id that is no UUID matches nothing instead of failing. Two member conditions are met
  // separately: ops has both alice and bob, ops2 only bob.
  const std::vector<Case> cases = {
      {R"(displayName eq "Ops")", {ops, ops2}},
      {R"(displayName eq "ops")", {}},
      {R"(DISPLAYNAME EQ "Ops" AND externalId eq "ext-1")", {ops}},
      {R"(externalId eq "ext-1")", {ops}},
      {R"(externalId eq "")", {blank}},
      {R"(id eq ")" + ops + "\"", {ops}},
      {R"(id eq ")" + upper + "\"", {ops}},
      {R"(id eq "urn:uuid:)" + ops + "\"", {ops}},
      {R"(id eq "{)" + ops + "}\"", {ops}},
      {R"(id eq ")" + simple + "\"", {ops}},
      {R"(id eq "Ops")", {}},
      {R"(id eq ")" + foreign + "\"", {}},
      {R"(members eq ")" + bob + "\"", {ops, ops2}},
      {R"(members.value eq ")" + bob + "\"", {ops, ops2}},
      {R"(members[value eq ")" + bob + "\" ]", {ops, ops2}},
      {R"(Members[Value eq ")" + alice + "\" ]", {ops}},
      {R"(members eq "alice")", {}},
      {R"(members eq ")" + alice + R"(" and members eq ")" + bob + "\"", {ops}},
      {R"(displayName eq "Ops" and displayName eq "blank")", {}},
      // No stored text holds a NUL: such a value is no server failure, it matches nothing.
      {R"(displayName eq "Ops\u0000")", {}},
      {R"(externalId eq "\u0000")", {}},
      {"displayName eq \"Ops\"and externalId eq \"ext-1\"", {ops}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    const json answer = list("filter=" + percent_encoded(c.filter));
    EXPECT_EQ(ids_of(answer), c.ids);
    // Everything fits in one page here, so the total must equal the number of ids returned.
    EXPECT_EQ(answer["totalResults"], c.ids.size());
  }
  // A blank filter is none.
  EXPECT_EQ(list("filter=%20%20")["totalResults"], 3);
}

// Each malformed or unsupported filter must answer 400 with its own text, and the same text must
// be stored for the provider.
TEST_F(ScimGroupsTest, RefusedFiltersAreInvalidFilterErrorsKeptAsTheProvidersLastError) {
  add_group("Ops");
  struct Case {
    std::string filter;
    std::string detail;
  };
  // The attribute is echoed in the client's own spelling, as in Members.Display. In the filter
  // ending with a backslash and a quote, the backslash escapes the quote, so the string never
  // closes; an unknown escape such as \q is a different error.
  const std::vector<Case> cases = {
      {R"(displayName co "Ops")", "Unsupported filter operator: co"},
      {R"(displayName pr)", "Unsupported filter operator: pr"},
      {R"(title eq "Ops")", "Unsupported filter attribute: title"},
      {R"(Members.Display eq "x")", "Unsupported filter attribute: Members.Display"},
      {R"(not displayName eq "Ops")", "Unsupported filter attribute: not"},
      {R"(displayName eq "a" or displayName eq "b")", "Unsupported filter operator: or"},
      {R"((displayName eq "Ops"))", "Grouping is not supported"},
      {R"("displayName" eq "Ops")", "Expected an attribute name"},
      {R"(displayName "Ops")", "Expected the operator eq"},
      {R"(displayName)", "Expected the operator eq"},
      {R"(displayName eq)", "Expected a filter value"},
      {R"(displayName eq Ops)", "Expected a quoted string value"},
      {R"(displayName eq null)", "Expected a quoted string value"},
      {R"(displayName eq "Ops" and)", "Expected a filter condition"},
      {R"(displayName eq "Ops" "x")", "Unexpected token after value"},
      {R"(displayName eq "Ops" ()", "Unexpected token after value"},
      {R"(members[value eq "x")", "Expected ] after the value"},
      {R"(members[value eq "x"].display)", "Expected ] after the value"},
      {R"(displayName eq "Ops)", "Unterminated string"},
      {R"(displayName eq "Ops\")", "Unterminated string"},
      {R"(displayName eq "a\q")", "Invalid string literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.filter);
    auto reply = scim("GET", std::string(kGroups) + "?filter=" + percent_encoded(c.filter));
    expect_scim_error(reply, 400, "invalidFilter", c.detail);
    // Checked right after each request, since the next refusal overwrites it. The stored form is
    // status, error type, colon and detail.
    EXPECT_EQ(last_error(), "400 invalidFilter: " + c.detail);
  }
}

}  // namespace
}  // namespace quorvel::testing::scim_groups_test
