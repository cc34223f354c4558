#include "config/url.hpp"

#include <algorithm>
#include <string>

#include "config/ip_network.hpp"
#include "core/text.hpp"

namespace quorvel::config {
namespace {

bool is_decimal(std::string_view s) {
  return !s.empty() && std::ranges::all_of(s, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_hex_number(std::string_view s) {
  if (!(s.starts_with("0x") || s.starts_with("0X"))) return false;
  return std::ranges::all_of(s.substr(2), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

// A host name or IPv4 address of a URL authority (IPv6 literals are handled by the caller).
bool is_valid_host(std::string_view host) {
  if (host.empty()) return false;
  if (host.find_first_of("#%/:<>?@[\\]^|") != std::string_view::npos) return false;
  // A host whose last label is a number is an IPv4 address to a browser; accept only the
  // dotted-decimal form, which every browser reads the same way.
  std::string_view name = host.ends_with('.') ? host.substr(0, host.size() - 1) : host;
  const auto dot = name.rfind('.');
  const auto last_label = dot == std::string_view::npos ? name : name.substr(dot + 1);
  if (is_decimal(last_label) || is_hex_number(last_label)) {
    auto address = IpAddress::parse(name);
    return address && address->is_v4();
  }
  return true;
}

bool is_valid_port(std::string_view port) {
  if (port.empty()) return true;  // "host:" means the scheme's port
  if (!is_decimal(port)) return false;
  return port.size() <= 5 && std::stoul(std::string(port)) <= 65535;
}

}  // namespace

bool is_absolute_http_url(std::string_view url) {
  if (text::contains_white_space_or_control(url) || !text::is_valid_utf8(url)) return false;
  const auto colon = url.find(':');
  if (colon == std::string_view::npos) return false;
  const auto scheme = url.substr(0, colon);
  if (!text::iequals_ascii(scheme, "http") && !text::iequals_ascii(scheme, "https")) {
    return false;
  }
  auto rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  // Browsers end the authority of an http(s) URL at a backslash as well.
  auto authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }

  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return false;
    auto address = IpAddress::parse(authority.substr(1, close - 1));
    if (!address || address->is_v4()) return false;
    const auto after = authority.substr(close + 1);
    if (after.empty()) return true;
    return after.starts_with(':') && is_valid_port(after.substr(1));
  }
  const auto port_colon = authority.find(':');
  if (!is_valid_host(authority.substr(0, port_colon))) return false;
  return port_colon == std::string_view::npos || is_valid_port(authority.substr(port_colon + 1));
}

}  // namespace quorvel::config
