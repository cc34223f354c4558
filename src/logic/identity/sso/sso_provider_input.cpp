/*
 * Turns the JSON an administrator sends for an identity provider into typed optional members, then
 * holds each given value to its rule. Decoding comes first and looks at shape and type alone; the
 * rules run afterwards on the decoded record and answer a normalised value or an invalid-input
 * refusal. Both stages stop at the first problem, so the order of the calls decides which message
 * is answered. An absent value stays absent through both stages, which lets an update tell "leave
 * it" from "set it". The SAML text and clock skew rules stand apart from the common pass and are
 * called on their own.
 */
#include "logic/identity/sso/sso_provider_input.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/text.hpp"
#include "logic/identity/oidc/oidc_client.hpp"
#include "logic/identity/sso/sso_login.hpp"
#include "logic/link_url.hpp"

namespace quorvel::logic {
namespace {

// The position of a key here is the index decode_sso_provider_input reads it by, so moving or
// inserting one means changing those calls too. "slug" is 0 and "saml" is 15.
constexpr std::array<std::string_view, 16> kProviderKeys = {
    "slug",          "displayName",        "issuerUrl",      "clientId",
    "clientSecret",  "scopes",             "groupsClaim",    "allowedEmailDomains",
    "jitProvisioning", "allowEmailLinking", "roleSyncMode",  "enabled",
    "scimLinkClaim", "scimLinkAttribute",  "protocol",       "saml"};

// Tied by position to the reads in decode_saml_input in the same way: "idpEntityId" is 0,
// "certificates" is 9.
constexpr std::array<std::string_view, 10> kSamlKeys = {
    "idpEntityId",        "spEntityId",        "idpSsoUrl",           "subjectSource",
    "emailAttribute",     "firstNameAttribute", "lastNameAttribute", "assumeEmailVerified",
    "clockSkewSeconds",   "certificates"};

ServiceError refusal(std::string message) { return ServiceError::invalid_input(std::move(message)); }

// Reads the fields of one record in order; the first value of a wrong type is the failure.
class FieldReader {
 public:
  explicit FieldReader(std::vector<const json::Json*> fields) : fields_(std::move(fields)) {}

  template <class T>
  void read(std::size_t i, std::optional<T>& out) {
    // The wanted type comes from the member passed as `out`, so changing a member's type in the
    // input struct also changes what JSON is accepted for it.
    read_with(i, out, [](const json::Json& value) { return json::read<T>(value); });
  }

  // Takes the decoder from the caller, for a value that is itself a record. It calls the decoder
  // only for a value that is given and not null.
  template <class T, class Decode>
  void read_with(std::size_t i, std::optional<T>& out, Decode&& decode) {
    // After one failure every later read does nothing, which keeps the first message. A missing or
    // null field leaves `out` empty rather than failing.
    if (failure_ || fields_[i] == nullptr || fields_[i]->is_null()) return;
    auto value = decode(*fields_[i]);
    if (!value) {
      failure_ = std::move(value.error());
      return;
    }
    out = std::move(*value);
  }

  // Has to be the last call on the reader: the reads report nothing themselves, and the stored
  // message is moved out here. On failure the partly filled record is dropped.
  template <class T>
  json::Decoded<T> finish(T record) {
    if (failure_) return std::unexpected(std::move(*failure_));
    return record;
  }

