// The arithmetic of replacing a user's manual memberships (teams or roles) with a requested
// list: which ids are new, which are gone, and which requested ids name nothing.
#pragma once

#include <optional>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"

namespace quorvel::logic {

// The ids in list order, each once (its first occurrence counts).
std::vector<Uuid> distinct_in_order(const std::vector<Uuid>& ids);

// The first listed id that is not among `existing`, as NotFound; nothing when all exist.
std::optional<ServiceError> first_missing(const std::vector<Uuid>& listed,
                                          const std::vector<Uuid>& existing);

struct MembershipChange {
  std::vector<Uuid> gained;  // requested but not held before, in request order, each once
  std::vector<Uuid> lost;    // held before but not requested, ascending
};

MembershipChange membership_change(const std::vector<Uuid>& previous,
                                   const std::vector<Uuid>& requested);

}  // namespace quorvel::logic
