/*
 * Turns provider, settings and certificate rows into view structs, and those into JSON. The base
 * view comes from the provider row alone; the SAML view starts from it and attaches a nested part,
 * which the JSON writer prints only when it is there. The client secret is reduced to flags in the
 * first step, so no later step has a value to print.
 */
#include "logic/identity/saml/saml_provider_view.hpp"

#include <utility>

#include "database/identity/saml/saml_admin_store.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::logic {
namespace {

// Shared by notAfter, createdAt and updatedAt, so that the times of one answer are spelled alike.
std::string view_time(Timestamp at) { return format_rfc3339(at, Rfc3339Style::PlusZero); }

// Keeps the key in the answer when there is no value: none becomes null, while an empty text stays
// "".
nlohmann::ordered_json optional_text(const std::optional<std::string>& text) {
  return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
}

std::optional<std::string> login_url(const std::optional<std::string>& base,
                                     const std::string& slug, std::string_view leaf) {
  // Without a base there is no URL at all rather than a relative path. With a base B and the slug
  // "corp", the leaf "acs" gives B/api/v1/auth/sso/corp/saml/acs; the base must not end in "/", or
  // the slash would be doubled.
  if (!base) return std::nullopt;
  return *base + "/api/v1/auth/sso/" + slug + "/saml/" + std::string(leaf);
}

nlohmann::ordered_json saml_json(const SamlProviderResponse& view) {
  // Made an array from the start, so that a provider without certificates shows [] and not null.
  auto certificates = nlohmann::ordered_json::array();
  for (const auto& certificate : view.certificates) certificates.push_back(to_json(certificate));
  // ordered_json keeps the keys as they are listed here, so moving a line changes the order in the
  // answer.
  return nlohmann::ordered_json{
      {"idpEntityId", view.idp_entity_id},
      {"spEntityId", view.sp_entity_id},
      {"idpSsoUrl", view.idp_sso_url},
      {"idpMetadataUrl", optional_text(view.idp_metadata_url)},
      {"acsUrl", optional_text(view.acs_url)},
      {"metadataUrl", optional_text(view.metadata_url)},
      {"subjectSource", view.subject_source},
      {"emailAttribute", optional_text(view.email_attribute)},
      {"firstNameAttribute", optional_text(view.first_name_attribute)},
      {"lastNameAttribute", optional_text(view.last_name_attribute)},
      {"assumeEmailVerified", view.assume_email_verified},
      {"clockSkewSeconds", view.clock_skew_seconds},
      {"certificates", std::move(certificates)},
  };
}

}  // namespace

// The end instant itself counts as expired: with not_after at 12:00:00 the flag is false for
// 11:59:59 and true for 12:00:00. The caller passes the instant, so a whole list can be judged
// against the same one.
SamlCertificateResponse saml_certificate_view(const db::SamlCertificateRow& row, Timestamp at) {
  return SamlCertificateResponse{
      .id = row.id,
      .fingerprint_sha256 = row.fingerprint_sha256,
      .not_after = row.not_after,
      .source = row.source,
      .expired = row.not_after <= at,
  };
}

SsoProviderResponse sso_provider_view(const db::SsoProvider& provider) {
  return SsoProviderResponse{
      .id = provider.id,
      .slug = provider.slug,
      .display_name = provider.display_name,
      .issuer_url = provider.issuer_url,
      .client_id = provider.client_id,
      .has_client_secret = provider.client_secret_enc.has_value(),
      .client_secret_from_env = sso_client_secret_env_var(provider.slug).has_value(),
      .scopes = provider.scopes,
      .groups_claim = provider.groups_claim,
      .allowed_email_domains = provider.allowed_email_domains,
      .jit_provisioning = provider.jit_provisioning,
      .allow_email_linking = provider.allow_email_linking,
      .role_sync_mode = provider.role_sync_mode,
      .enabled = provider.enabled,
      .scim_link_claim = provider.scim_link_claim,
      .scim_link_attribute = provider.scim_link_attribute,
      .created_at = provider.created_at,
      .updated_at = provider.updated_at,
      .protocol = provider.protocol,
      .saml = std::nullopt,
      .redirect_uri = std::nullopt,
  };
}

