// The stored forms of an identity provider and of its group mappings, as every reader of the
// SSO tables receives them.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

// One row of `sso_providers`. The mode and the protocol stay plain text: their users compare
// the text, and a value this build does not know is still read.
struct SsoProvider {
  Uuid id;
  std::string slug;
  std::string display_name;
  std::string issuer_url;  // the identity provider's entity ID for SAML rows
  std::string client_id;   // the service provider's entity ID for SAML rows
  std::optional<std::string> client_secret_enc;  // sealed; absent when none is stored
  std::vector<std::string> scopes;
  std::string groups_claim;
  std::vector<std::string> allowed_email_domains;
  bool jit_provisioning = true;
  bool allow_email_linking = false;
  std::string role_sync_mode;  // authoritative, additive, off or scim
  bool enabled = false;
  std::string scim_link_claim;
  std::string scim_link_attribute;
  std::string protocol;  // oidc or saml
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const SsoProvider&) const = default;
};

// One row of `sso_group_mappings`: members of the group `group_value` receive a role, a team
// membership or the administrator flag. `target_id` is absent exactly for "admin".
struct SsoGroupMapping {
  Uuid id;
  Uuid provider_id;
  std::string group_value;
  std::string target_type;  // role, team or admin
  std::optional<Uuid> target_id;
  bool operator==(const SsoGroupMapping&) const = default;
};

// A mapping to store, already validated.
struct NewSsoGroupMapping {
  std::string group_value;
  std::string target_type;
  std::optional<Uuid> target_id;
  bool operator==(const NewSsoGroupMapping&) const = default;
};

}  // namespace quorvel::db