 private:
  // Borrowed pointers, null for a field that was not given; the JSON value they point into must
  // outlive the reader.
  std::vector<const json::Json*> fields_;
  std::optional<std::string> failure_;
};

// Has the signature read_with expects of a decoder, so a wrong type inside the nested object
// becomes the failure of the whole body.
json::Decoded<SamlProviderInput> decode_saml_input(const json::Json& value) {
  auto fields = json::record_fields(value, "SamlProviderInput", kSamlKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  FieldReader reader(std::move(*fields));
  SamlProviderInput input;
  reader.read(0, input.idp_entity_id);
  reader.read(1, input.sp_entity_id);
  reader.read(2, input.idp_sso_url);
  reader.read(3, input.subject_source);
  reader.read(4, input.email_attribute);
  reader.read(5, input.first_name_attribute);
  reader.read(6, input.last_name_attribute);
  reader.read(7, input.assume_email_verified);
  reader.read(8, input.clock_skew_seconds);
  reader.read(9, input.certificates);
  return reader.finish(std::move(input));
}

}  // namespace

json::Decoded<SsoProviderInput> decode_sso_provider_input(const json::Json& body) {
  auto fields = json::record_fields(body, "SsoProviderInput", kProviderKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  FieldReader reader(std::move(*fields));
  SsoProviderInput input;
  reader.read(0, input.slug);
  reader.read(1, input.display_name);
  reader.read(2, input.issuer_url);
  reader.read(3, input.client_id);
  reader.read(4, input.client_secret);
  reader.read(5, input.scopes);
  reader.read(6, input.groups_claim);
  reader.read(7, input.allowed_email_domains);
  reader.read(8, input.jit_provisioning);
  reader.read(9, input.allow_email_linking);
  reader.read(10, input.role_sync_mode);
  reader.read(11, input.enabled);
  reader.read(12, input.scim_link_claim);
  reader.read(13, input.scim_link_attribute);
  reader.read(14, input.protocol);
  // An absent or null "saml" leaves the member empty, while an empty object gives a
  // SamlProviderInput with nothing set.
  reader.read_with(15, input.saml, decode_saml_input);
  return reader.finish(std::move(input));
}

Result<std::string> validate_required_text(std::string_view key, std::string_view text,
                                           std::size_t most) {
  // Trimming comes before both checks, so blanks alone count as missing and surrounding blanks do
  // not use up the limit. The limit counts characters, not bytes.
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return fail(refusal(fmt::format("{} is required", key)));
  if (text::char_count(trimmed) > most) {
    return fail(refusal(fmt::format("{} must be at most {} characters", key, most)));
  }
  return std::string(trimmed);
}

Result<std::string> validate_display_name(std::string_view text) {
  return validate_required_text("displayName", text, kMostDisplayNameChars);
}

Result<std::string> validate_issuer_url(std::string_view text) {
  auto trimmed = validate_required_text("issuerUrl", text);
  if (!trimmed) return trimmed;
  const auto parsed = parse_absolute_url(*trimmed);
  if (!parsed) return fail(refusal("issuerUrl must be a valid URL"));
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host ||
      parsed->host->empty()) {
    return fail(refusal("issuerUrl must be an http or https URL"));
  }
  if (!is_secure_provider_url(*trimmed)) {
    return fail(refusal("issuerUrl must be an https URL (http only for localhost)"));
  }
  if (parsed->has_query || parsed->has_fragment) {
    return fail(refusal("issuerUrl must not contain a query or fragment"));
  }
  // The presence of a user or password part is enough for the refusal, whatever it holds.
  if (parsed->user || parsed->password) {
    return fail(refusal("issuerUrl must not contain credentials"));
  }
  return trimmed;
}

// Keeps the order of first appearance: {"openid", " email", "openid"} becomes {"openid", "email"}.
// One bad entry refuses the whole list.
Result<std::vector<std::string>> normalize_scopes(const std::vector<std::string>& scopes) {
  std::vector<std::string> kept;
  for (const auto& scope : scopes) {
    const std::string_view trimmed = text::trim(scope);
    if (trimmed.empty() || text::contains_white_space(trimmed)) {
      return fail(refusal("scopes must be non-empty values without whitespace"));
    }
    if (std::ranges::find(kept, trimmed) == kept.end()) kept.emplace_back(trimmed);
  }
  // The comparison is exact, so "OpenID" does not satisfy it. An empty list is refused here too,
  // since the loop has nothing to object to.
  if (std::ranges::find(kept, "openid") == kept.end()) {
    return fail(refusal("scopes must include openid"));
  }
  return kept;
}

Result<std::vector<std::string>> normalize_email_domains(const std::vector<std::string>& domains) {
  std::vector<std::string> kept;
  for (const auto& domain : domains) {
    // Lower-casing before the duplicate check makes " Example.COM " and "example.com" one entry.
    const std::string lowered = text::to_lower_ascii(text::trim(domain));
    if (lowered.empty() || lowered.find('@') != std::string::npos || text::contains_white_space(lowered) ||
        lowered.size() > kMostEmailDomainBytes) {
      return fail(refusal("allowedEmailDomains must be domain names such as example.com"));
    }
    if (std::ranges::find(kept, lowered) == kept.end()) kept.push_back(lowered);
  }
  return kept;
}

// Compared exactly, without trimming or case folding: " off" and "Off" are refused.
Result<std::string> validate_role_sync_mode(std::string_view mode) {
  if (mode == "authoritative" || mode == "additive" || mode == "off" || mode == "scim") {
    return std::string(mode);
  }
  return fail(refusal("roleSyncMode must be one of authoritative, additive, off, scim"));
}

Result<std::string> validate_scim_link_claim(std::string_view claim) {
  // The length is taken after trimming, so a blank claim counts 0 characters and gets the same
  // message as one that is too long.
  const std::string_view trimmed = text::trim(claim);
  const std::size_t chars = text::char_count(trimmed);
  if (chars == 0 || chars > kMostScimLinkClaimChars) {
    return fail(refusal(
        fmt::format("scimLinkClaim must have 1 to {} characters", kMostScimLinkClaimChars)));
  }
  return std::string(trimmed);
}

Result<std::string> validate_scim_link_attribute(std::string_view attribute) {
  if (attribute == "email" || attribute == "externalId" || attribute == "userName") {
    return std::string(attribute);
  }
  return fail(refusal("scimLinkAttribute must be one of email, externalId, userName"));
}

Result<std::string> validate_saml_text(std::string_view key, std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return fail(refusal(fmt::format("{} must not be empty", key)));
  if (text::char_count(trimmed) > kMostSamlTextChars) {
    return fail(refusal(fmt::format("{} must be at most {} characters", key, kMostSamlTextChars)));
  }
  return std::string(trimmed);
}

// Three outcomes are needed because an empty string alone could not tell "leave the stored name"
// from "remove it". No value gives Unchanged, "  " gives Clear, and " mail " gives Set with
// "mail".
Result<OptionalSamlText> validate_optional_saml_text(std::string_view key,
                                                     const std::optional<std::string>& text) {
  if (!text) return OptionalSamlText{};
  // Must come before validate_saml_text, which refuses blank text instead of clearing.
  if (text::trim(*text).empty()) return OptionalSamlText{.action = OptionalSamlText::Action::Clear};
  auto value = validate_saml_text(key, *text);
  if (!value) return fail(std::move(value.error()));
  return OptionalSamlText{.action = OptionalSamlText::Action::Set, .value = std::move(*value)};
}

// Out-of-range values are refused, not clamped: 0 and 300 pass, -1 and 301 do not.
Result<std::int32_t> validate_clock_skew_seconds(std::int32_t seconds) {
  if (seconds < 0 || seconds > kMostClockSkewSeconds) {
    return fail(refusal(
        fmt::format("clockSkewSeconds must be between 0 and {}", kMostClockSkewSeconds)));
  }
  return seconds;
}

// Checks only what the body gives, so it does not notice a missing field; a caller that requires
// one must check for it. The client secret, `protocol` and `saml` have no place in the result and
// must be taken from the body.
Result<ValidatedProviderFields> validate_provider_fields(const SsoProviderInput& body) {
  ValidatedProviderFields out;
  // Each given field through its rule, in the order the answers name them; the first refusal
  // ends the check.
  const auto apply = [](const auto& given, auto& into, auto&& rule) -> Result<void> {
    // Not given is success and leaves the target empty.
    if (!given) return {};
    auto value = rule(*given);
    if (!value) return fail(std::move(value.error()));
    into = std::move(*value);
    return {};
  };
  const auto text_rule = [](auto rule) { return [rule](const std::string& s) { return rule(s); }; };
  // Binds the JSON key for the message and leaves the length at its default of 255.
  const auto required = [](std::string_view key) {
    return [key](const std::string& text) { return validate_required_text(key, text); };
  };
  // `step` carries the first refusal down the chain, because each later rule runs only while it
  // holds success. A body with a bad slug and a bad issuerUrl is answered for the slug alone.
  Result<void> step = apply(body.slug, out.slug, text_rule(validate_sso_slug));
  if (step) step = apply(body.display_name, out.display_name, text_rule(validate_display_name));
  if (step) step = apply(body.issuer_url, out.issuer_url, text_rule(validate_issuer_url));
  if (step) step = apply(body.client_id, out.client_id, required("clientId"));
  if (step) step = apply(body.scopes, out.scopes, normalize_scopes);
  if (step) step = apply(body.groups_claim, out.groups_claim, required("groupsClaim"));
  if (step) {
    step = apply(body.allowed_email_domains, out.allowed_email_domains, normalize_email_domains);
  }
  if (step) step = apply(body.role_sync_mode, out.role_sync_mode, text_rule(validate_role_sync_mode));
  if (step) {
    step = apply(body.scim_link_claim, out.scim_link_claim, text_rule(validate_scim_link_claim));
  }
  if (step) {
    step = apply(body.scim_link_attribute, out.scim_link_attribute,
                 text_rule(validate_scim_link_attribute));
  }
  if (!step) return fail(std::move(step.error()));
  // The flags have no rule beyond their type, so they are copied as decoded, and an absent one
  // stays absent.
  out.jit_provisioning = body.jit_provisioning;
  out.allow_email_linking = body.allow_email_linking;
  out.enabled = body.enabled;
  return out;
}

}  // namespace quorvel::logic