SsoProviderResponse saml_provider_view(const db::SsoProvider& provider,
                                       const db::SamlSettingsRow& settings,
                                       const std::vector<db::SamlCertificateRow>& certificates,
                                       const std::optional<std::string>& public_base_url) {
  // Read once for the whole list, so that two certificates with the same end cannot differ in
  // their expired flag.
  const Timestamp at = now();
  SamlProviderResponse saml{
      .idp_entity_id = provider.issuer_url,
      .sp_entity_id = provider.client_id,
      .idp_sso_url = settings.idp_sso_url,
      .idp_metadata_url = settings.idp_metadata_url,
      .acs_url = login_url(public_base_url, provider.slug, "acs"),
      .metadata_url = login_url(public_base_url, provider.slug, "metadata"),
      .subject_source = settings.subject_source,
      .email_attribute = settings.email_attribute,
      .first_name_attribute = settings.first_name_attribute,
      .last_name_attribute = settings.last_name_attribute,
      .assume_email_verified = settings.assume_email_verified,
      .clock_skew_seconds = settings.clock_skew_seconds,
      .certificates = {},
  };
  saml.certificates.reserve(certificates.size());
  for (const auto& row : certificates) saml.certificates.push_back(saml_certificate_view(row, at));
  // The base view leaves redirect_uri none, and nothing here fills it, so a SAML provider's JSON
  // has redirectUri null.
  SsoProviderResponse view = sso_provider_view(provider);
  view.saml = std::move(saml);
  return view;
}

Result<SsoProviderResponse> load_saml_provider_view(
    db::Executor& tx, const db::SsoProvider& provider,
    const std::optional<std::string>& public_base_url) {
  // Settings and certificates are read here, but the provider is shown as it was passed in. A
  // caller that has changed the provider row must hand over the changed values, or the view mixes
  // old and new.
  auto settings = db::load_saml_settings_in_tx(tx, provider.id);
  if (!settings) return fail(std::move(settings.error()));
  if (!*settings) return fail(ServiceError::not_found(provider.id));
  auto certificates = db::load_saml_certificates_in_tx(tx, provider.id);
  if (!certificates) return fail(std::move(certificates.error()));
  // An empty certificate list is no failure at this point; it gives a view with no certificates.
  return saml_provider_view(provider, **settings, *certificates, public_base_url);
}

nlohmann::ordered_json to_json(const SamlCertificateResponse& view) {
  return nlohmann::ordered_json{
      {"id", view.id.to_string()},
      {"fingerprintSha256", view.fingerprint_sha256},
      {"notAfter", view_time(view.not_after)},
      {"source", view.source},
      {"expired", view.expired},
  };
}

nlohmann::ordered_json to_json(const SsoProviderResponse& view) {
  nlohmann::ordered_json json{
      {"id", view.id.to_string()},
      {"slug", view.slug},
      {"displayName", view.display_name},
      {"issuerUrl", view.issuer_url},
      {"clientId", view.client_id},
      {"hasClientSecret", view.has_client_secret},
      {"clientSecretFromEnv", view.client_secret_from_env},
      {"scopes", view.scopes},
      {"groupsClaim", view.groups_claim},
      {"allowedEmailDomains", view.allowed_email_domains},
      {"jitProvisioning", view.jit_provisioning},
      {"allowEmailLinking", view.allow_email_linking},
      {"roleSyncMode", view.role_sync_mode},
      {"enabled", view.enabled},
      {"scimLinkClaim", view.scim_link_claim},
      {"scimLinkAttribute", view.scim_link_attribute},
      {"createdAt", view_time(view.created_at)},
      {"updatedAt", view_time(view.updated_at)},
      {"protocol", view.protocol},
  };
  // Added between the fixed keys and redirectUri, because insertion order is output order: `saml`
  // then stands right after `protocol`.
  if (view.saml) json["saml"] = saml_json(*view.saml);
  json["redirectUri"] = optional_text(view.redirect_uri);
  return json;
}

}  // namespace quorvel::logic
