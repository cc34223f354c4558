/*
 * Splits an HTTP-Redirect URL the way its receiver would: the URL before the request becomes
 * `base`, each query pair goes percent-decoded into `params`, and the SAMLRequest entry is then
 * Base64-decoded and inflated.
 */
#include "support/saml_redirect.hpp"

#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "support/compression.hpp"

namespace quorvel::testing {

std::optional<SamlRedirect> read_saml_redirect(std::string_view url) {
  const auto at = url.find("SAMLRequest=");
  if (at == std::string_view::npos || at == 0) return std::nullopt;
  SamlRedirect out{.base = std::string(url.substr(0, at - 1)), .params = {}, .request = {}};
  // Every pair of the whole query, those the URL had before ours included.
  const auto query_start = url.find('?');
  std::string_view query = url.substr(query_start + 1);
  while (!query.empty()) {
    const auto end = query.find('&');
    const std::string_view pair = query.substr(0, end);
    const auto equals = pair.find('=');
    auto name = text::percent_decode(pair.substr(0, equals));
    auto value = text::percent_decode(equals == std::string_view::npos ? "" : pair.substr(equals + 1));
    if (!name || !value) return std::nullopt;
    // A repeated name keeps its last value.
    out.params[*name] = *value;
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
  }
  if (const auto bytes = crypto::base64_decode(out.params["SAMLRequest"]))
    out.request = inflate_raw(*bytes);
  return out;
}

}  // namespace quorvel::testing
