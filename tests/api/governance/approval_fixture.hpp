// A signed-in cast around approval requests made the way users make them: a flag whose stage
// is asked to deploy under an approval policy, which leaves a pending approval request.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::approval_fixture {

using team_member_fixture::quoted;

inline constexpr std::string_view kApproverRole = "00000000-0000-0000-0000-000000000001";
inline constexpr std::string_view kRequesterRole = "00000000-0000-0000-0000-000000000002";

struct Person {
  Uuid id;
  std::string token;
};

// A user with the given predefined roles, signed in.
inline Person sign_up(TestApp& app, std::string_view name, std::vector<std::string_view> roles,
                      bool admin = false) {
  const auto user = app.create_user(name, "member-password-1", admin);
  const Uuid id = user.id;
  for (const auto role : roles) {
    app.execute(fmt::format("INSERT INTO user_roles (user_id, role_id) VALUES ({}, '{}')",
                            quoted(id), role));
  }
  return Person{.id = id, .token = app.token(name, "member-password-1")};
}

inline void join(TestApp& app, const Person& person, const Uuid& team) {
  app.execute(fmt::format("INSERT INTO user_teams (user_id, team_id) VALUES ({}, {})",
                          quoted(person.id), quoted(team)));
}

// A team's policy over all its environments needing `required` approvals by Approver holders.
inline Uuid add_policy(TestApp& app, const Uuid& team, int required,
                       std::string_view applies_to = "all") {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format(
      "INSERT INTO approval_policies (id, team_id, name, applies_to, required_approvers, "
      "approver_role_ids) VALUES ({}, {}, 'policy {}', '{}', {}, ARRAY['{}']::uuid[])",
      quoted(id), quoted(team), id.to_string().substr(0, 8), applies_to, required,
      kApproverRole));
  return id;
}

// A flag of the team with one undeployed stage; the stage's deployment asked for by
// `requester`. Answers the pending approval request that this leaves.
inline Uuid request_deployment(TestApp& app, const Uuid& team, const Person& requester,
                               std::string_view environment_type = "development") {
  const Uuid environment = Uuid::v4(), feature = Uuid::v4(), stage = Uuid::v4();
  const std::string key = "flag-" + feature.to_string().substr(0, 8);
  app.execute(fmt::format(
      "INSERT INTO environments (id, name, active, team_id, environment_type) "
      "VALUES ({}, '{}-env', TRUE, {}, '{}')",
      quoted(environment), key, quoted(team), environment_type));
  app.execute(fmt::format(
      "INSERT INTO features (id, key, feature_type, team_id, lifecycle_stage) "
      "VALUES ({}, '{}', 'Simple', {}, 'active')",
      quoted(feature), key, quoted(team)));
  app.execute(fmt::format(
      "INSERT INTO features_pipeline_stages (id, feature_id, environment_id, order_index, "
      "position, status) VALUES ({}, {}, {}, 0, 'pos-0', 'NOT_DEPLOYED')",
      quoted(stage), quoted(feature), quoted(environment)));
  const auto reply =
      app.request("POST", "/api/v1/stages/" + stage.to_string() + "/request-change",
                  requester.token, nlohmann::json{{"request", "DEPLOYMENT_REQUESTED"}});
  EXPECT_EQ(reply.status, 200u) << reply.body;
  const auto id = app.scalar(fmt::format(
      "SELECT id FROM approval_requests WHERE feature_id = {} AND status = 'pending'",
      quoted(feature)));
  EXPECT_TRUE(id.has_value()) << "no approval request was made";
  return id ? *Uuid::parse(*id) : Uuid::v4();
}

}  // namespace quorvel::testing::approval_fixture
