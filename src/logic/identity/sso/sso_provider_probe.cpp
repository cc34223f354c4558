/*
 * Tries out a provider's configuration against the live identity provider and reports what it
 * found. For OIDC it fetches the discovery document, checks it against the configured issuer, then
 * fetches the key set the document points to; the first failing step ends the test with one
 * message. For SAML it fetches the metadata and looks for the configured entity ID. Failures come
 * back as text inside the result rather than as errors, and the OIDC result can be rendered as
 * JSON for the answer.
 */
#include "logic/identity/sso/sso_provider_probe.hpp"

#include <fmt/format.h>

#include <array>
#include <utility>

#include "core/text.hpp"
#include "logic/identity/saml/saml_error.hpp"
#include "logic/identity/saml/xml/idp_metadata.hpp"
#include "logic/identity/sso/sso_login.hpp"

namespace quorvel::logic {
namespace {

// Same order as the `into` array in read_discovery_document, which pairs name and target by index.
constexpr std::array<std::string_view, 3> kDiscoveryMembers = {"issuer", "authorization_endpoint",
                                                               "jwks_uri"};

// A member stays empty when the document lacks it or has it as null, so the test can name the one
// that is missing.
struct DiscoveryDocument {
  std::optional<std::string> issuer;
  std::optional<std::string> authorization_endpoint;
  std::optional<std::string> jwks_uri;
};

// One object whose three members, where given and not null, are strings; none otherwise.
std::optional<DiscoveryDocument> read_discovery_document(const std::string& body) {
  const auto object = parse_object_without_repeats(body, kDiscoveryMembers);
  if (!object) return std::nullopt;
  DiscoveryDocument document;
  std::array<std::optional<std::string>*, 3> into = {&document.issuer,
                                                     &document.authorization_endpoint,
                                                     &document.jwks_uri};
  for (std::size_t i = 0; i < kDiscoveryMembers.size(); ++i) {
    const auto member = object->find(kDiscoveryMembers[i]);
    if (member == object->end() || member->is_null()) continue;
    // A member of the wrong type rejects the whole document, which the test then reports as
    // invalid JSON.
    if (!member->is_string()) return std::nullopt;
    *into[i] = member->get<std::string>();
  }
  return document;
}

outbound::OutgoingLimits test_limits() {
  // One byte past the document limit is read, so that a longer body shows.
  return outbound::OutgoingLimits{.total = kProviderTestTimeLimit,
                                  .max_body_bytes = kOidcDocumentLimit + 1};
}

// Each call gets the full limits, so the discovery and key requests do not share one time budget.
outbound::OutgoingResult get(const outbound::OutgoingHttp& http, std::string url) {
  return http.send({.method = "GET", .url = std::move(url), .headers = {}, .body = std::nullopt},
                   test_limits());
}

}  // namespace

// The first four keys are present in every answer, with null for an absent text; "saml" appears
// only when the result has that part. The ordered type keeps the keys in the order written here.
nlohmann::ordered_json sso_provider_test_json(const SsoProviderTestResult& result) {
  const auto text_or_null = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json out{
      {"ok", result.ok},
      {"issuer", text_or_null(result.issuer)},
      {"authorizationEndpoint", text_or_null(result.authorization_endpoint)},
      {"error", text_or_null(result.error)},
  };
  if (result.saml) out["saml"] = *result.saml;
  return out;
}

// `label` is "Discovery" or "JWKS" and normally opens the sentence, as in "JWKS endpoint returned
// HTTP 503". Where it falls mid-sentence, "Discovery" is put in lower case. The comparison is
// exact, so another spelling would miss the special wordings.
std::string describe_test_fetch_error(std::string_view label, const OidcHttpError& error) {
  switch (error.kind) {
    case OidcHttpErrorKind::TimedOut:
    case OidcHttpErrorKind::ConnectionFailed:
    case OidcHttpErrorKind::RequestFailed:
      return fmt::format("Could not reach {} endpoint: {}",
                         label == "Discovery" ? std::string_view("discovery") : label,
                         describe_oidc_http_error(error));
    case OidcHttpErrorKind::Status:
      return fmt::format("{} endpoint returned HTTP {}", label, error.status);
    case OidcHttpErrorKind::BodyTooLarge:
      return fmt::format("{} response exceeds 1 MiB", label);
    case OidcHttpErrorKind::InvalidJson:
      if (label == "Discovery") return "Discovery document is not valid JSON";
      return fmt::format("{} response is not valid JSON", label);
  }
  // Reached only by a kind that no case above names.
  return fmt::format("Could not reach {} endpoint: request failed", label);
}

// Runs its checks in the order a sign-in depends on them, and makes the second request only after
// the document has passed all of its own.
SsoProviderTestResult test_oidc_provider(const outbound::OutgoingHttp& http,
                                         const db::SsoProvider& provider) {
  SsoProviderTestResult result;
  // Answers a copy of the result as filled so far, so an issuer or endpoint already read is shown
  // beside the error.
  const auto failed = [&result](std::string error) {
    result.ok = false;
    result.error = std::move(error);
    return result;
  };
  const std::string discovery_url =
      std::string(text::trim_trailing_slashes(provider.issuer_url)) +
      "/.well-known/openid-configuration";
  const auto answer = get(http, discovery_url);
  if (!answer) {
    return failed(describe_test_fetch_error("Discovery", classify_outgoing_failure(answer.error())));
  }
  // Checked before the body is read, so an HTML error page with status 404 is reported as HTTP 404
  // and not as invalid JSON.
  if (answer->status < 200 || answer->status > 299) {
    return failed(describe_test_fetch_error(
        "Discovery", OidcHttpError{OidcHttpErrorKind::Status, answer->status}));
  }
  const auto body = fetch_json_limited(*answer);
  if (!body) return failed(describe_test_fetch_error("Discovery", body.error()));
  const auto document = read_discovery_document(*body);
  if (!document) {
    return failed(describe_test_fetch_error("Discovery", {OidcHttpErrorKind::InvalidJson}));
  }
  // Stored before the checks, so that a mismatch or a missing member still shows the administrator
  // what the provider reported.
  result.issuer = document->issuer;
  result.authorization_endpoint = document->authorization_endpoint;
  if (!document->issuer) return failed("Discovery document has no issuer");
  if (!equal_ignoring_trailing_slashes(*document->issuer, provider.issuer_url)) {
    return failed(fmt::format(
        "Issuer mismatch: discovery document reports '{}' but '{}' is configured",
        *document->issuer, provider.issuer_url));
  }
  if (!document->authorization_endpoint) {
    return failed("Discovery document has no authorization_endpoint");
  }
  if (!document->jwks_uri) return failed("Discovery document has no jwks_uri");
  // A sign-in refuses endpoints that would carry the codes and the keys in clear; so does the
  // test, before it fetches anything from them.
  if (!is_secure_provider_url(*document->authorization_endpoint)) {
    return failed("Discovery document authorization_endpoint is not an https URL");
  }
  if (!is_secure_provider_url(*document->jwks_uri)) {
    return failed("Discovery document jwks_uri is not an https URL");
  }
  const auto keys_answer = get(http, *document->jwks_uri);
  if (!keys_answer) {
    return failed(describe_test_fetch_error("JWKS", classify_outgoing_failure(keys_answer.error())));
  }
  const auto keys = read_json_response(*keys_answer);
  if (!keys) return failed(describe_test_fetch_error("JWKS", keys.error()));
  const auto members = keys->is_object() ? keys->find("keys") : keys->end();
  // The object test comes first, so `members` is dereferenced only when it was found. An empty
  // "keys" array fails as well, since no token signature could be checked against it. The keys
  // themselves are not examined.
  if (!keys->is_object() || members == keys->end() || !members->is_array() || members->empty()) {
    return failed("JWKS response contains no keys");
  }
  // The single place where the test succeeds, after both requests and every check.
  result.ok = true;
  result.error = std::nullopt;
  return result;
}

// Separates two failures: metadata that could not be fetched, and metadata that was fetched but
// did not match.
SamlMetadataProbe probe_saml_metadata(const IdpMetadataFetcher& fetcher,
                                      const std::string& metadata_url,
                                      const std::string& idp_entity_id) {
  const auto document = fetcher.fetch(metadata_url);
  if (!document) {
    // The match is left empty, not false, because nothing was compared.
    return SamlMetadataProbe{
        .reachable = false,
        .entity_id_matches = std::nullopt,
        .problem = "metadata fetch failed: " + format_saml_error(document.error())};
  }
  // The expected entity ID goes into the parse, so its success alone decides the match; the parsed
  // content is not kept.
  if (saml::parse_idp_metadata(*document, idp_entity_id)) {
    return SamlMetadataProbe{.reachable = true, .entity_id_matches = true, .problem = std::nullopt};
  }
  return SamlMetadataProbe{.reachable = true,
                           .entity_id_matches = false,
                           .problem = "the metadata does not name the provider's IdP entity ID"};
}

}  // namespace quorvel::logic
