// The TLS set-up of the cluster links. Every member holds a certificate of the cluster's own
// authority and accepts nothing else, and the certificate names the member: its node id is the
// subject's common name or one of its DNS names. A peer is therefore known by its certificate's
// names, not by a host name (peers are named by address, and addresses change).
#pragma once

// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include <openssl/x509.h>

#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <memory>
#include <string>
#include <vector>

namespace quorvel::cluster {

// One context for both ends of every link: TLS 1.3 only, this node's certificate chain and its
// private key (PEM; the key must match the certificate), the authority of `ca_file` as the only
// trust anchor, and a certificate demanded from the peer in either role. The error names the
// file and OpenSSL's reason; it is meant for the start-up log.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> load_cluster_tls(
    const std::string& cert_file, const std::string& key_file, const std::string& ca_file);

// The names a certificate gives its holder: the subject's common names, then its DNS names, in
// the certificate's order. Names holding a NUL byte are left out: they name nothing.
std::vector<std::string> certificate_names(const X509* certificate);

// The names of this node's own certificate in `context` (none before one is loaded).
std::vector<std::string> own_certificate_names(boost::asio::ssl::context& context);

// The names for a log line or an error: quoted, with control characters escaped, at most the
// first 8 of them.
std::string describe_names(const std::vector<std::string>& names);

}  // namespace quorvel::cluster
