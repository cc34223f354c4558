/*
 * Gathers the pieces a browser sign-in needs around the protocol itself: log texts and short codes
 * for failures, link building, the normal form of the configured base, the client secret's lookup
 * and the slug rule. The functions share no mutable state; only the secret lookup reads something
 * beyond its arguments, the process environment. Links go through libcurl's URL parser when the
 * joined text is an absolute URL and are otherwise joined as plain text. One helper strips
 * trailing slashes for joining, normalizing and comparing, so all three agree on where a base
 * ends.
 */
#include "logic/identity/sso/sso_login.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

// Releases the handle on every early return of absolute_with_query.
struct SsoUrlDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
// Text from curl_url_get belongs to the caller and must be released with curl_free, not with
// delete.
struct SsoUrlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// With flags 0 the part keeps its percent escapes. libcurl reports an absent part through an error
// code, so absent and failed both come back as none.
std::optional<std::string> sso_url_part(CURLU* handle, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, SsoUrlTextDeleter> owned(raw);
  return std::string(raw);
}

// The result is a view into the given text and must not outlive it. A text of slashes alone
// becomes empty.
std::string_view without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return text;
}

// The joined text as an absolute URL with the pairs added to its query, in the parser's normal
// form with the host in lower case; none when it is no absolute URL.
std::optional<std::string> absolute_with_query(const std::string& joined,
                                               const std::string& query) {
  // libcurl reads up to the first NUL, so a text with one inside would be cut short without
  // notice; it is left to the plain join instead.
  if (joined.find('\0') != std::string::npos) return std::nullopt;
  const std::unique_ptr<CURLU, SsoUrlDeleter> handle(curl_url());
  if (!handle) return std::nullopt;
  // The flag admits schemes libcurl cannot transfer itself. No flag asks it to guess a scheme, so
  // a text without one is refused and the caller falls back.
  if (curl_url_set(handle.get(), CURLUPART_URL, joined.c_str(), CURLU_NON_SUPPORT_SCHEME) !=
      CURLUE_OK)
    return std::nullopt;
  // Host names do not depend on case, so lowering changes no target. A URL without a host skips
  // the step.
  if (const auto host = sso_url_part(handle.get(), CURLUPART_HOST)) {
    const std::string lower = text::to_lower_ascii(*host);
    if (curl_url_set(handle.get(), CURLUPART_HOST, lower.c_str(), 0) != CURLUE_OK)
      return std::nullopt;
  }
  // The pairs are added to the written URL, not handed to the parser, which would rewrite
  // their escapes in lower case.
  const auto fragment = sso_url_part(handle.get(), CURLUPART_FRAGMENT);
  // The query belongs before "#", so the fragment is cleared with a null value before the URL is
  // written out, and put back after the pairs.
  if (fragment && curl_url_set(handle.get(), CURLUPART_FRAGMENT, nullptr, 0) != CURLUE_OK)
    return std::nullopt;
  auto url = sso_url_part(handle.get(), CURLUPART_URL);
  if (!url) return std::nullopt;
  // A URL ending in "/login?x=1#top" with the query "code=a" ends in "/login?x=1&code=a#top";
  // without "x=1" it ends in "/login?code=a#top".
  if (!query.empty()) {
    const auto existing = sso_url_part(handle.get(), CURLUPART_QUERY);
    *url += existing && !existing->empty() ? '&' : '?';
    *url += query;
  }
  if (fragment) *url += "#" + *fragment;
  return url;
}

}  // namespace

std::string form_encode_pairs(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [name, value] : pairs) {
    // Each pair adds at least "=", so an empty text marks the first pair reliably. The pairs (a,
    // 1) and (b, empty) give "a=1&b=".
    if (!out.empty()) out += '&';
    out += text::form_encode(name);
    out += '=';
    out += text::form_encode(value);
  }
  return out;
}

std::string SsoLoginError::message() const {
  // There is no default label, so a compiler can warn about a kind without a text; the return
  // below the switch is reached only by a value outside the enumeration.
  switch (kind) {
    case SsoLoginErrorKind::StateInvalid:
      return "state missing, expired or already used";
    case SsoLoginErrorKind::ProviderError:
      return fmt::format("identity provider error: {}", detail);
    case SsoLoginErrorKind::TokenInvalid:
      return fmt::format("id_token invalid: {}", detail);
    case SsoLoginErrorKind::EmailMissing:
      return "no email claim";
    case SsoLoginErrorKind::EmailDomainNotAllowed:
      return "email domain not allowed";
    case SsoLoginErrorKind::UserNotProvisioned:
      return "user not provisioned and JIT provisioning is off";
    case SsoLoginErrorKind::LinkingNotAllowed:
      return "an account with this email exists and linking is not allowed";
    case SsoLoginErrorKind::AccountDisabled:
      return "account disabled";
    case SsoLoginErrorKind::InvalidCliRedirect:
      return "cli_redirect must be a loopback callback and comes with a cli_challenge";
  }
  return {};
}

