// The second judgement of a scheduled change, when it falls due: it is made with the rights its
// creator holds at that moment, as if they made it now. The creator must still exist and be
// enabled (a system client also unexpired and still of the change's team), hold the
// stage-change role a stage change asks for, and pass the access policy on the flag.
#pragma once

#include <memory>
#include <string>
#include <variant>

#include "core/error.hpp"
#include "core/time.hpp"
#include "database/governance/scheduled_change.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

struct CreatorAllowed {
  bool operator==(const CreatorAllowed&) const = default;
};
// Why the change may not be made: a reason code ("creator_missing_or_disabled", the policy's
// denial reason, ...) or the display text of the role rule's refusal.
struct CreatorBlocked {
  std::string reason;
  bool operator==(const CreatorBlocked&) const = default;
};
// The access policy could not be evaluated.
struct CreatorUnavailable {
  ServiceError error;
  bool operator==(const CreatorUnavailable&) const = default;
};
using CreatorVerdict = std::variant<CreatorAllowed, CreatorBlocked, CreatorUnavailable>;

// Judges `change` at `now`. The policy records its decisions, and a refusal by the role rule is
// recorded as the handler deny "scheduled_stage_change_role"; nothing else is written. A failed
// read of the creator is the error.
Result<CreatorVerdict> authorize_scheduled_change_creator(const std::shared_ptr<db::Pool>& pool,
                                                          const db::ScheduledFeatureChange& change,
                                                          Timestamp now);

}  // namespace quorvel::logic
