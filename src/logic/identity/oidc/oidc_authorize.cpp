/*
 * Checks and builds the strings a sign-in starts from. The tool's callback and the provider's
 * endpoint both go through libcurl's URL parser: the text becomes an owned handle, and parts are
 * read back from it as copied strings, an absent part as none. The callback is judged part by part
 * and written anew from the handle, while the endpoint keeps its own query and gets the request's
 * encoded pairs appended. No state is kept between calls, so the functions can run in any order.
 */
#include "logic/identity/oidc/oidc_authorize.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"

namespace quorvel::logic {
namespace {

// Base64url without padding turns the 32 bytes of a SHA-256 into 43 characters: 256 bits at 6 bits
// each make 42.67, rounded up.
constexpr std::size_t kCodeChallengeChars = 43;

struct AuthorizeUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
struct AuthorizeUrlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};
using AuthorizeUrl = std::unique_ptr<CURLU, AuthorizeUrlDeleter>;

AuthorizeUrl parse_authorize_url(std::string_view text) {
  // The parser takes a C string and would stop at an embedded NUL, judging a shorter text than the
  // caller holds.
  if (text.find('\0') != std::string_view::npos) return nullptr;
  AuthorizeUrl handle(curl_url());
  if (!handle) return nullptr;
  const std::string owned(text);
  // CURLU_NON_SUPPORT_SCHEME lets schemes through that libcurl cannot transfer, so each caller has
  // to test the scheme itself.
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return nullptr;
  return handle;
}

std::optional<std::string> authorize_url_part(CURLU* handle, CURLUPart part,
                                              unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, AuthorizeUrlTextDeleter> owned(raw);
  return std::string(raw);
}

bool is_challenge_character(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

std::optional<std::string> loopback_callback(const std::string& text) {
  const auto handle = parse_authorize_url(text);
  if (!handle) return std::nullopt;
  const auto scheme = authorize_url_part(handle.get(), CURLUPART_SCHEME);
  const auto host = authorize_url_part(handle.get(), CURLUPART_HOST);
  const auto path = authorize_url_part(handle.get(), CURLUPART_PATH);
  // A missing part is an empty optional, which equals no text, so it is refused here as well. The
  // port is not tested.
  if (scheme != "http" || (host != "127.0.0.1" && host != "[::1]") || path != "/callback")
    return std::nullopt;
  // libcurl drops an empty query or fragment, which a "?" or "#" anywhere still starts.
  if (authorize_url_part(handle.get(), CURLUPART_QUERY) ||
      authorize_url_part(handle.get(), CURLUPART_FRAGMENT) ||
      text.find_first_of("?#") != std::string::npos)
    return std::nullopt;
  const auto user = authorize_url_part(handle.get(), CURLUPART_USER);
  if ((user && !user->empty()) || authorize_url_part(handle.get(), CURLUPART_PASSWORD))
    return std::nullopt;
  // The result is rebuilt from the parsed parts, not copied from the input. Port 80 written out is
  // dropped as the default of http, while a port such as 8123 stays.
  return authorize_url_part(handle.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
}

std::string authorize_form_pair(std::string_view name, std::string_view value) {
  return text::form_encode(name) + "=" + text::form_encode(value);
}

}  // namespace

std::expected<std::optional<CliLogin>, std::monostate> check_cli_login(
    const std::optional<std::string>& cli_redirect,
    const std::optional<std::string>& cli_challenge) {
  if (!cli_redirect && !cli_challenge) return std::optional<CliLogin>{};
  if (!cli_redirect || !cli_challenge) return std::unexpected(std::monostate{});
  if (cli_challenge->size() != kCodeChallengeChars ||
      !std::ranges::all_of(*cli_challenge, is_challenge_character))
    return std::unexpected(std::monostate{});
  auto callback = loopback_callback(*cli_redirect);
  if (!callback) return std::unexpected(std::monostate{});
  return std::optional<CliLogin>{CliLogin{std::move(*callback), *cli_challenge}};
}

std::optional<std::string> sanitize_redirect_path(const std::optional<std::string>& path) {
  if (!path || path->empty() || path->size() > kRedirectPathMaxBytes) return std::nullopt;
  if (path->front() != '/') return std::nullopt;
  // Browsers read a path starting with two slashes, or a slash and a backslash, as the name of
  // another host, so following it would leave this site.
  if (path->size() >= 2 && ((*path)[1] == '/' || (*path)[1] == '\\')) return std::nullopt;
  if (path->find('\\') != std::string::npos) return std::nullopt;
  for (std::size_t i = 0; i < path->size(); ++i) {
    const auto c = static_cast<unsigned char>((*path)[i]);
    if (c < 0x20 || c == 0x7F) return std::nullopt;
    // U+0080 to U+009F are written C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < path->size()) {
      const auto next = static_cast<unsigned char>((*path)[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return std::nullopt;
    }
  }
  return path;
}

std::string pkce_challenge(std::string_view verifier) {
  return crypto::base64url_encode(crypto::sha256(verifier));
}

std::expected<std::string, std::string> build_authorization_url(
    std::string_view endpoint, const AuthorizationRequest& request) {
  const auto handle = parse_authorize_url(endpoint);
  if (!handle) return std::unexpected("invalid authorization_endpoint");
  const auto scheme = authorize_url_part(handle.get(), CURLUPART_SCHEME);
  if (scheme != "http" && scheme != "https")
    return std::unexpected("authorization_endpoint must be http or https");

  std::string scope;
  for (const auto& item : request.scopes) {
    if (!scope.empty()) scope += ' ';
    scope += item;
  }
  std::string query;
  for (const auto& [name, value] :
       std::vector<std::pair<std::string_view, std::string_view>>{
           {"response_type", "code"},
           {"client_id", request.client_id},
           {"redirect_uri", request.redirect_uri},
           {"scope", scope},
           {"state", request.state},
           {"nonce", request.nonce},
           {"code_challenge", request.code_challenge},
           {"code_challenge_method", "S256"}}) {
    if (!query.empty()) query += '&';
    query += authorize_form_pair(name, value);
  }
  // The pairs go onto the written URL, not through the parser, which would rewrite their
  // escapes; a fragment stays last.
  const auto fragment = authorize_url_part(handle.get(), CURLUPART_FRAGMENT);
  // With the fragment gone from the handle, the URL read next ends at its query, where the pairs
  // have to go.
  if (fragment) curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0);
  auto url = authorize_url_part(handle.get(), CURLUPART_URL);
  if (!url) return std::unexpected("invalid authorization_endpoint");
  // An endpoint ending in /auth continues with ?response_type=code, one ending in /auth?p=1 with
  // &response_type=code, so the provider's own parameters survive.
  const auto existing = authorize_url_part(handle.get(), CURLUPART_QUERY);
  *url += existing && !existing->empty() ? '&' : '?';
  *url += query;
  if (fragment) *url += "#" + *fragment;
  return std::move(*url);
}

}  // namespace quorvel::logic
