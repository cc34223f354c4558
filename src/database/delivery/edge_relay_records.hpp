// Registered relays (table `edge_relays`) as the relay registry hands them out and takes them
// in: the node keys an administrator approved.
#pragma once

#include <optional>
#include <string>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

struct EdgeRelay {
  std::string node_key;  // client id (hyphenated lower case), ":", node id
  Uuid client_id;
  std::string node_id;
  Uuid team_id;  // the client's team at registration
  Timestamp registered_at;
  std::optional<Uuid> registered_by;
  bool operator==(const EdgeRelay&) const = default;
};

}  // namespace quorvel::db
