// Reading back what the server sends a browser to a SAML identity provider with: the query of
// an HTTP-Redirect binding URL, as an identity provider decodes it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel::testing {

struct SamlRedirect {
  std::string base;                           // the URL before the first "SAMLRequest="
  std::map<std::string, std::string> params;  // every query pair, percent-decoded
  std::optional<std::string> request;         // SAMLRequest Base64-decoded and raw-inflated
};

// None when the URL carries no "SAMLRequest=" or a pair does not percent-decode.
std::optional<SamlRedirect> read_saml_redirect(std::string_view url);

}  // namespace quorvel::testing
