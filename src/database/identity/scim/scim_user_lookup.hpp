// Reads of the live SCIM links of one provider (table `scim_users`), by which a first SSO
// sign-in finds the account that the provider's SCIM client already provisioned.
#pragma once

#include <optional>
#include <pqxx/row>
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

// The nine columns of a ScimUserRow in its field order; throws what the client throws for a
// missing or malformed column.
ScimUserRow decode_scim_user_row(const pqxx::row& row);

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

// The provider's live link of this user.
Result<std::optional<ScimUserRow>> find_live_scim_user(Executor& executor, const Uuid& provider_id,
                                                       const Uuid& user_id);

// The user's link, live or deleted, of whichever provider.
Result<std::optional<ScimUserRow>> find_scim_user_by_user_id(Executor& executor,
                                                             const Uuid& user_id);

// The provider's deleted links, by external id (exact) or by user name (any letter case): of
// several the one deleted last, then the lowest user id.
Result<std::optional<ScimUserRow>> find_deleted_scim_user_by_external_id(
    Executor& executor, const Uuid& provider_id, std::string_view external_id);
Result<std::optional<ScimUserRow>> find_deleted_scim_user_by_user_name(Executor& executor,
                                                                       const Uuid& provider_id,
                                                                       std::string_view user_name);

// The identity values a link takes when it is made live again under a provider.
struct ScimRelink {
  Uuid user_id;
  Uuid provider_id;
  std::optional<std::string> external_id;
  std::string user_name;
  std::optional<std::string> display_name;
  bool adopted = false;
  bool active = true;
};

// Makes the user's link live under the provider with these values (its creation time stays);
// NotFound with the user id when the user has no link. A name or external id that a live link
// of the provider holds fails on the unique index (SQLSTATE 23505).
Result<void> relink_scim_user(Executor& tx, const ScimRelink& relink);

// The link whose account's e-mail matches without regard to letter case; of several the oldest
// link, then the lowest user id.
Result<std::optional<ScimUserRow>> find_scim_user_by_account_email(Executor& executor,
                                                                   const Uuid& provider_id,
                                                                   std::string_view email);

}  // namespace quorvel::db
