/*
 * Creates, updates and tests SAML identity providers, which are stored as a row shared with other
 * protocols, a settings row and a set of certificates. In the shared row issuer_url holds the IdP
 * entity ID and client_id the SP entity ID. Creation takes two steps: validate_saml_create checks
 * the body and fills in defaults, and create_saml_provider_tx writes its result. An update needs
 * check_saml_update to have passed first, because apply_saml_fields uses the results of the same
 * validators without testing them. test_saml_provider reads the stored state and joins the
 * certificate check with the metadata probe, writing nothing.
 */
#include "logic/identity/sso/sso_saml_provider_tx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <utility>

#include "core/time.hpp"
#include "database/identity/saml/saml_admin_store.hpp"
#include "database/identity/saml/saml_store.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "database/identity/sso/sso_provider_admin.hpp"
#include "logic/identity/saml/saml_error.hpp"
#include "logic/identity/saml/saml_provider_tx.hpp"
#include "logic/identity/saml/saml_settings_check.hpp"
#include "logic/identity/sso/sso_provider_admin.hpp"

namespace quorvel::logic {
namespace {

// Fills the scopes of the shared row. They cannot come from the request, because
// refuse_oidc_fields turns scopes down for a SAML provider.
const std::vector<std::string> kSamlRowScopes = {"openid", "email", "profile"};

ServiceError saml_refusal(std::string message) {
  return ServiceError::invalid_input(std::move(message));
}

// A separate error kind from invalid input, because the request may be well formed while the
// server's configuration lacks public_base_url.
ServiceError needs_public_base(std::string message) {
  return ServiceError::saml(ErrorKind::SamlRequiresPublicBaseUrl, std::move(message));
}

// clientSecret, then the first of issuerUrl, clientId and scopes: a SAML provider has none.
Result<void> refuse_oidc_fields(const SsoProviderInput& body) {
  if (body.client_secret) return fail(saml_refusal("clientSecret is not allowed for a SAML provider"));
  // Presence alone counts, so an empty issuerUrl is refused just like a filled one.
  for (const auto& [given, key] : {std::pair{body.issuer_url.has_value(), "issuerUrl"},
                                   std::pair{body.client_id.has_value(), "clientId"},
                                   std::pair{body.scopes.has_value(), "scopes"}}) {
    if (given) return fail(saml_refusal(fmt::format("{} is not allowed for a SAML provider", key)));
  }
  return {};
}

// Any action other than Set becomes an empty column. On an update that clears the stored value, so
// fields that were not given must be skipped before this is called, as apply_saml_fields does.
std::optional<std::string> stored_text(const OptionalSamlText& text) {
  return text.action == OptionalSamlText::Action::Set ? std::optional<std::string>(text.value)
                                                      : std::nullopt;
}

}  // namespace

// Takes no executor, so it can run before a transaction begins, and it cannot tell whether the
// slug is already in use. The checks run in a fixed order and the first refusal is the answer.
Result<ValidatedSamlCreate> validate_saml_create(const SsoProviderInput& body,
                                                 const std::optional<std::string>& public_base) {
  if (auto refused = refuse_oidc_fields(body); !refused) return fail(std::move(refused.error()));
  auto fields = validate_provider_fields(body);
  if (!fields) return fail(std::move(fields.error()));
  if (!fields->slug) return fail(saml_refusal("slug is required"));
  if (!fields->display_name) return fail(saml_refusal("displayName is required"));
  // A body without a saml object is treated as an empty one, so it is refused for the missing
  // idpEntityId like any other incomplete request.
  const SamlProviderInput saml = body.saml.value_or(SamlProviderInput{});
  if (!saml.idp_entity_id) return fail(saml_refusal("idpEntityId is required"));
  auto idp_entity_id = saml::validate_text_field("idpEntityId", *saml.idp_entity_id);
  if (!idp_entity_id) return fail(std::move(idp_entity_id.error()));
  if (!saml.idp_sso_url) return fail(saml_refusal("idpSsoUrl is required"));
  auto idp_sso_url = saml::validate_idp_sso_url(*saml.idp_sso_url);
  if (!idp_sso_url) return fail(std::move(idp_sso_url.error()));

  const auto& texts = saml.certificates;
  if (!texts || texts->empty()) return fail(saml_refusal("at least one certificate is required"));
  // Checked before parsing, which bounds both the parsing work and the pairwise comparison of
  // fingerprints in the loop.
  if (texts->size() > kMostCreateCertificates) {
    return fail(saml_refusal(
        fmt::format("at most {} certificates are allowed", kMostCreateCertificates)));
  }
  std::vector<ParsedSamlCertificate> certificates;
  for (const auto& text : *texts) {
    auto parsed = parse_saml_certificate(text);
    if (!parsed) {
      return fail(ServiceError::saml(ErrorKind::SamlCertificateInvalid,
                                     format_saml_error(parsed.error())));
    }
    // Compared by the fingerprint of the parsed certificate, not by the text given, so a different
    // layout of the same certificate does not hide a repeat.
    const bool repeated = std::ranges::any_of(certificates, [&](const ParsedSamlCertificate& kept) {
      return kept.fingerprint_sha256 == parsed->fingerprint_sha256;
    });
    if (repeated) return fail(saml_refusal("duplicate certificate"));
    certificates.push_back(std::move(*parsed));
  }

  const bool enabled = fields->enabled.value_or(false);
  // An enabled provider needs the public base even when spEntityId is given. A disabled one can be
  // created without it, provided the request names its own spEntityId.
  if (enabled && !public_base) {
    return fail(needs_public_base("An enabled SAML provider needs public_base_url"));
  }
  std::string sp_entity_id;
  if (saml.sp_entity_id) {
    sp_entity_id = *saml.sp_entity_id;
  } else if (public_base) {
    // For the slug "acme" this is the public base followed by /api/v1/auth/sso/acme/saml/metadata.
    // The path brings its own leading slash, so a base ending in one would produce two in a row.
    sp_entity_id = *public_base + "/api/v1/auth/sso/" + *fields->slug + "/saml/metadata";
  } else {
    return fail(needs_public_base("spEntityId is required when public_base_url is not configured"));
  }
  // A derived value passes through the same check as a given one, so a request without spEntityId
  // can still be refused with an error about that field.
  auto checked_sp = saml::validate_text_field("spEntityId", sp_entity_id);
  if (!checked_sp) return fail(std::move(checked_sp.error()));

  std::string subject_source = "name_id";
  if (saml.subject_source) {
    auto checked = validate_saml_text("subjectSource", *saml.subject_source);
    if (!checked) return fail(std::move(checked.error()));
    subject_source = std::move(*checked);
  }
  // The attribute names may be absent. At creation there is no stored value to keep, so
  // stored_text turns an absent attribute and a cleared one into the same empty column.
  auto email = validate_optional_saml_text("emailAttribute", saml.email_attribute);
  if (!email) return fail(std::move(email.error()));
  auto first_name = validate_optional_saml_text("firstNameAttribute", saml.first_name_attribute);
  if (!first_name) return fail(std::move(first_name.error()));
  auto last_name = validate_optional_saml_text("lastNameAttribute", saml.last_name_attribute);
  if (!last_name) return fail(std::move(last_name.error()));
  // The default of 60 seconds goes through the range check as well, so there is one path for given
  // and assumed values.
  auto skew = validate_clock_skew_seconds(saml.clock_skew_seconds.value_or(60));
  if (!skew) return fail(std::move(skew.error()));

  // The slug is moved out only here, after the default spEntityId has been built from it. Options
  // that were left out get their defaults at this point, so the writing step needs no knowledge of
  // what the request omitted.
  return ValidatedSamlCreate{
      .slug = std::move(*fields->slug),
      .display_name = std::move(*fields->display_name),
      .idp_entity_id = std::move(*idp_entity_id),
      .sp_entity_id = std::move(*checked_sp),
      .idp_sso_url = std::move(*idp_sso_url),
      .subject_source = std::move(subject_source),
      .email_attribute = stored_text(*email),
      .first_name_attribute = stored_text(*first_name),
      .last_name_attribute = stored_text(*last_name),
      .assume_email_verified = saml.assume_email_verified.value_or(true),
      .clock_skew_seconds = *skew,
      .certificates = std::move(certificates),
      .groups_claim = fields->groups_claim.value_or("groups"),
      .allowed_email_domains = fields->allowed_email_domains.value_or(std::vector<std::string>{}),
      .role_sync_mode = fields->role_sync_mode.value_or("authoritative"),
      .jit_provisioning = fields->jit_provisioning.value_or(true),
      .allow_email_linking = fields->allow_email_linking.value_or(false),
      .enabled = enabled,
  };
}

// Expects the output of validate_saml_create and does not repeat its checks. The provider row goes
// in first because the settings and certificates refer to its id. The public base plays no part in
// what is stored; it is passed on for the returned view.
Result<SsoProviderResponse> create_saml_provider_tx(db::Executor& tx,
                                                    const db::ActivityLogRepository& activities,
                                                    const ValidatedSamlCreate& create,
                                                    const std::optional<std::string>& public_base,
                                                    const ActingUser& actor) {
  // A provider that is only now being created cannot have a SCIM token yet, so this mode is
  // refused before anything is written.
  if (create.role_sync_mode == "scim") return fail(ServiceError(ErrorKind::ScimTokenRequired));
  // The two entity IDs go into issuer_url and client_id, from where apply_saml_fields compares
  // them and test_saml_provider reads the first. There is no client secret to store.
  auto provider = db::insert_sso_provider(
      tx, db::NewSsoProvider{
              .id = Uuid::v4(),
              .slug = create.slug,
              .display_name = create.display_name,
              .issuer_url = create.idp_entity_id,
              .client_id = create.sp_entity_id,
              .client_secret_enc = std::nullopt,
              .scopes = kSamlRowScopes,
              .groups_claim = create.groups_claim,
              .allowed_email_domains = create.allowed_email_domains,
              .jit_provisioning = create.jit_provisioning,
              .allow_email_linking = create.allow_email_linking,
              .role_sync_mode = create.role_sync_mode,
              .enabled = create.enabled,
              .protocol = "saml",
          });
  if (!provider) return fail(std::move(provider.error()));
  // The metadata URL starts out empty, so testing a freshly created provider skips the download
  // and reports both metadata results as null.
  auto settings = db::upsert_saml_settings(
      tx, db::SamlSettingsRow{
              .provider_id = provider->id,
              .idp_sso_url = create.idp_sso_url,
              .idp_metadata_url = std::nullopt,
              .subject_source = create.subject_source,
              .email_attribute = create.email_attribute,
              .first_name_attribute = create.first_name_attribute,
              .last_name_attribute = create.last_name_attribute,
              .assume_email_verified = create.assume_email_verified,
              .clock_skew_seconds = create.clock_skew_seconds,
          });
  if (!settings) return fail(std::move(settings.error()));
  std::vector<std::string> fingerprints;
  // Certificates are stored in the order of the request. The fingerprints are collected for the
  // activity record, which names the certificates without carrying their full text.
  for (const auto& certificate : create.certificates) {
    auto stored = db::insert_saml_certificate(tx, provider->id, certificate.pem,
                                              certificate.fingerprint_sha256,
                                              certificate.not_after, "manual");
    if (!stored) return fail(std::move(stored.error()));
    fingerprints.push_back(certificate.fingerprint_sha256);
  }
  nlohmann::json metadata{
      {"provider_id", provider->id.to_string()},
      {"slug", provider->slug},
      {"protocol", "saml"},
      {"enabled", provider->enabled},
      {"certificate_fingerprints", fingerprints},
  };
  if (auto written = record_saml_provider_activity(
          tx, activities, provider->id, actor, "sso_provider_created",
          fmt::format("Created SAML SSO provider '{}'", provider->slug), std::move(metadata));
      !written) {
    return fail(std::move(written.error()));
  }
  // Loaded on the same transaction, so the answer includes the rows just written although they are
  // not committed yet.
  return load_saml_provider_view(tx, *provider, public_base);
}

// Looks at the body alone and throws the normalised values away; apply_saml_fields runs the
// validators again to get them. A field newly applied there through a validator needs its check
// here too, since that function dereferences the results unchecked.
Result<void> check_saml_update(const SsoProviderInput& body) {
  // Repeating the protocol is accepted as long as it is exactly "saml".
  if (body.protocol && *body.protocol != "saml") return fail(saml_refusal("protocol cannot change"));
  if (auto refused = refuse_oidc_fields(body); !refused) return refused;
  if (auto fields = validate_provider_fields(body); !fields) return fail(std::move(fields.error()));
  if (!body.saml) return {};
  const auto& saml = *body.saml;
  // Being present is enough to refuse, so an empty list is turned down too and cannot be mistaken
  // for a request to remove the certificates.
  if (saml.certificates) {
    return fail(saml_refusal("certificates can only be set at create; use the certificate endpoints"));
  }
  if (saml.idp_entity_id) {
    if (auto checked = saml::validate_text_field("idpEntityId", *saml.idp_entity_id); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  if (saml.sp_entity_id) {
    if (auto checked = saml::validate_text_field("spEntityId", *saml.sp_entity_id); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  if (saml.idp_sso_url) {
    if (auto checked = saml::validate_idp_sso_url(*saml.idp_sso_url); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  if (saml.subject_source) {
    if (auto checked = validate_saml_text("subjectSource", *saml.subject_source); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  // The validator is called for absent attributes as well, as it is at creation; whether the
  // attribute was given matters later, when the values are applied.
  for (const auto& [key, value] :
       {std::pair{"emailAttribute", &saml.email_attribute},
        std::pair{"firstNameAttribute", &saml.first_name_attribute},
        std::pair{"lastNameAttribute", &saml.last_name_attribute}}) {
    if (auto checked = validate_optional_saml_text(key, *value); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  if (saml.clock_skew_seconds) {
    if (auto checked = validate_clock_skew_seconds(*saml.clock_skew_seconds); !checked) {
      return fail(std::move(checked.error()));
    }
  }
  return {};
}

namespace {

// Decides whether the shared provider update runs at all. A common field missing from this list
// would be silently ignored in a request that gives nothing else.
bool gives_common_field(const SsoProviderInput& body) {
  return body.slug || body.display_name || body.groups_claim || body.allowed_email_domains ||
         body.jit_provisioning || body.allow_email_linking || body.role_sync_mode ||
         body.enabled || body.scim_link_claim || body.scim_link_attribute;
}

// The SAML fields of the body against the stored values, the changed ones written and recorded.
Result<void> apply_saml_fields(db::Executor& tx, const db::ActivityLogRepository& activities,
                               const Uuid& provider_id, const SamlProviderInput& saml,
                               const ActingUser& actor) {
  auto opened = require_saml_provider(tx, provider_id);
  if (!opened) return fail(std::move(opened.error()));
  // Both rows are working copies. The comparisons below edit them in memory, and the store is
  // touched only once it is known that something differs.
  db::SsoProvider provider = std::move(opened->provider);
  db::SamlSettingsRow settings = opened->settings;
  std::vector<std::string> changed;
  // Updates the copy and notes the key only on a difference. With a stored clock skew of 60, a
  // wanted 60 returns false and leaves no trace, while 90 goes into the copy, adds
  // "clockSkewSeconds" to the list and returns true.
  const auto compare = [&changed](std::string_view key, auto& stored, const auto& wanted) {
    if (stored == wanted) return false;
    stored = wanted;
    changed.emplace_back(key);
    return true;
  };
  // Only given fields are compared; their rules passed before the transaction began.
  std::string idp_entity_id = provider.issuer_url;
  std::string sp_entity_id = provider.client_id;
  // The presence test must stay on the left: it guards the dereference, and compare has side
  // effects that should not happen for a field that was not given.
  const bool idp_changed =
      saml.idp_entity_id && compare("idpEntityId", idp_entity_id, *saml.idp_entity_id);
  const bool sp_changed = saml.sp_entity_id && compare("spEntityId", sp_entity_id, *saml.sp_entity_id);
  bool settings_changed = false;
  if (saml.idp_sso_url) {
    // The |= form makes each comparison run even after an earlier one found a change. A
    // short-circuiting || with the flag first would skip the later fields, which would then be
    // neither stored nor recorded.
    settings_changed |= compare("idpSsoUrl", settings.idp_sso_url,
                                *saml::validate_idp_sso_url(*saml.idp_sso_url));
  }
  if (saml.subject_source) {
    settings_changed |= compare("subjectSource", settings.subject_source,
                                *validate_saml_text("subjectSource", *saml.subject_source));
  }
  for (const auto& [key, given, stored] :
       {std::tuple{"emailAttribute", &saml.email_attribute, &settings.email_attribute},
        std::tuple{"firstNameAttribute", &saml.first_name_attribute,
                   &settings.first_name_attribute},
        std::tuple{"lastNameAttribute", &saml.last_name_attribute, &settings.last_name_attribute}}) {
    // Tells "not given" from "cleared". An absent attribute keeps its stored value, while a
    // cleared one is compared as empty, so clearing an attribute that is already empty is no
    // change.
    if (!*given) continue;
    settings_changed |= compare(key, *stored, stored_text(*validate_optional_saml_text(key, *given)));
  }
  if (saml.assume_email_verified) {
    settings_changed |=
        compare("assumeEmailVerified", settings.assume_email_verified, *saml.assume_email_verified);
  }
  if (saml.clock_skew_seconds) {
    settings_changed |=
        compare("clockSkewSeconds", settings.clock_skew_seconds, *saml.clock_skew_seconds);
  }
  // Sending the stored values back ends here, before any write, and leaves no activity record from
  // this function.
  if (changed.empty()) return {};
  // The fixed order of the record, whatever order the comparisons ran in.
  static constexpr std::array<std::string_view, 9> kOrder = {
      "idpEntityId",     "spEntityId",         "idpSsoUrl",
      "subjectSource",   "emailAttribute",     "firstNameAttribute",
      "lastNameAttribute", "assumeEmailVerified", "clockSkewSeconds"};
  // Sorts by position in kOrder: "idpSsoUrl" at 2 comes before "clockSkewSeconds" at 8. A key
  // missing from kOrder would get position 9 and land at the end, so a new field should be entered
  // there too.
  std::ranges::sort(changed, {}, [](const std::string& key) {
    return std::ranges::find(kOrder, key) - kOrder.begin();
  });

  // The entity IDs live in the shared provider row and the remaining fields in the settings row,
  // so each row is written only if one of its own fields changed.
  if (idp_changed || sp_changed) {
    db::SsoProviderChanges changes{.id = provider_id};
    if (idp_changed) changes.issuer_url = idp_entity_id;
    if (sp_changed) changes.client_id = sp_entity_id;
    auto updated = db::update_sso_provider_row(tx, changes);
    if (!updated) return fail(std::move(updated.error()));
    provider = std::move(*updated);
  }
  // Writes the full settings row. Fields the request did not mention, the metadata URL among them,
  // keep their values because the copy was taken from the stored row.
  if (settings_changed) {
    if (auto written = db::upsert_saml_settings(tx, settings); !written) {
      return fail(std::move(written.error()));
    }
  }
  // Stays 0 unless the IdP entity ID changed; a new SP entity ID alone leaves the linked
  // identities in place.
  std::uint64_t identities_cleared = 0;
  if (idp_changed) {
    // Subjects are the identity provider's: another one's are other people.
    auto cleared = db::delete_identities_of_provider(tx, provider_id);
    if (!cleared) return fail(std::move(cleared.error()));
    identities_cleared = *cleared;
  }
  nlohmann::json metadata{
      {"provider_id", provider_id.to_string()},
      {"slug", provider.slug},
      {"protocol", "saml"},
      {"changed_fields", changed},
      {"idp_entity_id_changed", idp_changed},
      {"identities_cleared", identities_cleared},
  };
  return record_saml_provider_activity(tx, activities, provider_id, actor, "sso_provider_updated",
                                       fmt::format("Updated SAML SSO provider '{}'", provider.slug),
                                       std::move(metadata));
}

}  // namespace

// Requires check_saml_update to have passed for the same body. Common fields are applied first and
// SAML fields second, and the resulting row is judged at the end.
Result<SsoProviderResponse> update_saml_provider_tx(db::Executor& tx,
                                                    const db::ActivityLogRepository& activities,
                                                    const Uuid& provider_id,
                                                    const SsoProviderInput& body,
                                                    const std::optional<std::string>& public_base,
                                                    const ActingUser& actor) {
  if (gives_common_field(body)) {
    // No secret for a SAML provider: its refusal came before the transaction.
    auto updated = update_sso_provider_tx(tx, activities, nullptr, provider_id, body, actor);
    if (!updated) return fail(std::move(updated.error()));
  }
  if (body.saml) {
    if (auto applied = apply_saml_fields(tx, activities, provider_id, *body.saml, actor); !applied) {
      return fail(std::move(applied.error()));
    }
  }
  // Read again because both steps above may have changed the row. The check below looks at the
  // final state, so without a public base even a mere rename of an enabled provider is refused.
  // That refusal comes after the writes and depends on the caller rolling back.
  auto provider = db::fetch_sso_provider_by_id(tx, provider_id);
  if (!provider) return fail(std::move(provider.error()));
  if (provider->enabled && !public_base) {
    return fail(needs_public_base("An enabled SAML provider needs public_base_url"));
  }
  return load_saml_provider_view(tx, *provider, public_base);
}

// Judges the stored certificates at the given moment, which the caller supplies so that all rows
// are measured against the same instant.
SamlCertificateCheck check_saml_certificates(const std::vector<db::SamlCertificateRow>& rows,
                                             Timestamp at) {
  SamlCertificateCheck check;
  check.certificate_count = rows.size();
  // Stops at the first certificate that does not parse, so the problem is listed once. The expiry
  // figures have a loop of their own so that this early exit does not cut them short.
  for (const auto& row : rows) {
    if (!parse_saml_certificate(row.certificate_pem)) {
      check.certificates_valid = false;
      check.problems.emplace_back("a stored certificate does not parse");
      break;
    }
  }
  for (const auto& row : rows) {
    // A certificate counts as expired from the very instant of its end. The stored date is used,
    // not the parsed text, so a certificate that fails to parse still enters the count and the
    // earliest expiry.
    if (row.not_after <= at) ++check.expired_certificates;
    if (!check.earliest_expiry || row.not_after < *check.earliest_expiry) {
      check.earliest_expiry = row.not_after;
    }
  }
  if (rows.empty()) {
    check.problems.emplace_back("the provider has no certificate");
  } else if (check.expired_certificates > 0) {
    // Reported even when the check as a whole passes: with one of three expired, the text reads "1
    // of 3 certificates expired" while ok can still be true.
    check.problems.push_back(fmt::format("{} of {} certificates expired",
                                         check.expired_certificates, rows.size()));
  }
  // An expiry 36 hours ahead gives 1 and one 36 hours past gives -1. Anything less than a day
  // either way gives 0, so a 0 does not tell whether the certificate has expired;
  // expired_certificates does.
  if (check.earliest_expiry) {
    // Whole days, truncated toward zero either side of now.
    check.days_to_earliest_expiry =
        std::chrono::duration_cast<std::chrono::days>(*check.earliest_expiry - at).count();
  }
  // One unexpired certificate is enough, provided all of them parse. With no certificates the
  // comparison is 0 < 0, so an empty list is not ok.
  check.ok = check.certificates_valid && check.expired_certificates < check.certificate_count;
  return check;
}

// Null stands for "not determined" as opposed to false. Without a probe both metadata members are
// null; after a failed download metadataReachable is false and metadataEntityIdMatches is null.
// The ordered type keeps the members in the order written here.
nlohmann::ordered_json saml_test_json(const SamlCertificateCheck& check,
                                      const std::optional<SamlMetadataProbe>& metadata) {
  return nlohmann::ordered_json{
      {"certificateCount", check.certificate_count},
      {"certificatesValid", check.certificates_valid},
      {"expiredCertificates", check.expired_certificates},
      {"earliestExpiry", check.earliest_expiry
                             ? nlohmann::ordered_json(
                                   format_rfc3339(*check.earliest_expiry, Rfc3339Style::PlusZero))
                             : nlohmann::ordered_json(nullptr)},
      {"daysToEarliestExpiry", check.days_to_earliest_expiry
                                   ? nlohmann::ordered_json(*check.days_to_earliest_expiry)
                                   : nlohmann::ordered_json(nullptr)},
      {"metadataReachable",
       metadata ? nlohmann::ordered_json(metadata->reachable) : nlohmann::ordered_json(nullptr)},
      {"metadataEntityIdMatches", metadata && metadata->entity_id_matches
                                      ? nlohmann::ordered_json(*metadata->entity_id_matches)
                                      : nlohmann::ordered_json(nullptr)},
  };
}

// Fails only when the stored data cannot be read or the provider has no settings row. Expired
// certificates or an unreachable metadata URL come back as a successful result with ok set to
// false.
Result<SsoProviderTestResult> test_saml_provider(const std::shared_ptr<db::Pool>& pool,
                                                 const IdpMetadataFetcher& fetcher,
                                                 const db::SsoProvider& provider) {
  const db::SsoSamlRepository store(pool);
  auto settings = store.get_saml_settings(provider.id);
  if (!settings) return fail(std::move(settings.error()));
  if (!*settings) return fail(ServiceError::not_found(provider.id));
  auto certificates = store.list_saml_certificates(provider.id);
  if (!certificates) return fail(std::move(certificates.error()));
  auto check = check_saml_certificates(*certificates, now());
  bool ok = check.ok;
  std::optional<SamlMetadataProbe> metadata;
  // The metadata step runs only for a provider with a metadata URL; without one, the certificates
  // alone decide the outcome.
  if (const auto& url = (*settings)->idp_metadata_url) {
    metadata = probe_saml_metadata(fetcher, *url, provider.issuer_url);
    if (metadata->problem) check.problems.push_back(*metadata->problem);
    // Comparing the optional with true also covers a failed download: an empty optional is not
    // equal to true, so the test is not ok.
    ok = ok && metadata->entity_id_matches == true;
  }
  std::optional<std::string> error;
  // Joins the problems with "; ", certificates before metadata, and stays unset when there are
  // none. The text can accompany an ok result, for instance when one of two certificates has
  // expired, so callers should judge success by ok and not by a missing error.
  for (const auto& problem : check.problems) error = error ? *error + "; " + problem : problem;
  return SsoProviderTestResult{
      .ok = ok,
      .issuer = provider.issuer_url,
      .authorization_endpoint = (*settings)->idp_sso_url,
      .error = std::move(error),
      .saml = saml_test_json(check, metadata),
  };
}

}  // namespace quorvel::logic
