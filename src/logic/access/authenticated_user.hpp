// The caller of an authenticated request, as the authentication guard found it: a person by
// the live session behind the token (name, admin flag and roles are the database's, never the
// token's), or a system client by its token row and team.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "logic/access/policy_vocabulary.hpp"

namespace quorvel::logic {

struct AuthenticatedUser {
  Uuid user_id;  // a person's id, or the system client's id (also its shadow user's)
  std::string username;
  std::vector<std::string> roles;             // distinct, sorted by name
  std::vector<Uuid> role_ids;                 // the same roles by id, which the rules ask for
  bool is_admin = false;                      // always false for a system client
  std::string token_hash;                     // sha256_hex of the bearer token
  std::optional<Uuid> system_client_team_id;  // present exactly for a system client

  bool is_system_client() const { return system_client_team_id.has_value(); }

  PolicyActor policy_actor() const {
    return PolicyActor{.role_names = roles,
                       .role_ids = role_ids,
                       .name = username,
                       .actor_id = user_id,
                       .admin = is_system_client() ? false : is_admin,
                       .kind = is_system_client() ? ActorKind::SystemClient : ActorKind::User};
  }

  bool operator==(const AuthenticatedUser&) const = default;
};

}  // namespace quorvel::logic
