// The emergency switches of a flag: POST /features/{id}/emergency-disable takes it out of
// service at once or arms its kill switch for later, with an override record that may expire;
// POST /features/{id}/emergency-enable puts it back into service and clears all of that.
//
// Both bypass approvals and freeze windows, so they are guarded by a rule of their own: only
// system administrators and holders of the role "Team Admin" may use them (role names carry no
// team; the access policy has already decided whether the caller may act in the flag's team).
// Each change, its activity record and its version land in one transaction that first locks
// the flag row; the flag is announced after the commit.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "http/route.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

// Trimmed of Unicode white space, then 5 to 500 UTF-8 bytes; answers the trimmed text.
std::expected<std::string, ApiError> validate_emergency_reason(std::string_view reason);

// An expiry, when given, must lie strictly after `now`.
std::expected<void, ApiError> validate_emergency_expiry(const std::optional<Timestamp>& expires_at,
                                                        Timestamp now);

std::vector<http::Route> feature_emergency_routes();

}  // namespace quorvel::rest
