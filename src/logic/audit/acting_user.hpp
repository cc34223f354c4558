// Who a change is made for, as every activity record names its actor. It lives with the trail
// that records it, below the services that act for someone.
#pragma once

#include <optional>
#include <string>

#include "core/uuid.hpp"

namespace quorvel::logic {

// The person on whose behalf a change is made; recorded as the actor of its activity.
struct ActingUser {
  Uuid id;
  std::string username;
};

// The actor fields of an activity record; both absent without an acting user.
inline std::optional<Uuid> acting_user_id(const std::optional<ActingUser>& acting) {
  if (!acting) return std::nullopt;
  return acting->id;
}
inline std::optional<std::string> acting_username(const std::optional<ActingUser>& acting) {
  if (!acting) return std::nullopt;
  return acting->username;
}

}  // namespace quorvel::logic
