/*
 * Binds the activity log store and the two services once, so that a caller passes just a search
 * and the reader's role; load_page hands them all to load_activity_item_page and returns its
 * result or error unchanged.
 */
#include "logic/insight/activity_item_reads.hpp"

#include <utility>

namespace quorvel::logic {

ActivityItemReads::ActivityItemReads(db::ActivityLogRepository activities,
                                     const FeatureLogic& features,
                                     const EnvironmentLogic& environments)
    : activities_(std::move(activities)), features_(features), environments_(environments) {}

Result<ActivityItemPage> ActivityItemReads::load_page(const db::ActivitySearch& search,
                                                      bool reader_is_admin) const {
  return load_activity_item_page(activities_, search, reader_is_admin, features_, environments_);
}

}  // namespace quorvel::logic
