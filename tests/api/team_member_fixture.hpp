// Helpers of the API tests of team-scoped resources: teams written straight into the table and
// members signed in with or without the Team Admin role of their team.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::team_member_fixture {

inline constexpr std::string_view kApproverRole = "00000000-0000-0000-0000-000000000001";
inline constexpr std::string_view kRequesterRole = "00000000-0000-0000-0000-000000000002";
inline constexpr std::string_view kTeamAdminRole = "00000000-0000-0000-0000-000000000003";

// The id as an SQL literal.
inline std::string quoted(const Uuid& id) { return "'" + id.to_string() + "'"; }

// The member names of one object of an answer, in the order the answer wrote them, which
// nlohmann::json (sorting them) does not keep.
inline std::vector<std::string> member_names(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : object.items()) keys.push_back(key);
  return keys;
}

// The member names of an answer's object (or of its object `member`), in the answer's order.
inline std::vector<std::string> ordered_keys(std::string_view text, std::string_view member = {}) {
  const auto parsed = nlohmann::ordered_json::parse(text);
  return member_names(member.empty() ? parsed : parsed.at(std::string(member)));
}

// The member names of the object at the JSON pointer `pointer` of an answer, in the answer's
// order.
inline std::vector<std::string> ordered_keys_at(std::string_view text, const std::string& pointer) {
  return member_names(
      nlohmann::ordered_json::parse(text).at(nlohmann::ordered_json::json_pointer(pointer)));
}

// An error answer of the API: status, error word and message. A member the answer lacks reads
// as null, so a wrong answer fails its test instead of stopping the whole binary.
inline void expect_error(const HttpReply& reply, unsigned status, std::string_view error,
                         std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.body;
  const auto body = reply.json();
  const auto member = [&body](std::string_view key) {
    return body.is_object() && body.contains(key) ? body.at(key) : nlohmann::json();
  };
  EXPECT_EQ(member("error"), error) << reply.body;
  EXPECT_EQ(member("message"), message) << reply.body;
}

inline Uuid add_team(TestApp& app, std::string_view name) {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format("INSERT INTO teams (id, name, description) VALUES ({}, '{}', '')",
                          quoted(id), name));
  return id;
}

// An active environment of `team`, written straight into the table.
inline Uuid add_environment(TestApp& app, const Uuid& team, std::string_view name,
                            std::string_view type = "development") {
  const Uuid id = Uuid::v4();
  app.execute(
      fmt::format("INSERT INTO environments (id, name, active, team_id, environment_type) "
                  "VALUES ({}, '{}', TRUE, {}, '{}')",
                  quoted(id), name, quoted(team), type));
  return id;
}

// A new user in `team`, signed in; `team_admin` also gives them the Team Admin role, `roles`
// (role ids) the others.
inline std::string member_token(TestApp& app, std::string_view name, const Uuid& team,
                                bool team_admin,
                                std::initializer_list<std::string_view> roles = {}) {
  const auto user = app.create_user(name, "member-password-1");
  app.execute(fmt::format("INSERT INTO user_teams (user_id, team_id) VALUES ({}, {})",
                          quoted(user.id), quoted(team)));
  for (const auto role : roles) {
    app.execute(fmt::format("INSERT INTO user_roles (user_id, role_id) VALUES ({}, '{}')",
                            quoted(user.id), role));
  }
  if (team_admin) {
    app.execute(fmt::format("INSERT INTO user_roles (user_id, role_id) VALUES ({}, '{}')",
                            quoted(user.id), kTeamAdminRole));
  }
  return app.token(name, "member-password-1");
}

}  // namespace quorvel::testing::team_member_fixture
