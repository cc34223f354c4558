// Reads of the live SCIM links of one provider (table `scim_users`), by which a first SSO
// sign-in finds the account that the provider's SCIM client already provisioned.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

// One `scim_users` row without its `active` column.
struct ScimUserRow {
  Uuid user_id;  // the linked account, also the SCIM resource id
  Uuid provider_id;
  std::optional<std::string> external_id;
  std::string user_name;
  std::optional<std::string> display_name;
  bool adopted = false;
  std::optional<Timestamp> deleted_at;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const ScimUserRow&) const = default;
};

// Each reads on the caller's connection or transaction, only rows that are not deleted, and
// answers nothing when none matches; failures come back as the client reported them.

// The external id matches exactly, letter case included.
Result<std::optional<ScimUserRow>> find_scim_user_by_external_id(Executor& executor,
                                                                 const Uuid& provider_id,
                                                                 std::string_view external_id);

// The user name matches without regard to letter case.
Result<std::optional<ScimUserRow>> find_scim_user_by_user_name(Executor& executor,
                                                               const Uuid& provider_id,
                                                               std::string_view user_name);

// The link whose account's e-mail matches without regard to letter case; of several the oldest
// link, then the lowest user id.
Result<std::optional<ScimUserRow>> find_scim_user_by_account_email(Executor& executor,
                                                                   const Uuid& provider_id,
                                                                   std::string_view email);

}  // namespace quorvel::db
