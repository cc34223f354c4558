// Reads of `sso_providers`, and the error mapping that every statement on that table uses: a
// taken slug is a conflict on the field "slug", a missing row the provider's not-found.
#pragma once

#include <memory>
#include <optional>
#include <pqxx/row>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/identity/sso/sso_records.hpp"

namespace quorvel::db {

class Pool;

// The columns of an SsoProvider in the order decode_sso_provider reads them.
inline constexpr std::string_view kSsoProviderColumns =
    "id, slug, display_name, issuer_url, client_id, client_secret_enc, scopes, groups_claim, "
    "allowed_email_domains, jit_provisioning, allow_email_linking, role_sync_mode, enabled, "
    "scim_link_claim, scim_link_attribute, protocol, created_at, updated_at";

// Reads a row selected with kSsoProviderColumns, by position; throws what the client throws for
// a NULL or a malformed value.
SsoProvider decode_sso_provider(const pqxx::row& row);

// A statement that had to find one provider row found none.
struct NoProviderRow {
  bool operator==(const NoProviderRow&) const = default;
};
using SsoProviderFailure = std::variant<NoProviderRow, ServiceError>;

// First match wins: a unique violation of `sso_providers_slug_key` is RecordAlreadyExists
// "slug"; a missing row with an id given is NotFound with it; anything else (a missing row
// without an id, a unique violation of another constraint) is a DatabaseError carrying the
// client's failure unchanged. Service errors of other kinds pass as they are. Logged once here.
ServiceError map_sso_provider_slug_conflict(const std::optional<Uuid>& id,
                                            const SsoProviderFailure& failure);

// The one provider row a statement by this id returned: NotFound with the id when it returned
// none, the mapped failure of the statement or of the decoding otherwise.
Result<SsoProvider> one_sso_provider(Result<pqxx::result> rows, const Uuid& id);

// The provider with this id, on the pool or the caller's transaction; NotFound with the id when
// there is none. The row is not locked.
Result<SsoProvider> fetch_sso_provider_by_id(Executor& executor, const Uuid& id);

// The same, the row locked until the caller's transaction ends, for a change of what belongs to
// the provider that must not interleave with another one (FOR NO KEY UPDATE: rows that merely
// reference the provider can still be written).
Result<SsoProvider> lock_sso_provider_by_id(Executor& tx, const Uuid& id);

// The read side of `sso_providers` for the sign-in endpoints and the administration. It filters
// on neither `enabled` nor `protocol` except in the list of enabled providers: each caller
// decides what it accepts. Failures pass through map_sso_provider_slug_conflict.
class SsoProviderRepository {
 public:
  explicit SsoProviderRepository(std::shared_ptr<Pool> pool);

  // Every provider, by slug.
  Result<std::vector<SsoProvider>> list_providers() const;
  // The enabled ones, as the login page lists them: by display name, then slug.
  Result<std::vector<SsoProvider>> list_enabled_providers() const;
  // NotFound with the id when there is none.
  Result<SsoProvider> get_provider(const Uuid& id) const;
  // The slug compared exactly, letter case included; none is no error.
  Result<std::optional<SsoProvider>> find_provider_by_slug(std::string_view slug) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
