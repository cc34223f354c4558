/*
 * Adds or removes one certificate row of a SAML provider inside a transaction that the caller
 * owns. Both operations check the provider, lock its settings row, read the stored list under that
 * lock, apply their rules to the list, change one row and then write the activity record. Nothing
 * here commits or rolls back, so a caller that gets an error must abandon the transaction, or a
 * changed row could stand without its record.
 */
#include "logic/identity/saml/saml_certificate_admin.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "core/time.hpp"
#include "database/identity/saml/saml_admin_store.hpp"
#include "logic/identity/saml/saml_certificate.hpp"
#include "logic/identity/saml/saml_error.hpp"
#include "logic/identity/saml/saml_provider_tx.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kLastCertificate = "A SAML provider needs at least one certificate";

// `change_key` becomes a key of the object, not a value: "certificate_added" gives
// {"certificate_added": <fingerprint>, "protocol": "saml", "provider_id": <id>}.
nlohmann::json cert_admin_metadata(const Uuid& provider_id, std::string_view change_key,
                                   const std::string& fingerprint) {
  // Keys in byte order, as the record's other objects keep them.
  return nlohmann::json{{change_key, fingerprint},
                        {"protocol", "saml"},
                        {"provider_id", provider_id.to_string()}};
}

}  // namespace

Result<SamlCertificateResponse> add_saml_certificate_tx(db::Executor& tx,
                                                        const db::ActivityLogRepository& activities,
                                                        const Uuid& provider_id,
                                                        std::string_view pem,
                                                        const std::optional<ActingUser>& actor) {
  if (auto provider = load_saml_provider(tx, provider_id); !provider) {
    return fail(std::move(provider.error()));
  }
  auto parsed = parse_saml_certificate(pem);
  if (!parsed) return fail(saml_certificate_invalid(parsed.error()));
  // The loaded settings are not used; the call is made for its lock. The list must be read after
  // it, or two concurrent adds could both see nine rows and both insert.
  if (auto locked = lock_and_load_saml_settings(tx, provider_id); !locked) {
    return fail(std::move(locked.error()));
  }
  auto stored = db::load_saml_certificates_in_tx(tx, provider_id);
  if (!stored) return fail(std::move(stored.error()));
  // Every row is looked at before the count, so a repeat is named as one even on a full list.
  if (std::ranges::any_of(*stored, [&](const db::SamlCertificateRow& row) {
        return row.fingerprint_sha256 == parsed->fingerprint_sha256;
      })) {
    return fail(ServiceError::invalid_input("duplicate certificate"));
  }
  // Nine stored certificates let a tenth in; ten or more refuse the next.
  if (stored->size() >= kMostSamlCertificates) {
    return fail(ServiceError::invalid_input("at most 10 certificates are allowed"));
  }
  // The rebuilt PEM is stored, not the administrator's text, so stray white space or odd line
  // lengths never reach the table.
  auto inserted = db::insert_saml_certificate(tx, provider_id, parsed->pem,
                                              parsed->fingerprint_sha256, parsed->not_after,
                                              "manual");
  if (!inserted) return fail(std::move(inserted.error()));
  if (auto recorded = record_saml_provider_activity(
          tx, activities, provider_id, actor, "sso_provider_updated",
          "Added a certificate to SAML SSO provider " + provider_id.to_string(),
          cert_admin_metadata(provider_id, "certificate_added", inserted->fingerprint_sha256));
      !recorded) {
    return fail(std::move(recorded.error()));
  }
  return saml_certificate_view(*inserted, now());
}

Result<void> remove_saml_certificate_tx(db::Executor& tx,
                                        const db::ActivityLogRepository& activities,
                                        const Uuid& provider_id, const Uuid& certificate_id,
                                        const std::optional<ActingUser>& actor) {
  if (auto provider = load_saml_provider(tx, provider_id); !provider) {
    return fail(std::move(provider.error()));
  }
  if (auto locked = lock_and_load_saml_settings(tx, provider_id); !locked) {
    return fail(std::move(locked.error()));
  }
  auto stored = db::load_saml_certificates_in_tx(tx, provider_id);
  if (!stored) return fail(std::move(stored.error()));
  // The search runs over this provider's rows alone, so the id of another provider's certificate
  // ends as not found.
  const auto found = std::ranges::find(*stored, certificate_id, &db::SamlCertificateRow::id);
  if (found == stored->end()) return fail(ServiceError::not_found(certificate_id));
  // Tested after the search: an unknown id on a provider with one certificate answers not found,
  // not "last certificate". With two stored, one may go and one stays.
  if (stored->size() < 2) {
    return fail(ServiceError::saml(ErrorKind::SamlLastCertificate, std::string(kLastCertificate)));
  }
  auto deleted = db::delete_saml_certificate(tx, provider_id, certificate_id);
  if (!deleted) return fail(std::move(deleted.error()));
  // The delete reports whether a row went; none is answered like an unknown id, and no removal is
  // recorded.
  if (!*deleted) return fail(ServiceError::not_found(certificate_id));
  // `found` points into the list read earlier, not into the table, so the fingerprint can still be
  // read after the delete.
  return record_saml_provider_activity(
      tx, activities, provider_id, actor, "sso_provider_updated",
      "Removed a certificate from SAML SSO provider " + provider_id.to_string(),
      cert_admin_metadata(provider_id, "certificate_removed", found->fingerprint_sha256));
}

}  // namespace quorvel::logic
