// The three predefined roles, known by the ids they are seeded with. A role is a system role by
// its id, never by its name: names can be changed in the store and look-alikes exist in data
// written before such names were refused, while the ids never change. Every rule that asks for
// one of these roles asks through the helpers here.
#pragma once

#include <algorithm>
#include <array>
#include <span>

#include "core/uuid.hpp"

namespace quorvel::logic {

inline constexpr Uuid kApproverRoleId{Uuid::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}};
inline constexpr Uuid kRequesterRoleId{Uuid::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2}};
inline constexpr Uuid kTeamAdminRoleId{Uuid::Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3}};
inline constexpr std::array<Uuid, 3> kSystemRoleIds = {kApproverRoleId, kRequesterRoleId,
                                                       kTeamAdminRoleId};

// Whether the roles, given by id, include the Team Admin role.
inline bool holds_team_admin_role(std::span<const Uuid> role_ids) {
  return std::ranges::find(role_ids, kTeamAdminRoleId) != role_ids.end();
}

}  // namespace quorvel::logic
