// The writes of the provider administration on `sso_providers` that belong to no other store:
// the new row and the deletion. Both run on the caller's transaction and map their failures as
// every statement on the table does (a taken slug is the conflict on "slug").
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/sso/sso_records.hpp"

namespace quorvel::db {

// The values of a new provider; the SCIM link columns and the times take their defaults. The
// id is a new random one, drawn by the caller so that what is sealed with it can be stored in
// the same statement.
struct NewSsoProvider {
  Uuid id;
  std::string slug;
  std::string display_name;
  std::string issuer_url;
  std::string client_id;
  std::optional<std::string> client_secret_enc;
  std::vector<std::string> scopes;
  std::string groups_claim;
  std::vector<std::string> allowed_email_domains;
  bool jit_provisioning = true;
  bool allow_email_linking = false;
  std::string role_sync_mode;
  bool enabled = false;
  std::string protocol;
};

// Inserts the row and answers it as stored.
Result<SsoProvider> insert_sso_provider(Executor& tx, const NewSsoProvider& provider);

// Deletes the provider with everything that references it; NotFound with the id when no row
// went.
Result<void> delete_sso_provider_row(Executor& tx, const Uuid& id);

}  // namespace quorvel::db
