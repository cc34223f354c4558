// What an administrator sends to create or change an identity provider, and the field rules
// every value passes before anything is written. The rules read nothing and change nothing:
// each answers the value to store (trimmed, lower-cased or de-duplicated where it says so) or
// one message naming the field by its JSON key, answered as invalid input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace quorvel::logic {

inline constexpr std::size_t kMostRequiredTextChars = 255;
// The column holds no more; a longer name would pass the text rule and then fail the insert.
inline constexpr std::size_t kMostDisplayNameChars = 100;
inline constexpr std::size_t kMostEmailDomainBytes = 255;
inline constexpr std::size_t kMostScimLinkClaimChars = 200;
inline constexpr std::size_t kMostSamlTextChars = 255;
inline constexpr std::int32_t kMostClockSkewSeconds = 300;

// Every member is optional: an absent key and JSON null both mean "not given".
struct SamlProviderInput {
  std::optional<std::string> idp_entity_id;
  std::optional<std::string> sp_entity_id;
  std::optional<std::string> idp_sso_url;
  std::optional<std::string> subject_source;
  std::optional<std::string> email_attribute;
  std::optional<std::string> first_name_attribute;
  std::optional<std::string> last_name_attribute;
  std::optional<bool> assume_email_verified;
  std::optional<std::int32_t> clock_skew_seconds;
  std::optional<std::vector<std::string>> certificates;
  bool operator==(const SamlProviderInput&) const = default;
};

struct SsoProviderInput {
  std::optional<std::string> slug;
  std::optional<std::string> display_name;
  std::optional<std::string> issuer_url;
  std::optional<std::string> client_id;
  // Kept exactly as sent; "" clears. Never logged or answered.
  std::optional<std::string> client_secret;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> groups_claim;
  std::optional<std::vector<std::string>> allowed_email_domains;
  std::optional<bool> jit_provisioning;
  std::optional<bool> allow_email_linking;
  std::optional<std::string> role_sync_mode;
  std::optional<bool> enabled;
  std::optional<std::string> scim_link_claim;
  std::optional<std::string> scim_link_attribute;
  std::optional<std::string> protocol;
  std::optional<SamlProviderInput> saml;
  bool operator==(const SsoProviderInput&) const = default;
};

// The body as an object (unknown keys ignored) or as the array of the sixteen values in member
// order (the nested SAML object likewise, with ten); strict types, clockSkewSeconds a 32-bit
// signed integer. The message is the decoder's, for the frame's refusal.
json::Decoded<SsoProviderInput> decode_sso_provider_input(const json::Json& body);

// The common fields as the rules normalised them; absent exactly when the body did not give the
// field.
struct ValidatedProviderFields {
  std::optional<std::string> slug;
  std::optional<std::string> display_name;
  std::optional<std::string> issuer_url;
  std::optional<std::string> client_id;
  std::optional<std::vector<std::string>> scopes;
  std::optional<std::string> groups_claim;
  std::optional<std::vector<std::string>> allowed_email_domains;
  std::optional<bool> jit_provisioning;
  std::optional<bool> allow_email_linking;
  std::optional<std::string> role_sync_mode;
  std::optional<bool> enabled;
  std::optional<std::string> scim_link_claim;
  std::optional<std::string> scim_link_attribute;
  bool operator==(const ValidatedProviderFields&) const = default;
};

// Trimmed; "{key} is required" when nothing is left, "{key} must be at most {most} characters"
// past `most`.
Result<std::string> validate_required_text(std::string_view key, std::string_view text,
                                           std::size_t most = kMostRequiredTextChars);
// The display name: the same rule within what the column holds.
Result<std::string> validate_display_name(std::string_view text);
// The required-text rule, then an absolute http or https URL with a host, no query or fragment
// and no credentials; http only to a loopback host, since the issuer's keys and the client
// secret would otherwise travel in clear. The trimmed text as sent is kept.
Result<std::string> validate_issuer_url(std::string_view text);
// Each entry trimmed and free of white space, repeats dropped, "openid" among them.
Result<std::vector<std::string>> normalize_scopes(const std::vector<std::string>& scopes);
// Each entry trimmed and ASCII lower-cased, no "@" or white space, 1 to 255 bytes, repeats
// dropped; an empty list allows every domain.
Result<std::vector<std::string>> normalize_email_domains(const std::vector<std::string>& domains);
Result<std::string> validate_role_sync_mode(std::string_view mode);
Result<std::string> validate_scim_link_claim(std::string_view claim);
Result<std::string> validate_scim_link_attribute(std::string_view attribute);
// Trimmed, not empty, at most 255 characters.
Result<std::string> validate_saml_text(std::string_view key, std::string_view text);

// A nullable SAML attribute name: not given leaves it, a blank value clears it, anything else
// passes validate_saml_text and is set.
struct OptionalSamlText {
  enum class Action { Unchanged, Clear, Set };
  Action action = Action::Unchanged;
  std::string value;  // for Set
  bool operator==(const OptionalSamlText&) const = default;
};
Result<OptionalSamlText> validate_optional_saml_text(std::string_view key,
                                                     const std::optional<std::string>& text);

// 0 to 300 inclusive.
Result<std::int32_t> validate_clock_skew_seconds(std::int32_t seconds);

// The rules of the given common fields in the order slug, displayName, issuerUrl, clientId,
// scopes, groupsClaim, allowedEmailDomains, roleSyncMode, scimLinkClaim, scimLinkAttribute; the
// first refusal is the answer.
Result<ValidatedProviderFields> validate_provider_fields(const SsoProviderInput& body);

}  // namespace quorvel::logic
