// The activity pages the recent-activity dashboard and the live stream read: one page of a
// search of the activity log with its items built, each flag, stage and environment described
// through the feature and environment services.
//
// It holds references to the services, which start-up owns and keeps for longer; it keeps no
// state of its own, so one instance serves every thread at once.
#pragma once

#include "core/error.hpp"
#include "database/audit/activity_log.hpp"
#include "logic/insight/activity_items.hpp"

namespace quorvel::logic {

class FeatureLogic;
class EnvironmentLogic;

class ActivityItemReads {
 public:
  ActivityItemReads(db::ActivityLogRepository activities, const FeatureLogic& features,
                    const EnvironmentLogic& environments);

  // load_activity_item_page: newest first; only the search can fail.
  Result<ActivityItemPage> load_page(const db::ActivitySearch& search, bool reader_is_admin) const;

 private:
  db::ActivityLogRepository activities_;
  const FeatureLogic& features_;
  const EnvironmentLogic& environments_;
};

}  // namespace quorvel::logic
