/*
 * Writes provider rows on the caller's executor, inserting or deleting by id, and reports failures
 * through the mapping shared with the reads.
 */
#include "database/identity/sso/sso_provider_admin.hpp"

#include <string>
#include <utility>

#include "database/identity/sso/sso_provider.hpp"

namespace quorvel::db {
namespace {

// The placeholders follow the column list, so $7 is `scopes` and $9 is `allowed_email_domains`,
// both cast to text arrays. The arguments in insert_sso_provider must keep that order.
const std::string kInsertProvider =
    "INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id, "
    "client_secret_enc, scopes, groups_claim, allowed_email_domains, jit_provisioning, "
    "allow_email_linking, role_sync_mode, enabled, protocol) VALUES ($1, $2, $3, $4, $5, $6, "
    "$7::text[], $8, $9::text[], $10, $11, $12, $13, $14) RETURNING " +
    std::string(kSsoProviderColumns);

constexpr std::string_view kDeleteProvider = "DELETE FROM sso_providers WHERE id = $1";

}  // namespace

Result<SsoProvider> insert_sso_provider(Executor& tx, const NewSsoProvider& provider) {
  const Uuid& id = provider.id;
  auto rows = tx.exec(kInsertProvider, id, provider.slug, provider.display_name,
                      provider.issuer_url, provider.client_id, provider.client_secret_enc,
                      provider.scopes, provider.groups_claim, provider.allowed_email_domains,
                      provider.jit_provisioning, provider.allow_email_linking,
                      provider.role_sync_mode, provider.enabled, provider.protocol);
  return one_sso_provider(std::move(rows), id);
}

Result<void> delete_sso_provider_row(Executor& tx, const Uuid& id) {
  auto rows = tx.exec(kDeleteProvider, id);
  if (!rows) return fail(map_sso_provider_slug_conflict(id, rows.error()));
  // A DELETE without RETURNING yields no rows even when it succeeds, so the affected count is what
  // tells a deletion from an unknown id.
  if (rows->affected_rows() == 0) return fail(map_sso_provider_slug_conflict(id, NoProviderRow{}));
  return {};
}

}  // namespace quorvel::db
