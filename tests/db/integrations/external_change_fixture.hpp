// The external change service over the real feature and approval services, for the tests of
// what Jira asks of a flag's stages: the service itself and the status rules that call it.
#pragma once

#include <memory>
#include <utility>

#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/targeting/environment.hpp"
#include "db/feature_logic_fixture.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/governance/approval.hpp"
#include "logic/integrations/jira/external_change.hpp"
#include "logic/targeting/environment.hpp"

namespace quorvel::testing {

class ExternalChangeDatabaseTest : public FeatureLogicDatabaseTest {
 protected:
  std::unique_ptr<logic::ApprovalLogic> make_approvals() {
    return logic::new_approval_logic(
        pool_, db::FeatureRepository(pool_),
        logic::EnvironmentLogic(std::make_unique<db::EnvironmentRepository>(pool_),
                                db::ActivityLogRepository(pool_)),
        approval_events_.sender(), updates_.sender());
  }

  // Publishing the flags it changes through `updates`.
  std::unique_ptr<logic::ExternalChangeLogic> make_external_changes(
      logic::FeatureUpdates::Sender updates) {
    return std::make_unique<logic::ExternalChangeLogic>(
        pool_, service_->rebind(), make_approvals(), std::make_unique<db::FeatureRepository>(pool_),
        db::ActivityLogRepository(pool_), std::move(updates));
  }

  // A policy over every change of the team, with one approver (a member holding the Approver
  // role), so that a request waits for a decision instead of passing at once.
  void add_approval_policy(const Uuid& team) {
    run("INSERT INTO approval_policies (team_id, name, applies_to, approver_role_ids) "
        "VALUES ($1, 'production gate', 'all', '{00000000-0000-0000-0000-000000000001}')",
        team);
    const Uuid approver = add_user("grace");
    run("INSERT INTO user_teams (user_id, team_id) VALUES ($1, $2)", approver, team);
    run("INSERT INTO user_roles (user_id, role_id) VALUES "
        "($1, '00000000-0000-0000-0000-000000000001')",
        approver);
  }
};

}  // namespace quorvel::testing
