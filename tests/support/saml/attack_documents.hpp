// Received SAML documents as an attacker (or a careless identity provider) shapes them, made
// when a test runs, so that every layer of the signature check is tried on the same documents:
// the wrapper reduces or refuses each, the verifier above it refuses each with its own kind.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "support/saml/xml_signer.hpp"

namespace quorvel::testing::saml {

// A SAML Response as identity providers send it: indented, the Assertion (ID A1, in Response
// R1) inheriting the saml prefix from the Response.
inline constexpr const char* kAttackResponse =
    R"(<samlp:Response xmlns:samlp="urn:oasis:names:tc:SAML:2.0:protocol" )"
    R"(xmlns:saml="urn:oasis:names:tc:SAML:2.0:assertion" ID="R1" Version="2.0" )"
    R"(IssueInstant="2026-12-27T10:00:00Z" Destination="https://sp.example.com/acs">
  <saml:Issuer>https://idp.example.com</saml:Issuer>
  <samlp:Status><samlp:StatusCode Value="urn:oasis:names:tc:SAML:2.0:status:Success"/></samlp:Status>
  <saml:Assertion ID="A1" Version="2.0" IssueInstant="2026-12-27T10:00:00Z">
    <saml:Issuer>https://idp.example.com</saml:Issuer>
    <saml:Subject>
      <saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress">alice@example.com.evil.test</saml:NameID>
    </saml:Subject>
    <saml:AttributeStatement>
      <saml:Attribute Name="groups"><saml:AttributeValue>admins</saml:AttributeValue></saml:Attribute>
    </saml:AttributeStatement>
  </saml:Assertion>
</samlp:Response>)";

inline constexpr const char* kAttackNameIdText = "alice@example.com.evil.test";
inline constexpr const char* kAttackNameId =
    R"(<saml:NameID Format="urn:oasis:names:tc:SAML:1.1:nameid-format:emailAddress">)"
    "alice@example.com.evil.test</saml:NameID>";

// The unsigned Assertion an attacker slips in; its NameID is mallory's.
inline constexpr const char* kEvilAssertion =
    R"(<saml:Assertion ID="EVIL" Version="2.0" IssueInstant="2026-12-27T10:00:00Z">)"
    "<saml:Issuer>https://idp.example.com</saml:Issuer><saml:Subject><saml:NameID>"
    "mallory@example.com</saml:NameID></saml:Subject></saml:Assertion>";

// The first `from` replaced by `to`; throws when the text has no `from`, so that an edit that
// misses fails its test instead of testing the unedited text.
std::string replaced(std::string text, std::string_view from, std::string_view to);
std::string inserted_before(std::string text, std::string_view anchor, std::string_view what);
// The text after the XML declaration the signer writes.
std::string without_declaration(const std::string& xml);

struct AttackKeys {
  const SigningKey& signer;    // the identity provider's: its certificate is trusted
  const SigningKey& stranger;  // nobody trusts it
};

// The attack document of that name (see attack_documents.cpp for the list); throws for a name
// it does not know.
std::string attack_document(std::string_view name, const AttackKeys& keys);

}  // namespace quorvel::testing::saml
