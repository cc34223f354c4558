// The SDK client that a request's API key names, as the authentication guard attaches it for
// the remote-evaluation handlers: the key alone says whose flags are read, and for which
// environment.
#pragma once

#include <optional>
#include <string>

#include "core/uuid.hpp"

namespace quorvel::logic {

struct SdkCaller {
  Uuid client_id;
  Uuid team_id;
  Uuid environment_id;
  // The environment as the stages hold it (canonical text).
  std::string environment_text;
  // A Web client's request from one of its listed origins: that origin, which its answers
  // name in their CORS headers. Absent for Backend clients.
  std::optional<std::string> browser_origin;
};

}  // namespace quorvel::logic
