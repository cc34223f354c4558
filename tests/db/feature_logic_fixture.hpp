// The feature service over a migrated database, with what it announces kept for the test to
// read: the notifications it hands to delivery and the flag updates it broadcasts. Every test
// of the service builds it here, so that its collaborators are wired in one place.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "database/audit/activity_log.hpp"
#include "database/flags/feature_repository.hpp"
#include "database/identity/user.hpp"
#include "database/targeting/environment.hpp"
#include "feature_fixture.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/flags/feature.hpp"
#include "logic/governance/approval.hpp"
#include "logic/identity/user.hpp"
#include "logic/judgment/judgment_service.hpp"
#include "logic/targeting/environment.hpp"
#include "notification_recorder.hpp"

namespace quorvel::testing {

// The ids of the flags announced to `receiver` since it last read, in the order they were sent.
inline std::vector<std::string> published_feature_ids(logic::FeatureUpdates::Receiver& receiver) {
  std::vector<std::string> ids;
  for (;;) {
    auto received = receiver.try_recv();
    if (!std::holds_alternative<cindral::FeatureUpdate>(received)) return ids;
    ids.push_back(std::get<cindral::FeatureUpdate>(received).feature().id());
  }
}

class FeatureLogicDatabaseTest : public FeatureDatabaseTest {
 protected:
  // Without an AI client unless a judgment service is given.
  std::unique_ptr<logic::FeatureLogic> make_feature_logic(
      std::shared_ptr<const logic::judgment::JudgmentService> judgments = nullptr) {
    return std::make_unique<logic::FeatureLogic>(
        std::make_unique<db::FeatureRepository>(pool_),
        std::make_unique<logic::EnvironmentLogic>(
            std::make_unique<db::EnvironmentRepository>(pool_), db::ActivityLogRepository(pool_)),
        db::ActivityLogRepository(pool_), db::UserRepository(pool_),
        logic::new_approval_logic(
            pool_, db::FeatureRepository(pool_),
            logic::EnvironmentLogic(std::make_unique<db::EnvironmentRepository>(pool_),
                                    db::ActivityLogRepository(pool_)),
            approval_events_.sender(), updates_.sender()),
        notifications_.sender(), std::move(judgments), updates_.sender(), pool_);
  }

  NotificationRecorder notifications_;
  logic::FeatureUpdates updates_{logic::kFeatureUpdatesCapacity};
  logic::ApprovalEvents approval_events_{logic::kApprovalEventsCapacity};
  std::unique_ptr<logic::FeatureLogic> service_ = make_feature_logic();
};

}  // namespace quorvel::testing
