// A migrated database with the approval store over it, and helpers that write team members,
// roles, system clients, policies and requests straight into the tables.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/uuid.hpp"
#include "database/governance/approval.hpp"
#include "feature_fixture.hpp"

namespace quorvel::testing {

// The predefined roles as the migrations seed them.
inline const Uuid kFixtureApproverRole = *Uuid::parse("00000000-0000-0000-0000-000000000001");
inline const Uuid kFixtureRequesterRole = *Uuid::parse("00000000-0000-0000-0000-000000000002");
inline const Uuid kFixtureTeamAdminRole = *Uuid::parse("00000000-0000-0000-0000-000000000003");

class ApprovalDatabaseTest : public FeatureDatabaseTest {
 protected:
  void SetUp() override {
    team_ = add_team("approvals");
    environment_ = add_environment(team_, "production");
    feature_ = add_feature(team_, "checkout");
    requester_ = add_member("requester", {kFixtureRequesterRole});
  }

  void join_team(const Uuid& user, const Uuid& team) {
    run("INSERT INTO user_teams (user_id, team_id) VALUES ($1, $2)", user, team);
  }

  void grant_role(const Uuid& user, const Uuid& role) {
    run("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", user, role);
  }

  Uuid add_role(const std::string& name) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO roles (id, name, description) VALUES ($1, $2, '')", id, name);
    return id;
  }

  // A user of the fixture's team holding the given roles.
  Uuid add_member(const std::string& name, const std::vector<Uuid>& roles) {
    const Uuid id = add_user(name);
    join_team(id, team_);
    for (const auto& role : roles) grant_role(id, role);
    return id;
  }

  // A system client of the team with its shadow user, which holds the Approver role.
  Uuid add_system_client_member(const std::string& name) {
    const Uuid id = add_member(name, {kFixtureApproverRole});
    run("INSERT INTO system_clients (id, team_id, name, expires_at) "
        "VALUES ($1, $2, $3, NOW() + interval '1 day')",
        id, team_, name);
    return id;
  }

  // A live, enabled policy of the fixture's team for every environment, unless changed.
  db::NewApprovalPolicy policy_input() const {
    return db::NewApprovalPolicy{.team_id = team_,
                                 .name = "Production gate",
                                 .applies_to = "all",
                                 .required_approvers = 1,
                                 .approver_role_ids = {kFixtureApproverRole}};
  }

  db::ApprovalPolicy add_policy(const db::NewApprovalPolicy& input) {
    auto policy = store_.insert_policy(input);
    EXPECT_TRUE(policy.has_value()) << policy.error().debug();
    return *policy;
  }

  // A pending stage-change request of the fixture's flag under the policy.
  db::ApprovalRequest add_request(const db::ApprovalPolicy& policy,
                                  const std::vector<Uuid>& eligible = {},
                                  std::optional<Uuid> stage = std::nullopt,
                                  std::string_view change_type = "stage_change") {
    nlohmann::json payload = nlohmann::json::object();
    if (stage) payload["stage_id"] = stage->to_string();
    auto request = store_.insert_request(db::NewApprovalRequest{
        .policy_id = policy.id,
        .feature_id = feature_,
        .environment_id = environment_,
        .change_type = std::string(change_type),
        .change_payload = std::move(payload),
        .requested_by = requester_,
        .eligible_approver_ids = eligible,
    });
    EXPECT_TRUE(request.has_value()) << request.error().debug();
    return *request;
  }

  db::ApprovalRepository store_{pool_};
  Uuid team_;
  Uuid environment_;
  Uuid feature_;
  Uuid requester_;
};

}  // namespace quorvel::testing
