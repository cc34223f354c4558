// Who a change is made for, as every activity record names its actor. It lives with the trail
// that records it, below the services that act for someone.
#pragma once

#include <string>

#include "core/uuid.hpp"

namespace quorvel::logic {

// The person on whose behalf a change is made; recorded as the actor of its activity.
struct ActingUser {
  Uuid id;
  std::string username;
};

}  // namespace quorvel::logic
