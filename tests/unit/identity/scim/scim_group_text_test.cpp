// The Group answers written piece by piece: byte for byte the compact dump of the resource
// trees they replace, for every attribute selection, for text that needs escaping or is not
// UTF-8, and for groups large enough to be streamed; a small answer stays one body of known
// length.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <vector>

#include "logic/identity/scim/scim_filter.hpp"
#include "logic/identity/scim/scim_group_resource.hpp"
#include "rest/identity/scim/scim_group_text.hpp"
#include "rest/identity/scim/scim_response.hpp"

namespace quorvel::testing::scim_group_text_test {
namespace {

using logic::GroupWithMembers;
using logic::ScimGroupMember;

// Compares two writers of the same Group: build_scim_group_resource makes a JSON tree that
// scim_json_response dumps, and ScimGroupText hands out the text in pieces. The expected text is
// computed from the tree at run time, so both sides must get the same group, kBase and parsed
// query. group_of supplies repeatable groups of a chosen size, joined drains the writer directly,
// and streamed_body drains the stream of a finished response. The last test covers
// scim_group_text_response, which picks between a plain body and a stream.
constexpr std::string_view kBase = "https://flags.example.com/api/v1/scim/v2/";

// The number fills the last 12 hex digits, so numbered(10) ends in 00000000000a. The width is a
// minimum: from 2^48 on the text grows past the length of a UUID.
Uuid numbered(std::uint64_t n) {
  return *Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n));
}

GroupWithMembers group_of(std::size_t members, std::optional<std::string> external_id,
                          std::string name = "Ops") {
  // The offset keeps the group's id apart from its members' ids, which run from 0 to members - 1.
  GroupWithMembers group{numbered(1'000'000 + members),
                         std::move(name),
                         std::move(external_id),
                         Timestamp(std::chrono::milliseconds(1'741'064'767'891)),
                         Timestamp(std::chrono::milliseconds(1'741'136'523'500)),
                         {}};
  // The first matching test wins: 0 and 35 get an empty name, 5 and 55 the quoted one, 11 and 22
  // the invalid bytes, 1 a plain address. It takes at least 12 members to have all four kinds.
  for (std::size_t i = 0; i < members; ++i) {
    // Names that need escaping, one that is not UTF-8, and accounts without a SCIM link.
    std::string user_name = i % 7 == 0    ? ""
                            : i % 5 == 0  ? "quote \"" + std::to_string(i) + "\" \\ \n"
                            : i % 11 == 0 ? "bad \xff\xfe utf-8"
                                          : "user" + std::to_string(i) + "@corp.example.com";
    group.members.push_back({numbered(i), std::move(user_name)});
  }
  return group;
}

std::string joined(rest::ScimGroupText text, std::size_t* pieces = nullptr) {
  std::string body;
  std::size_t count = 0;
  while (auto piece = text.next()) {
    body += *piece;
    ++count;
  }
  if (pieces) *pieces = count;
  return body;
}

std::string streamed_body(http::Response& response) {
  std::string body;
  while (true) {
    // The outer layer holds no value when reading fails, the inner one when the text has ended.
    // ASSERT cannot be used in a function that returns a string, so the break below keeps a failed
    // piece from being dereferenced.
    auto piece = response.stream->next();
    EXPECT_TRUE(piece.has_value());
    if (!piece || !*piece) break;
    body += **piece;
  }
  return body;
}

const std::vector<std::string> kSelections = {
    "",
    "attributes=displayName",
    "attributes=MEMBERS,%20meta",
    "attributes=members",
    "attributes=id",
    "attributes=externalId,displayName",
    "attributes=urn:ietf:params:scim:schemas:core:2.0:Group:members",
    "excludedAttributes=members",
    "excludedAttributes=meta,externalId",
    "excludedAttributes=id,schemas",
    "excludedAttributes=nothing",
};

