/*
 * Brings an identity provider's metadata into a SAML provider in two stages. The first gets the
 * document from a URL or from pasted XML and parses it without touching the database; the second
 * writes the entity ID, the settings and the certificates on the caller's transaction and records
 * the change. Between them the parsed metadata can also be rendered as JSON without storing it.
 * The second stage writes before its last checks, so the caller must roll back on any error.
 */
#include "logic/identity/saml/saml_metadata_import.hpp"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include "database/identity/saml/saml_admin_store.hpp"
#include "logic/identity/saml/saml_error.hpp"
#include "logic/identity/saml/saml_provider_tx.hpp"
#include "logic/identity/saml/saml_settings_check.hpp"

namespace quorvel::logic {
namespace {

ServiceError metadata_refusal(std::string message) {
  return ServiceError::saml(ErrorKind::SamlMetadataInvalid, std::move(message));
}

// A field rule's refusal worded as a fault of the metadata; any other failure as it is.
ServiceError metadata_field_refusal(ServiceError error) {
  // The validators speak of a bad input field, but the administrator typed no such field; the
  // message is kept and the kind changed. A database failure, for one, passes through untouched.
  if (error.kind() != ErrorKind::InvalidInput) return error;
  return metadata_refusal(error.text());
}

}  // namespace

// Takes no executor, so a slow fetch need not hold a transaction or its locks open.
Result<ResolvedSamlMetadata> resolve_metadata_source(const IdpMetadataFetcher& fetcher,
                                                     const SamlMetadataSource& source) {
  // Equal has_value() results mean both or neither were given; one test refuses both cases.
  if (source.url.has_value() == source.xml.has_value()) {
    return fail(ServiceError::invalid_input("exactly one of url and xml is required"));
  }
  std::string document;
  if (source.url) {
    auto fetched = fetcher.fetch(*source.url);
    if (!fetched) return fail(saml_metadata_invalid(fetched.error()));
    document = std::move(*fetched);
  }
  auto parsed = saml::parse_idp_metadata(source.url ? document : *source.xml, source.entity_id);
  if (!parsed) return fail(saml_metadata_invalid(parsed.error()));
  return ResolvedSamlMetadata{.metadata = std::move(*parsed), .source_url = source.url};
}

// The ordered JSON type keeps the keys as written here instead of sorting them.
nlohmann::ordered_json parsed_metadata_json(const saml::IdpMetadata& metadata, Timestamp at) {
  auto certificates = nlohmann::ordered_json::array();
  for (const auto& certificate : metadata.certificates) {
    certificates.push_back(nlohmann::ordered_json{
        {"pem", certificate.pem},
        {"fingerprintSha256", certificate.fingerprint_sha256},
        {"notAfter", format_rfc3339(certificate.not_after, Rfc3339Style::PlusZero)},
        {"expired", certificate.not_after <= at},
    });
  }
  return nlohmann::ordered_json{{"entityId", metadata.entity_id},
                                {"ssoUrl", metadata.sso_url},
                                {"certificates", std::move(certificates)}};
}

Result<SsoProviderResponse> import_saml_metadata_tx(db::Executor& tx,
                                                    const db::ActivityLogRepository& activities,
                                                    const Uuid& provider_id,
                                                    const ResolvedSamlMetadata& resolved,
                                                    const std::optional<std::string>& public_base,
                                                    const std::optional<ActingUser>& actor) {
  const saml::IdpMetadata& metadata = resolved.metadata;
  auto opened = require_saml_provider(tx, provider_id);
  if (!opened) return fail(std::move(opened.error()));
  db::SsoProvider provider = std::move(opened->provider);
  // Both fields are checked before the first write. The entity ID is stored as it stands, whereas
  // the sign-on URL is stored in the form its validator returns.
  if (auto checked = saml::validate_text_field("entityID", metadata.entity_id); !checked) {
    return fail(metadata_field_refusal(std::move(checked.error())));
  }
  auto sso_url = saml::validate_idp_sso_url(metadata.sso_url);
  if (!sso_url) return fail(metadata_field_refusal(std::move(sso_url.error())));

  // For a SAML provider issuer_url holds the entity ID. The comparison is exact, so even an added
  // trailing slash counts as a new identity provider and clears the linked identities.
  const bool entity_changed = metadata.entity_id != provider.issuer_url;
  std::uint64_t identities_cleared = 0;
  if (entity_changed) {
    auto updated = db::update_sso_provider_row(
        tx, db::SsoProviderChanges{.id = provider_id, .issuer_url = metadata.entity_id});
    if (!updated) return fail(std::move(updated.error()));
    // The updated row replaces the local copy, since the record and the view below are built from
    // it.
    provider = std::move(*updated);
    // Subjects are the identity provider's: another one's are other people.
    auto cleared = db::delete_identities_of_provider(tx, provider_id);
    if (!cleared) return fail(std::move(cleared.error()));
    identities_cleared = *cleared;
  }

  db::SamlSettingsRow settings = std::move(opened->settings);
  // Only these two fields change; the rest of the row is written back as loaded. An import from
  // pasted XML has no source URL and so clears one kept from an earlier import.
  settings.idp_sso_url = std::move(*sso_url);
  settings.idp_metadata_url = resolved.source_url;
  if (auto written = db::upsert_saml_settings(tx, settings); !written) {
    return fail(std::move(written.error()));
  }

  // `fingerprints` serves twice: it filters repeats and later goes into the activity record.
  // Metadata listing A, B, A gives the rows A and B, in that order.
  std::vector<std::string> fingerprints;
  std::vector<db::NewSamlCertificate> certificates;
  for (const auto& certificate : metadata.certificates) {
    if (std::ranges::find(fingerprints, certificate.fingerprint_sha256) != fingerprints.end()) {
      continue;
    }
    fingerprints.push_back(certificate.fingerprint_sha256);
    certificates.push_back(db::NewSamlCertificate{.provider_id = provider_id,
                                                  .certificate_pem = certificate.pem,
                                                  .fingerprint_sha256 = certificate.fingerprint_sha256,
                                                  .not_after = certificate.not_after,
                                                  .source = "metadata"});
  }
  // Called even with an empty list, so that certificates of an earlier import do not outlive the
  // metadata they came from.
  if (auto replaced = db::replace_metadata_certificates(tx, provider_id, certificates);
      !replaced) {
    return fail(std::move(replaced.error()));
  }
  auto count = db::count_saml_certificates(tx, provider_id);
  if (!count) return fail(std::move(count.error()));
  // Counted after the replacement, so a provider whose metadata brings no certificate passes if
  // one added by hand remains. A provider left with none is refused, although its rows have been
  // changed by now.
  if (*count == 0) {
    return fail(metadata_refusal("the metadata holds no signing certificate and the provider has none"));
  }

  // Stores the fingerprints rather than the PEM texts, and the number of identities cleared, which
  // stays 0 when the entity ID did not change.
  nlohmann::json record{
      {"provider_id", provider_id.to_string()},
      {"slug", provider.slug},
      {"protocol", "saml"},
      {"metadata_imported", true},
      {"idp_entity_id_changed", entity_changed},
      {"identities_cleared", identities_cleared},
      {"metadata_certificate_fingerprints", fingerprints},
  };
  if (auto recorded = record_saml_provider_activity(
          tx, activities, provider_id, actor, "sso_provider_updated",
          "Imported IdP metadata for SAML SSO provider '" + provider.slug + "'", std::move(record));
      !recorded) {
    return fail(std::move(recorded.error()));
  }
  // Read on the same transaction, so the view shows the rows just written, before any commit.
  return load_saml_provider_view(tx, provider, public_base);
}

}  // namespace quorvel::logic
