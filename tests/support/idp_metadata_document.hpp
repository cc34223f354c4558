// SAML 2.0 IdP metadata documents as identity providers publish them, built by the tests that
// read, preview or import them: entities with their sign-in services and signing keys, alone or
// grouped, with the certificates as bare Base64 the way metadata carries them.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quorvel::testing::idp_metadata {

inline constexpr const char* kRedirectBinding =
    "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-Redirect";
inline constexpr const char* kPostBinding = "urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST";

struct Key {
  std::optional<std::string> use;         // the attribute left out when none
  std::vector<std::string> certificates;  // the X509Certificate texts, written as given
};

struct Entity {
  std::optional<std::string> entity_id = "https://idp.example.com/entity";
  // (Binding, Location) of each SingleSignOnService, in order.
  std::vector<std::pair<std::string, std::string>> services = {
      {kPostBinding, "https://idp.example.com/post"},
      {kRedirectBinding, "https://idp.example.com/sso"}};
  std::vector<Key> keys;
};

// The entity as an md:EntityDescriptor element that declares the namespaces it uses.
std::string entity_element(const Entity& entity);

// A whole document: an XML declaration, then the one entity as its root, or an
// EntitiesDescriptor holding several.
std::string document(const Entity& entity);
std::string document(const std::vector<Entity>& entities);

// The DER as metadata carries it: Base64 in lines of 64 characters, indented, with line feeds.
std::string bare_base64(const std::string& der);

// A signing certificate of a fresh 2048-bit RSA key (expiring after `not_after_days`), as
// bare_base64.
std::string signing_certificate(long not_after_days = 365);

}  // namespace quorvel::testing::idp_metadata
