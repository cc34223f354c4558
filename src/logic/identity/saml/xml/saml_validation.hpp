// Whether a verified SAML Response answers the login this service provider started: addressed
// to its assertion consumer service, successful, issued by the configured identity provider,
// answering the AuthnRequest sent, within its validity window, meant for this provider, and
// confirming a bearer subject with a usable NameID. A pure function of its inputs: the caller
// hands over the current time and every expected value. No libxml2 type crosses this header.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "logic/identity/saml/saml_error.hpp"
#include "logic/identity/saml/xml/signature_verifier.hpp"

namespace quorvel::logic::saml {

struct SamlValidationContext {
  std::string acs_url;
  std::string idp_entity_id;
  std::string sp_entity_id;
  std::string request_id;      // the AuthnRequest ID of the login state
  std::string subject_source;  // "name_id" or the name of the attribute holding the subject
  std::chrono::seconds clock_skew{0};
  Timestamp now;
};

// Attribute name to its values in document order. std::string orders its keys byte-wise, so the
// map's order is that of the names' UTF-8 bytes. A name may map to no value.
using SamlAttributes = std::map<std::string, std::vector<std::string>>;

struct ValidatedSamlAssertion {
  std::string assertion_id;  // as written, never empty
  std::string name_id;       // trimmed, never empty
  std::optional<std::string> name_id_format;
  SamlAttributes attributes;
  Timestamp expires_at;  // until when the assertion ID is remembered against replay
  bool operator==(const ValidatedSamlAssertion&) const = default;
};

std::expected<ValidatedSamlAssertion, SamlError> validate_saml_response(
    const VerifiedSamlResponse& response, const SamlValidationContext& context);

// The values stored under exactly `name`, trimmed of Unicode white space, empty ones dropped.
std::vector<std::string> attribute_values(const SamlAttributes& attributes, std::string_view name);
std::optional<std::string> first_attribute_value(const SamlAttributes& attributes,
                                                 std::string_view name);

}  // namespace quorvel::logic::saml
