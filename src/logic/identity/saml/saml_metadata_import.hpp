// IdP metadata given by an administrator, downloaded or pasted: read for a preview, or applied
// to a SAML provider (its IdP entity ID, sign-in URL and metadata certificates) in one
// transaction.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "logic/identity/saml/idp_metadata_fetch.hpp"
#include "logic/identity/saml/saml_provider_view.hpp"
#include "logic/identity/saml/xml/idp_metadata.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic {

// Where the metadata comes from: exactly one of `url` and `xml` (an empty text counts as
// given); `entity_id` picks one entity of several.
struct SamlMetadataSource {
  std::optional<std::string> url;
  std::optional<std::string> xml;
  std::optional<std::string> entity_id;
};

struct ResolvedSamlMetadata {
  saml::IdpMetadata metadata;
  std::optional<std::string> source_url;  // the url exactly as given; none for pasted XML
};

// InvalidInput "exactly one of url and xml is required"; then the document downloaded (for a
// url) and parsed, any failure of either SamlMetadataInvalid with its display text. Blocks for
// the download.
Result<ResolvedSamlMetadata> resolve_metadata_source(const IdpMetadataFetcher& fetcher,
                                                     const SamlMetadataSource& source);

// The preview's answer: entityId, ssoUrl and each certificate (pem, fingerprintSha256, notAfter,
// expired at `at`), in that order.
nlohmann::ordered_json parsed_metadata_json(const saml::IdpMetadata& metadata, Timestamp at);

// Applies the metadata to the provider under its settings-row lock: the entity ID ("entityID"
// field rules) and the sign-in URL (idpSsoUrl rules), both refused as SamlMetadataInvalid with
// their rule's message; a changed entity ID (compared byte for byte) is written to the provider
// and unlinks every identity of it; the settings keep everything but the sign-in URL and the
// metadata URL (none for pasted XML); the metadata certificates replace the earlier ones from
// metadata while certificates added by hand stay, and a provider left without any certificate
// is refused. One "sso_provider_updated" record. Answers the provider's view as the
// transaction sees it.
Result<SsoProviderResponse> import_saml_metadata_tx(db::Executor& tx,
                                                    const db::ActivityLogRepository& activities,
                                                    const Uuid& provider_id,
                                                    const ResolvedSamlMetadata& resolved,
                                                    const std::optional<std::string>& public_base,
                                                    const std::optional<ActingUser>& actor);

}  // namespace quorvel::logic
