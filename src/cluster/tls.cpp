#include "cluster/tls.hpp"

#include <fmt/format.h>
#include <openssl/ssl.h>

#include "crypto/tls_error.hpp"

namespace quorvel::cluster {
namespace {

namespace ssl = boost::asio::ssl;
using boost::system::error_code;

std::string problem(std::string_view what, const std::string& file, const error_code& ec) {
  return fmt::format("cluster TLS {} {}: {}", what, file, ec.message());
}

}  // namespace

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
  // No host-name check: any certificate of the cluster's authority identifies a member.
  context->set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert, ec);
  if (ec) return std::unexpected("cluster TLS: " + ec.message());
  return context;
}

}  // namespace quorvel::cluster
