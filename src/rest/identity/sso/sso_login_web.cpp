/*
 * Builds and reads the cookie that ties a sign-in to one browser, and the redirects that carry it.
 * The cookie holds only a digest of the login's state: it is set when the sign-in starts, read
 * back and compared at the callback, then cleared. Setting and clearing share sso_cookie_flags, so
 * both name the same path.
 */
#include "rest/identity/sso/sso_login_web.hpp"

#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "http/file_response.hpp"

namespace quorvel::rest {
namespace {

constexpr std::chrono::seconds kSsoCookieMaxAge{600};
constexpr std::chrono::hours kSsoCookieClearedAgo{24 * 365};

// Secure is added only for an https base, since browsers generally reject such a cookie over plain
// http. SameSite=Lax still lets it come along when the provider sends the browser back by a
// top-level GET.
std::string sso_cookie_flags(std::string_view callback_base_url) {
  std::string flags = "; HttpOnly; SameSite=Lax";
  if (callback_base_url.starts_with("https://")) flags += "; Secure";
  flags += "; Path=";
  flags += kSsoCookiePath;
  return flags;
}

// One cookie piece: trimmed, split at its first "=", the value unquoted, both percent-decoded
// and UTF-8; none when it cannot be read.
struct SsoCookie {
  std::string name;
  std::string value;
};
std::optional<SsoCookie> read_sso_cookie_piece(std::string_view piece) {
  const auto equals = piece.find('=');
  if (equals == std::string_view::npos) return std::nullopt;
  std::string_view name = text::trim(piece.substr(0, equals));
  std::string_view value = text::trim(piece.substr(equals + 1));
  if (name.empty()) return std::nullopt;
  // A lone quote is both front and back, so the length check keeps it from passing as a pair.
  // Quotes go before decoding, so an encoded %22 stays part of the value.
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
    value = value.substr(1, value.size() - 2);
  auto decoded_name = text::percent_decode(name);
  auto decoded_value = text::percent_decode(value);
  if (!decoded_name || !decoded_value || !text::is_valid_utf8(*decoded_name) ||
      !text::is_valid_utf8(*decoded_value))
    return std::nullopt;
  return SsoCookie{std::move(*decoded_name), std::move(*decoded_value)};
}

}  // namespace

std::string sso_state_cookie_value(std::string_view state) {
  return crypto::base64url_encode(crypto::sha256(state));
}

std::string sso_state_cookie(std::string_view value, std::string_view callback_base_url) {
  return fmt::format("{}={}{}; Max-Age={}", kSsoStateCookie, value,
                     sso_cookie_flags(callback_base_url), kSsoCookieMaxAge.count());
}

// A browser replaces a cookie only when name and path match those it was set with. Max-Age=0 drops
// it at once, and the date a year back serves clients that read only Expires.
std::string clear_sso_state_cookie(std::string_view callback_base_url, Timestamp now) {
  return fmt::format("{}={}; Max-Age=0; Expires={}", kSsoStateCookie,
                     sso_cookie_flags(callback_base_url),
                     http::format_http_date(to_unix_seconds(now - kSsoCookieClearedAgo)));
}

std::string sso_failure_location(std::string_view ui_base_url,
                                 const std::optional<std::string>& cli_redirect_uri,
                                 const logic::SsoLoginError& error) {
  const std::string code(logic::sso_error_code(error));
  if (cli_redirect_uri) return logic::append_query_pairs(*cli_redirect_uri, {"error", code});
  return logic::build_url_with_query(ui_base_url, "/login", {{"ssoError", code}});
}

std::optional<std::string> read_sso_state_cookie(const http::Request& request) {
  std::optional<std::string> found;
  for (const std::string_view line : request.headers.get_all("Cookie")) {
    if (!text::is_valid_utf8(line)) return std::nullopt;
    std::size_t start = 0;
    while (start <= line.size()) {
      // Without a further semicolon, find gives npos and min cuts it to the line's end. For
      // "a=1;b=2" the pieces end at 3 and 7; start is then 8, past the size of 7, and the loop
      // stops.
      const auto end = std::min(line.find(';', start), line.size());
      const std::string_view piece = text::trim(line.substr(start, end - start));
      start = end + 1;
      if (piece.empty()) continue;
      auto cookie = read_sso_cookie_piece(piece);
      // One unreadable piece makes the whole read fail, even after the state cookie was found.
      if (!cookie) return std::nullopt;
      if (!found && cookie->name == kSsoStateCookie) found = std::move(cookie->value);
    }
  }
  return found;
}

http::Response redirect_with_state_cookie(std::string location,
                                          std::optional<std::string> set_cookie) {
  http::Response response = http::Response::empty(302);
  response.headers.set("Location", std::move(location));
  // The address may hold a one-time code, so the redirect must not be cached.
  response.headers.set("Cache-Control", "no-store");
  if (set_cookie) response.headers.add("Set-Cookie", std::move(*set_cookie));
  return response;
}

}  // namespace quorvel::rest