std::string_view sso_error_code(const SsoLoginError& error) {
  // Indexed by the number of the kind, so the order must follow SsoLoginErrorKind: TokenInvalid is
  // 2 and gives "sso_token_invalid". A new kind needs its code at the same position; at() throws
  // for an index past the end.
  static constexpr std::array<std::string_view, 9> kCodes = {
      "sso_state_invalid",           "sso_provider_error",     "sso_token_invalid",
      "sso_email_missing",           "sso_email_domain_not_allowed",
      "sso_user_not_provisioned",    "sso_linking_not_allowed", "sso_account_disabled",
      "sso_invalid_cli_redirect"};
  return kCodes.at(static_cast<std::size_t>(error.kind));
}

std::string build_url_with_query(std::string_view base, std::string_view path,
                                 const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Only the base is trimmed, so the path brings its own leading slash: "/app//" and "/login" give
  // "/app/login". That is no absolute URL, so any pairs then follow a plain "?".
  std::string joined(without_trailing_slashes(base));
  joined += path;
  const std::string query = form_encode_pairs(pairs);
  if (auto absolute = absolute_with_query(joined, query)) return std::move(*absolute);
  if (query.empty()) return joined;
  return joined + "?" + query;
}

std::string append_query_pairs(std::string_view url,
                               const std::pair<std::string, std::string>& pair) {
  return fmt::format("{}?{}", url, form_encode_pairs({pair}));
}

std::optional<std::string> normalized_public_base_url(const SsoLoginConfig& config) {
  if (!config.public_base_url) return std::nullopt;
  // Until neither is left at the end: " / /" has white space under its last slash.
  std::string_view base = *config.public_base_url;
  // Starting one above the size forces a first pass. "base/ / " becomes "base/ " in the first pass
  // and "base" in the second; the third changes nothing and ends the loop.
  for (std::size_t before = base.size() + 1; base.size() != before;) {
    before = base.size();
    base = without_trailing_slashes(text::trim(base));
  }
  if (base.empty()) return std::nullopt;
  return std::string(base);
}

bool equal_ignoring_trailing_slashes(std::string_view a, std::string_view b) {
  return without_trailing_slashes(a) == without_trailing_slashes(b);
}

// The slug "my-idp2" gives QUORVEL_SSO_MY_IDP2_CLIENT_SECRET. Slugs accepted by validate_sso_slug
// keep distinct names, since in them only "-" turns into "_".
std::string sso_client_secret_variable(std::string_view slug) {
  std::string name = "QUORVEL_SSO_";
  for (std::size_t i = 0; i < slug.size(); ++i) {
    const auto c = static_cast<unsigned char>(slug[i]);
    if (c >= 'a' && c <= 'z') {
      name += static_cast<char>(c - 'a' + 'A');
    } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      name += static_cast<char>(c);
    } else {
      name += '_';
      // A multi-byte character is one character: skip its continuation bytes.
      while (c >= 0x80 && i + 1 < slug.size() &&
             (static_cast<unsigned char>(slug[i + 1]) & 0xC0) == 0x80)
        ++i;
    }
  }
  name += "_CLIENT_SECRET";
  return name;
}

std::optional<std::string> sso_client_secret_env_var(std::string_view slug) {
  const char* value = std::getenv(sso_client_secret_variable(slug).c_str());
  if (value == nullptr || *value == '\0' || !text::is_valid_utf8(value)) return std::nullopt;
  // Copied at once, because a later change to the environment may invalidate the pointer from
  // getenv.
  return std::string(value);
}

Result<std::string> validate_sso_slug(std::string_view slug) {
  const auto lower_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
  };
  // Emptiness is tested first because front() and substr(1) need a character. The limit of 49 is
  // the first character plus up to 48 more: "a" and "a-1" pass, "-a" and "A1" do not.
  const bool valid =
      !slug.empty() && slug.size() <= 49 && lower_or_digit(slug.front()) &&
      std::ranges::all_of(slug.substr(1), [&](char c) { return lower_or_digit(c) || c == '-'; });
  if (!valid) return fail(ServiceError::invalid_input("slug must match ^[a-z0-9][a-z0-9-]{0,48}$"));
  return std::string(slug);
}

}  // namespace quorvel::logic