TEST(ScimGroupText, OneResourceIsTheDumpOfItsTreeForEverySelection) {
  // The 60-member group is the smallest here with every kind of member name; the one with three
  // has an empty and two plain names. The external ids cover absent, filled and empty.
  const std::vector<GroupWithMembers> groups = {
      group_of(0, std::nullopt),
      group_of(3, "ext-ops", "Ops \"core\" \xc3\xa9"),
      group_of(60, ""),
      group_of(2'500, "ext-big"),
  };
  for (const auto& group : groups) {
    for (const auto& selection : kSelections) {
      SCOPED_TRACE(::testing::Message() << group.members.size() << " members, " << selection);
      const auto query = logic::parse_scim_list_query(selection);
      const std::string expected =
          rest::scim_json_response(200, logic::build_scim_group_resource(group, kBase, &query))
              .body;
      EXPECT_EQ(joined(rest::ScimGroupText::resource(group, kBase, query)), expected);
    }
  }
}

TEST(ScimGroupText, AListIsTheDumpOfTheListResponseWithItsGroups) {
  std::vector<GroupWithMembers> groups = {group_of(2, "a"), group_of(0, std::nullopt),
                                          group_of(1'200, "c")};
  for (const auto& selection : kSelections) {
    SCOPED_TRACE(selection);
    const auto query = logic::parse_scim_list_query(selection);
    json::Json resources = json::Json::array();
    for (const auto& group : groups) {
      resources.push_back(logic::build_scim_group_resource(group, kBase, &query));
    }
    // 1234 and 41 do not follow from the three groups, so both sides have to take them from the
    // arguments.
    const std::string expected =
        rest::scim_json_response(200, rest::scim_list_response(std::move(resources), 1234, 41))
            .body;
    EXPECT_EQ(joined(rest::ScimGroupText::list(groups, 1234, 41, kBase, query)), expected);
  }
  const auto none = logic::parse_scim_list_query("");
  EXPECT_EQ(
      joined(rest::ScimGroupText::list({}, 7, 300, kBase, none)),
      rest::scim_json_response(200, rest::scim_list_response(json::Json::array(), 7, 300)).body);
}

TEST(ScimGroupText, ALargeGroupIsStreamedInBoundedPiecesAndASmallOneIsOneBody) {
  const auto query = logic::parse_scim_list_query("");
  const auto small = group_of(2'000, "ext");
  auto whole =
      rest::scim_group_text_response(201, rest::ScimGroupText::resource(small, kBase, query));
  EXPECT_EQ(whole.status, 201u);
  EXPECT_FALSE(whole.stream);
  EXPECT_EQ(whole.headers.get("Content-Type"), "application/scim+json");
  EXPECT_EQ(
      whole.body,
      rest::scim_json_response(201, logic::build_scim_group_resource(small, kBase, &query)).body);

  const auto large = group_of(20'000, "ext");
  const std::string expected =
      rest::scim_json_response(200, logic::build_scim_group_resource(large, kBase, &query)).body;
  std::size_t pieces = 0;
  // Dividing by 80 KiB leaves room for uneven pieces: a text of 3,200,000 bytes must come in at
  // least 39.
  EXPECT_EQ(joined(rest::ScimGroupText::resource(large, kBase, query), &pieces), expected);
  // Some 64 KiB each, never the whole text at once.
  EXPECT_GE(pieces, expected.size() / (80 * 1024));
  auto streamed =
      rest::scim_group_text_response(200, rest::ScimGroupText::resource(large, kBase, query));
  // Has to hold before streamed_body, which dereferences the stream.
  ASSERT_TRUE(streamed.stream);
  EXPECT_TRUE(streamed.body.empty());
  EXPECT_EQ(streamed.headers.get("Content-Type"), "application/scim+json");
  EXPECT_EQ(streamed_body(streamed), expected);

  // Left out, the members cost nothing however many there are.
  const auto without = logic::parse_scim_list_query("excludedAttributes=members");
  auto bare =
      rest::scim_group_text_response(200, rest::ScimGroupText::resource(large, kBase, without));
  // These are the same 20,000 members as in the streamed answer: the selected text decides, not
  // the size of the group.
  EXPECT_FALSE(bare.stream);
  EXPECT_EQ(
      bare.body,
      rest::scim_json_response(200, logic::build_scim_group_resource(large, kBase, &without)).body);
}

}  // namespace
}  // namespace quorvel::testing::scim_group_text_test
