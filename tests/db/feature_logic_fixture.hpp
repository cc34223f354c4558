// The feature service over a migrated database, with what it announces kept for the test to
// read: the notifications it hands to delivery and the flag updates it broadcasts. Every test
// of the service builds it here, so that its collaborators are wired in one place.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "app/channels.hpp"
#include "database/activity_log.hpp"
#include "database/feature_repository.hpp"
#include "database/user.hpp"
#include "feature_fixture.hpp"
#include "logic/feature.hpp"
#include "logic/user.hpp"

namespace quorvel::testing {

// Notifications handed to delivery, in the order they were handed over.
class NotificationRecorder {
 public:
  logic::NotificationSender sender() {
    return [this](logic::OutgoingNotification notification) {
      const std::lock_guard lock(mutex_);
      sent_.push_back(std::move(notification));
    };
  }

  std::vector<logic::OutgoingNotification> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<logic::OutgoingNotification> sent_;
};

class FeatureLogicDatabaseTest : public FeatureDatabaseTest {
 protected:
  std::unique_ptr<logic::FeatureLogic> make_feature_logic() {
    return std::make_unique<logic::FeatureLogic>(
        std::make_unique<db::FeatureRepository>(pool_), db::ActivityLogRepository(pool_),
        db::UserRepository(pool_), notifications_.sender(), updates_.sender(), pool_);
  }

  NotificationRecorder notifications_;
  app::FeatureUpdates updates_{app::kFeatureUpdatesCapacity};
  std::unique_ptr<logic::FeatureLogic> service_ = make_feature_logic();
};

}  // namespace quorvel::testing
