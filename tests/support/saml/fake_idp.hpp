// A SAML identity provider's answers for tests: a Response with one Assertion, every field the
// service provider checks chosen by the test (issuer, audience, destination and recipient, the
// request answered, times, NameID, attributes, status), signed with a key made at test start on
// the Response, the Assertion, both or neither. Given the server's values (ACS URL, entity IDs,
// the AuthnRequest's ID), its defaults make a Response the server accepts.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/saml/xml_signer.hpp"

namespace quorvel::testing::saml {

inline constexpr const char* kStatusSuccess = "urn:oasis:names:tc:SAML:2.0:status:Success";
inline constexpr const char* kPersistentNameId =
    "urn:oasis:names:tc:SAML:2.0:nameid-format:persistent";
inline constexpr const char* kEmailNameId =
    "urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress";

enum class Signed { Response, Assertion, Both, None };

using Clock = std::chrono::system_clock;

struct SamlResponseSpec {
  // Empty: a fresh random one ("_" and 32 hex digits).
  std::string response_id;
  std::string assertion_id;
  std::string issuer;                          // of the Response and the Assertion
  std::optional<std::string> response_issuer;  // when set, the Response's own (empty: none)
  std::string destination;                     // the ACS URL; also the Recipient unless given
  std::optional<std::string> recipient;
  std::string in_response_to;  // the AuthnRequest's ID, on the Response and the confirmation
  std::string audience;
  std::string status = kStatusSuccess;
  Clock::time_point issued = Clock::now();
  Clock::duration valid_before = std::chrono::minutes(1);  // NotBefore = issued - this
  Clock::duration valid_for = std::chrono::minutes(5);     // NotOnOrAfter = issued + this
  std::string name_id = "user-1";
  std::optional<std::string> name_id_format = std::string(kPersistentNameId);
  // Name and values, in this order, in one AttributeStatement.
  std::vector<std::pair<std::string, std::vector<std::string>>> attributes;
  Signed sign = Signed::Assertion;
};

// "_" and 32 random hex digits.
std::string random_saml_id();

// The instant as SAML writes it: "2026-01-02T03:04:05Z".
std::string saml_instant(Clock::time_point at);

// The Response document, signed as the spec asks (the Assertion first when both are, so the
// Response's signature covers the Assertion's). `spec`'s empty IDs are filled in.
std::string build_saml_response(SamlResponseSpec& spec, const SigningKey& key);

}  // namespace quorvel::testing::saml
