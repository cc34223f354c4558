/*
 * Turns a posted SAML Response into the URL the browser goes on to. The login state named by the
 * relay state is used up and matched with the provider, then the Response is decoded, verified,
 * validated and mapped to claims, and the result is stored with the replay guard in one
 * transaction. A refused Response is stored as an outcome too and still yields a URL; only errors
 * before the checks or while storing go back to the caller.
 */
#include "logic/identity/saml/saml_acs.hpp"

#include <fmt/format.h>

#include <exception>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"
#include "database/identity/saml/saml_store.hpp"
#include "database/identity/sso/sso_login_state.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "database/transaction.hpp"
#include "logic/identity/saml/pending_login.hpp"
#include "logic/identity/saml/saml_certificate.hpp"
#include "logic/identity/saml/sp_metadata.hpp"
#include "logic/identity/saml/saml_claims.hpp"
#include "logic/identity/saml/xml/saml_validation.hpp"
#include "logic/identity/saml/xml/signature_verifier.hpp"

namespace quorvel::logic {
namespace {

SsoLoginError acs_store_error(const ServiceError& error) {
  return SsoLoginError::provider(fmt::format("internal error: {}", error.message()));
}

// A Response that passed every check: who signed in, and what the replay guard remembers.
struct AcsAccepted {
  OidcUserClaims claims;
  std::string assertion_id;
  Timestamp expires_at;
};

bool acs_is_white_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r';
}

// The checks whose failure is stored with the pending login, in their order. Their provider
// errors' details go nowhere: only the code reaches the browser.
std::expected<AcsAccepted, SsoLoginError> acs_check_response(const SamlAcsServices& services,
                                                             const db::SsoProvider& provider,
                                                             const std::string& request_id,
                                                             const SamlAcsForm& form) {
  // Tested here and not in process_saml_acs, so that the refusal is stored as an outcome and the
  // browser still passes through the continue step.
  if (!provider.enabled) return std::unexpected(SsoLoginError::provider("provider is disabled"));
  if (services.verifier == nullptr)
    return std::unexpected(SsoLoginError::provider("no signature verifier"));
  const auto base = normalized_public_base_url(services.config);
  if (!base) return std::unexpected(SsoLoginError::provider("SAML login needs public_base_url"));
  const db::SsoSamlRepository saml(services.pool);
  auto settings = saml.get_saml_settings(provider.id);
  if (!settings) return std::unexpected(acs_store_error(settings.error()));
  if (!*settings) return std::unexpected(SsoLoginError::provider("SAML settings missing"));
  auto stored = saml.list_saml_certificates(provider.id);
  if (!stored) return std::unexpected(acs_store_error(stored.error()));
  // One that no longer parses is left out; the verifier refuses a Response no key fits.
  std::vector<ParsedSamlCertificate> trusted;
  for (const auto& certificate : *stored) {
    if (auto parsed = parse_saml_certificate(certificate.certificate_pem))
      trusted.push_back(std::move(*parsed));
  }

  auto xml = decode_saml_response(form.saml_response);
  if (!xml) return std::unexpected(map_saml_error(provider.slug, std::move(xml.error())));
  // Starts as an error only because it must outlive the try block; verify either replaces it or
  // throws, and a caught throw returns, so the placeholder is not read.
  std::expected<saml::VerifiedSamlResponse, SamlError> verified = std::unexpected(SamlError{});
  try {
    verified = services.verifier->verify(*xml, trusted);
  } catch (const std::exception&) {
    // The login state is already used up by now, so a throwing verifier has to end in a stored
    // outcome like other refusals.
    return std::unexpected(SsoLoginError::provider("signature check did not complete"));
  }
  if (!verified) return std::unexpected(map_saml_error(provider.slug, std::move(verified.error())));

  // The expected values come from the configuration, the provider, its settings and the used-up
  // login state, none from the posted form. For a SAML provider `issuer_url` holds the identity
  // provider's entity ID and `client_id` our own.
  const saml::SamlValidationContext context{
      .acs_url = saml_acs_url(*base, provider.slug),
      .idp_entity_id = provider.issuer_url,
      .sp_entity_id = provider.client_id,
      .request_id = request_id,
      .subject_source = (*settings)->subject_source,
      .clock_skew = std::chrono::seconds((*settings)->clock_skew_seconds),
      .now = now(),
  };
  auto validated = saml::validate_saml_response(*verified, context);
  if (!validated)
    return std::unexpected(map_saml_error(provider.slug, std::move(validated.error())));
  return AcsAccepted{.claims = saml::map_saml_claims(*validated, **settings),
                     .assertion_id = validated->assertion_id,
                     .expires_at = validated->expires_at};
}

// The replay guard and the pending login in one transaction: a failure leaves neither.
std::expected<std::string, SsoLoginError> acs_record(
    const SamlAcsServices& services, const db::SsoProvider& provider,
    const db::SsoLoginState& state, const std::string& relay_state,
    std::expected<AcsAccepted, SsoLoginError> checked) {
  auto tx = services.pool->begin();
  if (!tx) return std::unexpected(acs_store_error(tx.error()));
  nlohmann::json outcome;
  if (checked) {
    // The insert is itself the replay test: false means the assertion ID was there already. A
    // lookup beforehand would let two simultaneous posts both pass. A replay is stored as an error
    // outcome and the transaction still commits.
    auto inserted =
        db::insert_saml_assertion_id(*tx, provider.id, checked->assertion_id, checked->expires_at);
    if (!inserted) return std::unexpected(acs_store_error(inserted.error()));
    outcome = *inserted ? pending_claims_outcome(saml::into_pending_claims(std::move(checked->claims)))
                        : pending_error_outcome(map_saml_error(
                              provider.slug, SamlError::of(SamlErrorKind::Replay)));
  } else {
    // No assertion ID is recorded for a refused Response, so it cannot block a later one with the
    // same ID.
    outcome = pending_error_outcome(checked.error());
  }
  // Text the JSON writer refuses (bytes that are not UTF-8) must not reach the database.
  try {
    (void)outcome.dump();
  } catch (const std::exception&) {
    return std::unexpected(SsoLoginError::provider("pending login could not be serialized"));
  }

  // The token itself goes into the URL only; the row keeps its SHA-256, from which the link cannot
  // be rebuilt.
  const std::string continue_id = crypto::generate_random_token();
  // The two digests are encoded differently, `continue_hash` as hex and `state_cookie_digest` as
  // base64url, and whoever compares them must do the same.
  const db::PendingSamlLoginRow row{
      .continue_hash = crypto::sha256_hex(continue_id),
      .provider_id = provider.id,
      .state_cookie_digest = crypto::base64url_encode(crypto::sha256(relay_state)),
      .outcome = std::move(outcome),
      .redirect_path = state.redirect_path,
      .cli_redirect_uri = state.cli_redirect_uri,
      .cli_code_challenge = state.cli_code_challenge,
      .expires_at = now() + kSamlPendingLoginLifetime,
  };
  if (auto stored = db::insert_saml_pending_login(*tx, row); !stored)
    return std::unexpected(acs_store_error(stored.error()));
  // The URL is handed out after the commit, so the browser cannot arrive before its row is
  // visible.
  if (auto committed = tx->commit(); !committed)
    return std::unexpected(acs_store_error(committed.error()));
  // Without a public base URL the check has failed, but its error is still stored; the link then
  // is a bare path, for slug acme /api/v1/auth/sso/acme/saml/continue, which the browser resolves
  // against the host it posted to.
  return fmt::format("{}/api/v1/auth/sso/{}/saml/continue?c={}",
                     normalized_public_base_url(services.config).value_or(std::string()),
                     provider.slug, continue_id);
}

}  // namespace

