#include "logic/link_url.hpp"

#include <curl/curl.h>
#include <unicode/uidna.h>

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

// The default port of a scheme whose origin is a tuple; none for the schemes of opaque origins.
std::optional<std::uint16_t> tuple_origin_default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// UTS #46 processing as browsers apply it to host names: nontransitional, with the bidi and
// joiner checks, but neither the hyphen nor the DNS length rules. Immutable once made, so one
// instance serves every thread.
const UIDNA* browser_idna() {
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(
        UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ, &status);
    return U_SUCCESS(status) ? made : nullptr;
  }();
  return idna;
}

// The host in ASCII: lower-cased, or in punycode when it holds other characters; none when it
// has no ASCII form. (libcurl's own punycode conversion reads the process locale, which a server
// does not set.)
std::optional<std::string> ascii_host(std::string_view host) {
  const bool ascii = std::ranges::all_of(host, [](char c) { return (c & 0x80) == 0; });
  if (ascii) return text::to_lower_ascii(host);
  const UIDNA* idna = browser_idna();
  if (idna == nullptr) return std::nullopt;
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  std::string out(host.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length =
        uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()), out.data(),
                               static_cast<int32_t>(out.size()), &info, &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0) return std::nullopt;
    out.resize(static_cast<std::size_t>(length));
    return out;
  }
  return std::nullopt;
}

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
  if (const auto port = link_url_part(handle.get(), CURLUPART_PORT)) {
    // libcurl refuses ports above 65535 before this point.
    if (const auto number = text::parse_unsigned(*port); number && *number <= 65535) {
      parsed.port = static_cast<std::uint16_t>(*number);
    }
  }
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

std::optional<std::string> url_origin_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  const auto parsed = parse_absolute_url(text::trim(*text));
  if (!parsed) return std::nullopt;
  const auto default_port = tuple_origin_default_port(parsed->scheme);
  if (!default_port) return std::string("null");
  if (!parsed->host) return std::nullopt;
  auto host = ascii_host(*parsed->host);
  if (!host) return std::nullopt;
  std::string origin = parsed->scheme + "://" + *host;
  if (parsed->port && *parsed->port != *default_port) {
    origin += ":" + std::to_string(*parsed->port);
  }
  return origin;
}

}  // namespace quorvel::logic
