#include "logic/identity/saml/authn_request.hpp"

#include <openssl/rand.h>
#include <zlib.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <fmt/format.h>

#include "crypto/base64.hpp"
#include "logic/link_url.hpp"

namespace quorvel::logic {
namespace {

// RFC 1951 without the zlib header and checksum, as the redirect binding wants; level 6.
std::expected<std::string, SamlError> raw_deflate(std::string_view input) {
  z_stream stream{};
  // Negative window bits: a raw stream. 8 is zlib's default memory level.
  if (deflateInit2(&stream, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return std::unexpected(SamlError::with(
        SamlErrorKind::Xml, stream.msg != nullptr ? stream.msg : "deflate init failed"));
  std::string output(deflateBound(&stream, static_cast<uLong>(input.size())), '\0');
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  stream.avail_in = static_cast<uInt>(input.size());
  stream.next_out = reinterpret_cast<Bytef*>(output.data());
  stream.avail_out = static_cast<uInt>(output.size());
  const int status = deflate(&stream, Z_FINISH);
  const std::string message = stream.msg != nullptr ? stream.msg : "deflate failed";
  const auto written = stream.total_out;
  deflateEnd(&stream);
  // The bound holds the whole stream, so one call finishes it.
  if (status != Z_STREAM_END) return std::unexpected(SamlError::with(SamlErrorKind::Xml, message));
  output.resize(written);
  return output;
}

bool is_ascii_alphanumeric(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Every byte but ASCII letters and digits as "%" and two upper-case hex digits.
std::string percent_encode_all(std::string_view text) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char raw : text) {
    const auto c = static_cast<unsigned char>(raw);
    if (is_ascii_alphanumeric(c)) {
      out.push_back(raw);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace

std::string generate_saml_request_id() {
  std::array<std::uint8_t, 32> bytes{};
  // As for every other random token: a predictable ID would be worse than stopping.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) std::abort();
  static constexpr std::string_view kHex = "0123456789abcdef";
  std::string id = "_";
  id.reserve(1 + bytes.size() * 2);
  for (const std::uint8_t byte : bytes) {
    id.push_back(kHex[byte >> 4]);
    id.push_back(kHex[byte & 0x0F]);
  }
  return id;
}

std::string xml_escape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string saml_authn_request_xml(std::string_view idp_sso_url, std::string_view request_id,
                                   Timestamp issue_instant, std::string_view acs_url,
                                   std::string_view sp_entity_id) {
  const auto whole_seconds = std::chrono::floor<std::chrono::seconds>(issue_instant);
  return fmt::format(
      "<samlp:AuthnRequest xmlns:samlp=\"urn:oasis:names:tc:SAML:2.0:protocol\" "
      "xmlns:saml=\"urn:oasis:names:tc:SAML:2.0:assertion\" ID=\"{}\" Version=\"2.0\" "
      "IssueInstant=\"{}\" Destination=\"{}\" AssertionConsumerServiceURL=\"{}\" "
      "ProtocolBinding=\"urn:oasis:names:tc:SAML:2.0:bindings:HTTP-POST\">"
      "<saml:Issuer>{}</saml:Issuer><samlp:NameIDPolicy AllowCreate=\"true\"/>"
      "</samlp:AuthnRequest>",
      xml_escape(request_id), format_rfc3339(whole_seconds, Rfc3339Style::Z),
      xml_escape(idp_sso_url), xml_escape(acs_url), xml_escape(sp_entity_id));
}

std::expected<std::string, SamlError> build_saml_authn_redirect(
    std::string_view idp_sso_url, std::string_view request_id, Timestamp issue_instant,
    std::string_view acs_url, std::string_view sp_entity_id, std::string_view relay_state) {
  if (!parse_absolute_url(idp_sso_url))
    return std::unexpected(
        SamlError::with(SamlErrorKind::Metadata, "IdP SSO URL is not a valid URL"));
  auto deflated = raw_deflate(
      saml_authn_request_xml(idp_sso_url, request_id, issue_instant, acs_url, sp_entity_id));
  if (!deflated) return std::unexpected(std::move(deflated.error()));
  const char separator = idp_sso_url.find('?') != std::string_view::npos ? '&' : '?';
  return fmt::format("{}{}SAMLRequest={}&RelayState={}", idp_sso_url, separator,
                     percent_encode_all(crypto::base64_encode(*deflated)),
                     percent_encode_all(relay_state));
}

}  // namespace quorvel::logic
