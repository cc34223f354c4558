// Scheduled changes written straight into their table beside the feature service's fixture,
// with the executor built over that service, so that a test of the executor's statements or of
// one execution does not lean on the create endpoint.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "db/feature_logic_fixture.hpp"
#include "logic/access/system_roles.hpp"
#include "scheduler/scheduled_changes.hpp"

namespace quorvel::testing {

class ScheduledChangeDatabaseTest : public FeatureLogicDatabaseTest {
 protected:
  struct NewChange {
    Uuid feature;
    std::string action = "ENABLE_FEATURE";
    std::optional<Uuid> requested_by;
    std::optional<Uuid> stage;
    std::optional<Uuid> environment;
    std::optional<std::string> requested_status;
    std::string due = "-1 minute";  // from now
    std::string status = "PENDING";
  };

  Uuid add_change(const NewChange& change) {
    const Uuid id = Uuid::v4();
    run("INSERT INTO scheduled_feature_changes (id, team_id, feature_id, stage_id, "
        "environment_id, action, requested_status, reason, scheduled_at, status, requested_by) "
        "SELECT $1, team_id, id, $2, $3, $4, $5, '  Planned change  ', now() + $6::interval, $7, "
        "$8 FROM features WHERE id = $9",
        id, change.stage, change.environment, change.action, change.requested_status, change.due,
        change.status, change.requested_by, change.feature);
    return id;
  }

  // A member of `team` holding the roles.
  Uuid add_member(const Uuid& team, const std::string& name, std::initializer_list<Uuid> roles) {
    const Uuid id = add_user(name);
    run("INSERT INTO user_teams (user_id, team_id) VALUES ($1, $2)", id, team);
    for (const auto& role : roles) {
      run("INSERT INTO user_roles (user_id, role_id) VALUES ($1, $2)", id, role);
    }
    return id;
  }

  // Status, result and failure message, and whether executed_at and cancelled_at are set.
  std::string state(const Uuid& change) {
    return scalar(
        "SELECT concat_ws('|', status, coalesce(result_message, '-'), "
        "coalesce(failure_message, '-'), (executed_at IS NOT NULL)::text, "
        "(cancelled_at IS NOT NULL)::text) "
        "FROM scheduled_feature_changes WHERE id = $1",
        change);
  }

  scheduler::ScheduledChangeScheduler executor() {
    return scheduler::ScheduledChangeScheduler{.features = features_service_,
                                               .pool = pool_,
                                               .activities = db::ActivityLogRepository(pool_)};
  }

  std::shared_ptr<const logic::FeatureLogic> features_service_ = make_feature_logic();
};

}  // namespace quorvel::testing
