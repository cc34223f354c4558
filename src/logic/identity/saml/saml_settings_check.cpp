/*
 * Checks one value at a time and returns at the first rule it breaks, so a value with several
 * faults is told about one. An accepted value comes back as a new string taken from the input, not
 * rebuilt from the parsed URL. The local-host test works on the text alone and looks up no name.
 */
#include "logic/identity/saml/saml_settings_check.hpp"

#include <arpa/inet.h>

#include <array>

#include "core/text.hpp"
#include "logic/link_url.hpp"

namespace quorvel::logic::saml {
namespace {

ServiceError settings_refusal(std::string message) {
  return ServiceError::invalid_input(std::move(message));
}

// localhost in any letter case, an IPv4 address of 127.0.0.0/8 or ::1, brackets stripped.
bool is_local_host(std::string_view host) {
  if (text::iequals_ascii(host, "localhost")) return true;
  while (host.starts_with('[')) host.remove_prefix(1);
  while (host.ends_with(']')) host.remove_suffix(1);
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string address(host);
  std::array<unsigned char, 16> bytes{};
  if (inet_pton(AF_INET, address.c_str(), bytes.data()) == 1) return bytes[0] == 127;
  if (inet_pton(AF_INET6, address.c_str(), bytes.data()) == 1) {
    constexpr std::array<unsigned char, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                         0, 0, 0, 0, 0, 0, 0, 1};
    return bytes == kLoopback;
  }
  return false;
}

}  // namespace

Result<std::string> validate_text_field(std::string_view field, std::string_view value) {
  if (value.empty()) return fail(settings_refusal(std::string(field) + " is required"));
  // A character takes at least one byte, so a short value needs no counting. 1000 two-byte letters
  // are 2000 bytes, get counted, and pass.
  if (value.size() > kEntityIdMaxChars && text::char_count(value) > kEntityIdMaxChars) {
    return fail(settings_refusal(std::string(field) + " must be at most " +
                                 std::to_string(kEntityIdMaxChars) + " characters"));
  }
  if (text::contains_white_space(value)) {
    return fail(settings_refusal(std::string(field) + " must not contain whitespace"));
  }
  return std::string(value);
}

Result<std::string> validate_idp_sso_url(std::string_view value) {
  const std::string_view trimmed = text::trim(value);
  if (trimmed.empty()) return fail(settings_refusal("idpSsoUrl is required"));
  // Measured after trimming, so surrounding white space does not use up the limit.
  if (text::char_count(trimmed) > kIdpSsoUrlMaxChars) {
    return fail(settings_refusal("idpSsoUrl must be at most 2048 characters"));
  }
  const auto url = parse_absolute_url(trimmed);
  if (!url) return fail(settings_refusal("idpSsoUrl must be a valid URL"));
  if (!url->host) return fail(settings_refusal("idpSsoUrl must have a host"));
  if (url->scheme != "https" && !(url->scheme == "http" && is_local_host(*url->host))) {
    return fail(settings_refusal("idpSsoUrl must be an https URL (http only for localhost)"));
  }
  // A user name that is present but empty passes; a password is refused as soon as it is present.
  if ((url->user && !url->user->empty()) || url->password) {
    return fail(settings_refusal("idpSsoUrl must not contain credentials"));
  }
  if (url->has_fragment) return fail(settings_refusal("idpSsoUrl must not contain a fragment"));
  return std::string(trimmed);
}

}  // namespace quorvel::logic::saml
