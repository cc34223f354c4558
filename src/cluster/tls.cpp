/*
 * Turns a certificate, a key and an authority file into a TLS 1.3 context, and reads back the
 * names a certificate carries. load_cluster_tls applies protocol range, password rule,
 * certificate, key, authority and verify mode in that order and returns at the first failure, so
 * the caller gets either a finished context or an error text. The name functions work on an X509
 * directly; own_certificate_names hands them the certificate stored in a context, which therefore
 * has to be loaded first.
 */
#include "cluster/tls.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string_view>

#include "core/text.hpp"
#include "crypto/tls_error.hpp"

namespace quorvel::cluster {
namespace {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

std::string problem(std::string_view what, const std::string& file, const error_code& ec) {
  return fmt::format("cluster TLS {} {}: {}", what, file, ec.message());
}

constexpr std::size_t kDescribedNames = 8;

// Takes raw bytes with an explicit length, as ASN.1 strings need no terminator. Null data or a
// length of zero or less adds nothing, so the result of a failed conversion can be passed straight
// in.
void add_name(std::vector<std::string>& names, const unsigned char* data, int length) {
  if (data == nullptr || length <= 0) return;
  std::string name(reinterpret_cast<const char*>(data), static_cast<std::size_t>(length));
  if (name.find('\0') != std::string::npos) return;
  names.push_back(std::move(name));
}

}  // namespace

std::vector<std::string> certificate_names(const X509* certificate) {
  std::vector<std::string> names;
  if (certificate == nullptr) return names;
  const X509_NAME* subject = X509_get_subject_name(certificate);
  // Each search resumes after index `at`: -1 starts at the first entry, and a subject with several
  // common names yields them one by one.
  for (int at = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); at >= 0;
       at = X509_NAME_get_index_by_NID(subject, NID_commonName, at)) {
    const ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, at));
    unsigned char* utf8 = nullptr;
    // On failure the length is negative and utf8 stays null; add_name skips that and OPENSSL_free
    // accepts null.
    const int length = ASN1_STRING_to_UTF8(&utf8, value);
    add_name(names, utf8, length);
    OPENSSL_free(utf8);
  }
  using AltNames = std::unique_ptr<GENERAL_NAMES, decltype(&GENERAL_NAMES_free)>;
  // The decoded list belongs to the caller, hence the owning pointer. It is null when the
  // certificate has no such extension, which leaves just the common names.
  const AltNames alt_names(static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(
                               certificate, NID_subject_alt_name, nullptr, nullptr)),
                           &GENERAL_NAMES_free);
  if (alt_names) {
    for (int i = 0; i < sk_GENERAL_NAME_num(alt_names.get()); ++i) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(alt_names.get(), i);
      if (entry->type != GEN_DNS) continue;
      add_name(names, ASN1_STRING_get0_data(entry->d.dNSName),
               ASN1_STRING_length(entry->d.dNSName));
    }
  }
  return names;
}

std::vector<std::string> own_certificate_names(ssl::context& context) {
  // A borrowed pointer, not to be freed; it is null while no certificate is loaded, and that gives
  // an empty list.
  return certificate_names(SSL_CTX_get0_certificate(context.native_handle()));
}

std::string describe_names(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size() && i < kDescribedNames; ++i) {
    if (i > 0) text += ", ";
    text += text::debug_quote(names[i]);
  }
  // With 10 names the loop quotes 8 and this adds " and 2 more"; with exactly 8 nothing is added.
  if (names.size() > kDescribedNames) {
    text += fmt::format(" and {} more", names.size() - kDescribedNames);
  }
  return text;
}

std::expected<std::shared_ptr<ssl::context>, std::string> load_cluster_tls(
    const std::string& cert_file, const std::string& key_file, const std::string& ca_file) {
  auto context = std::make_shared<ssl::context>(ssl::context::tls);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return std::unexpected(crypto::tls_error("cluster TLS: TLS 1.3 is not available"));
  }
  context->set_options(ssl::context::no_compression);

  error_code ec;
  // An encrypted key is refused rather than asked for on a terminal the server does not have.
  context->set_password_callback(
      [](std::size_t, ssl::context::password_purpose) { return std::string(); }, ec);
  if (ec) return std::unexpected("cluster TLS: " + ec.message());
  context->use_certificate_chain_file(cert_file, ec);
  if (ec) return std::unexpected(problem("certificate file", cert_file, ec));
  // Has to follow the password callback, which OpenSSL consults while it reads an encrypted key.
  context->use_private_key_file(key_file, ssl::context::pem, ec);
  if (ec) return std::unexpected(problem("key file", key_file, ec));
  if (SSL_CTX_check_private_key(native) != 1) {
    return std::unexpected(crypto::tls_error(fmt::format(
        "cluster TLS key file {}: does not match certificate {}", key_file, cert_file)));
  }
  // Only the cluster's authority: the system's trust store would admit anyone with a public
  // certificate.
  context->load_verify_file(ca_file, ec);
  if (ec) return std::unexpected(problem("CA file", ca_file, ec));
  // No host-name check here: the links check the names of a peer's certificate against the
  // live nodes of the cluster once its handshake is done.
  context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
  if (ec) return std::unexpected("cluster TLS: " + ec.message());
  return context;
}

}  // namespace quorvel::cluster
