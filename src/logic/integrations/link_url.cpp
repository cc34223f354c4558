#include "logic/integrations/link_url.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <memory>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

struct LinkUrlHandleDeleter {
  void operator()(CURLU* handle) const { curl_url_cleanup(handle); }
};
using LinkUrlHandle = std::unique_ptr<CURLU, LinkUrlHandleDeleter>;

struct LinkUrlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// The part, or none when the URL has none.
std::optional<std::string> link_url_part(CURLU* handle, CURLUPart part, unsigned int flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(handle, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  const std::unique_ptr<char, LinkUrlTextDeleter> owned(raw);
  return std::string(raw);
}

bool is_special_link_scheme(std::string_view scheme) {
  constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws",
                                                        "wss",  "ftp",   "file"};
  return std::ranges::find(kSpecial, scheme) != kSpecial.end();
}

// The scheme of "scheme:rest" (a letter, then letters, digits, "+", "-" or "."), lower-cased.
std::optional<std::string> leading_link_scheme(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  const auto scheme = text.substr(0, colon);
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(scheme.front())) return std::nullopt;
  const bool valid = std::ranges::all_of(scheme, [&](char c) {
    return letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
  });
  if (!valid) return std::nullopt;
  return text::to_lower_ascii(scheme);
}

bool link_part_given(const std::optional<std::string>& part) { return part && !part->empty(); }

}  // namespace

std::optional<ParsedUrl> parse_absolute_url(std::string_view text) {
  // libcurl reads up to the first NUL; a URL never holds one.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  const LinkUrlHandle handle(curl_url());
  if (!handle) return std::nullopt;
  const std::string owned(text);
  // Any scheme (not only those libcurl speaks), spaces in the path and query percent-encoded as
  // a browser does, and never a guessed scheme: a text without one is no absolute URL.
  constexpr unsigned int kFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE;
  if (curl_url_set(handle.get(), CURLUPART_URL, owned.c_str(), kFlags) != CURLUE_OK) {
    auto scheme = leading_link_scheme(text);
    if (!scheme || is_special_link_scheme(*scheme)) return std::nullopt;
    return ParsedUrl{.scheme = std::move(*scheme)};
  }
  ParsedUrl parsed;
  parsed.scheme = link_url_part(handle.get(), CURLUPART_SCHEME).value_or("");
  parsed.host = link_url_part(handle.get(), CURLUPART_HOST);
  if (parsed.host && parsed.host->empty()) parsed.host.reset();
  parsed.user = link_url_part(handle.get(), CURLUPART_USER);
  parsed.password = link_url_part(handle.get(), CURLUPART_PASSWORD);
  // libcurl drops a query or fragment that is empty; a "?" or "#" anywhere in an absolute URL
  // starts one (neither may stand in the scheme, the authority or the path).
  parsed.has_query = link_url_part(handle.get(), CURLUPART_QUERY).has_value() ||
                     text.find('?') != std::string_view::npos;
  parsed.has_fragment = link_url_part(handle.get(), CURLUPART_FRAGMENT).has_value() ||
                        text.find('#') != std::string_view::npos;
  return parsed;
}

Result<std::optional<std::string>> validate_link_url(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto trimmed = text::trim(*text);
  if (trimmed.empty()) return std::nullopt;
  if (text::char_count(trimmed) > kLinkUrlMaxChars) {
    return fail(ServiceError::invalid_input("url must be at most 2048 characters"));
  }
  const auto parsed = parse_absolute_url(trimmed);
  if (!parsed) return fail(ServiceError::invalid_input("url must be a valid URL"));
  if ((parsed->scheme != "http" && parsed->scheme != "https") || !parsed->host) {
    return fail(ServiceError::invalid_input("url must be an http or https URL"));
  }
  return std::optional<std::string>(std::string(trimmed));
}

Result<void> validate_base_url_components(const std::optional<std::string>& text) {
  if (!text) return {};
  const auto parsed = parse_absolute_url(text::trim(*text));
  if (!parsed) return {};
  if (link_part_given(parsed->user) || link_part_given(parsed->password) || parsed->has_query ||
      parsed->has_fragment) {
    return fail(ServiceError::invalid_input(
        "Jira base URL must not contain credentials, a query or a fragment"));
  }
  return {};
}

}  // namespace quorvel::logic
