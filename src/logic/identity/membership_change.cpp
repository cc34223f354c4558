/*
 * Compares lists of ids through hash sets, so the work grows with the sum of their lengths and not
 * with their product. The functions are pure: they keep no state and leave their inputs unchanged.
 */
#include "logic/identity/membership_change.hpp"

#include <algorithm>
#include <unordered_set>

namespace quorvel::logic {

std::vector<Uuid> distinct_in_order(const std::vector<Uuid>& ids) {
  std::vector<Uuid> out;
  std::unordered_set<Uuid> seen;
  for (const Uuid& id : ids) {
    // `second` is true only when the id was not in the set yet, so [b, a, b] gives [b, a].
    if (seen.insert(id).second) out.push_back(id);
  }
  return out;
}

std::optional<ServiceError> first_missing(const std::vector<Uuid>& listed,
                                          const std::vector<Uuid>& existing) {
  const std::unordered_set<Uuid> found(existing.begin(), existing.end());
  for (const Uuid& id : listed) {
    if (!found.contains(id)) return ServiceError::not_found(id);
  }
  return std::nullopt;
}

// With `previous` [c, a, b] and `requested` [b, d, d], `gained` is [d] and `lost` is [a, c].
MembershipChange membership_change(const std::vector<Uuid>& previous,
                                   const std::vector<Uuid>& requested) {
  const std::unordered_set<Uuid> held(previous.begin(), previous.end());
  const std::unordered_set<Uuid> wanted(requested.begin(), requested.end());
  MembershipChange change;
  for (const Uuid& id : distinct_in_order(requested)) {
    if (!held.contains(id)) change.gained.push_back(id);
  }
  for (const Uuid& id : distinct_in_order(previous)) {
    if (!wanted.contains(id)) change.lost.push_back(id);
  }
  // Sorting makes the result independent of the order in which the previous memberships were read.
  std::sort(change.lost.begin(), change.lost.end());
  return change;
}

}  // namespace quorvel::logic