std::expected<std::string, SamlError> decode_saml_response(std::string_view text) {
  // Tested before the reserve, so that an oversized field costs no second buffer.
  if (text.size() > kSamlResponseFieldLimit) return std::unexpected(SamlError::of(SamlErrorKind::TooLarge));
  std::string compact;
  compact.reserve(text.size());
  for (const char c : text) {
    if (!acs_is_white_space(c)) compact += c;
  }
  if (compact.size() > kSamlResponseBase64Limit)
    return std::unexpected(SamlError::of(SamlErrorKind::TooLarge));
  auto decoded = crypto::base64_decode(compact);
  if (!decoded) return std::unexpected(SamlError::of(SamlErrorKind::Base64));
  // Still needed after the Base64 limit: 1,398,104 characters are 349,526 groups of four, which
  // decode to 1,048,578 bytes without padding, two more than allowed.
  if (decoded->size() > kSamlResponseDocumentLimit)
    return std::unexpected(SamlError::of(SamlErrorKind::TooLarge));
  if (!text::is_valid_utf8(*decoded))
    return std::unexpected(SamlError::with(SamlErrorKind::Xml, "response is not UTF-8"));
  return std::move(*decoded);
}

std::expected<std::string, SsoLoginError> process_saml_acs(const SamlAcsServices& services,
                                                           std::string_view slug,
                                                           const SamlAcsForm& form) {
  // This and the slug test come before the state is consumed, so a post failing either uses up no
  // login.
  if (!form.relay_state || form.relay_state->empty())
    return std::unexpected(SsoLoginError::state_invalid());
  if (!validate_sso_slug(slug)) return std::unexpected(SsoLoginError::state_invalid());
  // From here on the state is used up, whatever follows.
  auto consumed =
      db::SsoLoginStateRepository(services.pool).consume_state(crypto::sha256_hex(*form.relay_state));
  if (!consumed) return std::unexpected(acs_store_error(consumed.error()));
  if (!*consumed) return std::unexpected(SsoLoginError::state_invalid());
  const db::SsoLoginState state = std::move(**consumed);

  auto found = db::SsoProviderRepository(services.pool).find_provider_by_slug(slug);
  if (!found) return std::unexpected(acs_store_error(found.error()));
  // All four mismatches get the same answer, which does not tell them apart. The test for a
  // missing provider must come first, since the next two dereference it, and the last one makes
  // the request ID below valid to read.
  if (!*found || (*found)->id != state.provider_id || (*found)->protocol != "saml" ||
      !state.saml_request_id)
    return std::unexpected(SsoLoginError::state_invalid());
  const db::SsoProvider& provider = **found;

  // The checks run as an argument, so they are finished before acs_record begins its transaction.
  return acs_record(services, provider, state, *form.relay_state,
                    acs_check_response(services, provider, *state.saml_request_id, form));
}

}  // namespace quorvel::logic
