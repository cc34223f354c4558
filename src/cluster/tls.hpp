// The TLS set-up of the cluster links. Every member holds a certificate of the cluster's own
// authority and accepts nothing else: that certificate, not a host name, is what makes a peer a
// member (peers are named by address, and addresses change).
#pragma once

// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include <boost/asio/ssl/context.hpp>
#include <expected>
#include <memory>
#include <string>

namespace quorvel::cluster {

// One context for both ends of every link: TLS 1.3 only, this node's certificate chain and its
// private key (PEM; the key must match the certificate), the authority of `ca_file` as the only
// trust anchor, and a certificate demanded from the peer in either role. The error names the
// file and OpenSSL's reason; it is meant for the start-up log.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> load_cluster_tls(
    const std::string& cert_file, const std::string& key_file, const std::string& ca_file);

}  // namespace quorvel::cluster
