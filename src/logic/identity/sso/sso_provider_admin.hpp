// The administration of identity providers: the view of a provider as administrators see it,
// the reads behind the lists, and the changes, each run on the handler's transaction (begun
// and committed by the handler; a failure leaves it to be rolled back, so nothing of the
// change stays, its activity record included).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/identity/sso/sso_records.hpp"
#include "logic/identity/saml/saml_error.hpp"
#include "logic/identity/saml/saml_provider_view.hpp"
#include "logic/identity/sso/sso_provider_input.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::crypto {
class EncryptionKey;
}
namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {


// An OIDC row's view with the redirect URI its sign-ins send: the callback base (the
// configured public base URL, else the request's own scheme and host) without its trailing "/",
// then "/api/v1/auth/sso/{slug}/callback". Other protocols keep none.
SsoProviderResponse oidc_provider_view(const db::SsoProvider& provider,
                                       std::string_view callback_base);

// The bases a view's URLs start from: the SAML URLs' (trimmed, none when not configured) and
// the OIDC callback's.
struct ProviderViewBases {
  std::optional<std::string> saml_base;
  std::string callback_base;
};

// One provider, a SAML one with its settings and certificates; NotFound for an unknown id and
// for a SAML row without its settings.
Result<SsoProviderResponse> read_sso_provider_view(const std::shared_ptr<db::Pool>& pool,
                                                   const Uuid& id, const ProviderViewBases& bases);

// Every provider by slug; a SAML row without settings is listed without its SAML part, with a
// warning.
Result<std::vector<SsoProviderResponse>> list_sso_provider_views(
    const std::shared_ptr<db::Pool>& pool, const ProviderViewBases& bases);

// The enabled providers as the login page offers them: by display name, then slug.
Result<std::vector<db::SsoProvider>> list_public_sso_providers(
    const std::shared_ptr<db::Pool>& pool);

// The provider's group mappings in the store's order; NotFound for an unknown provider.
Result<std::vector<db::SsoGroupMapping>> list_sso_mappings(const std::shared_ptr<db::Pool>& pool,
                                                           const Uuid& provider_id);

// The provider itself, on a pooled connection; NotFound for an unknown id.
Result<db::SsoProvider> read_sso_provider(const std::shared_ptr<db::Pool>& pool, const Uuid& id);

// A new OIDC provider from the body (its protocol already decided, no SAML object): the field
// rules in the order slug, displayName, issuerUrl, clientId, scopes, groupsClaim,
// allowedEmailDomains, roleSyncMode; then "scim" refused (a new provider has no SCIM token);
// then a non-empty client secret needs the key (EncryptionKeyMissing) and is sealed with the
// new provider's id. Records "sso_provider_created". The SCIM link fields are ignored.
Result<db::SsoProvider> create_oidc_provider_tx(db::Executor& tx,
                                                const db::ActivityLogRepository& activities,
                                                const crypto::EncryptionKey* key,
                                                const SsoProviderInput& body,
                                                const ActingUser& actor);

// The common update step of every provider change, on the caller's transaction: the given
// common fields through their rules, the row read as it stands, a switch to "scim" only with
// an active SCIM token (the provider's SCIM users then resynced), the client secret set
// (sealed under the provider's id; EncryptionKeyMissing without the key), cleared ("") or kept,
// the row updated, every linked identity removed when the issuer changed, and
// "sso_provider_updated" recorded. `protocol` and `saml` of the body are not looked at.
Result<db::SsoProvider> update_sso_provider_tx(db::Executor& tx,
                                               const db::ActivityLogRepository& activities,
                                               const crypto::EncryptionKey* key,
                                               const Uuid& provider_id,
                                               const SsoProviderInput& body,
                                               const ActingUser& actor);

// Deletes the provider and, through the schema, everything that references it; roles, teams,
// admin flags and sessions it granted stay. Records "sso_provider_deleted". NotFound for an
// unknown id, also when a concurrent deletion took the row first.
Result<void> delete_sso_provider_tx(db::Executor& tx, const db::ActivityLogRepository& activities,
                                    const Uuid& id, const ActingUser& actor);

}  // namespace quorvel::logic
