// One established link to a peer, whichever side opened it: it writes every frame of its
// receiver of `outbound_frames` and hands every frame it reads to the context's handler, both
// at once, over a TLS stream whose handshake is done. Quiet links write empty frames and dead
// ones end, so neither side keeps a half-open link for good.
#pragma once

// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cluster/context.hpp"

namespace quorvel::cluster {

using TlsStream = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;

// A peer address as configured or registered: "host:port", "a.b.c.d:port" or "[v6]:port".
struct HostPort {
  std::string host;
  std::string port;
};
std::expected<HostPort, std::string> split_host_port(std::string_view address);

// Resolves a peer or listen address anew; `done` runs on the resolver's executor, never within
// the call, with the addresses or the reason there are none (a malformed address, a failed
// lookup, or "could not resolve to any address").
using ResolvedAddresses = std::expected<boost::asio::ip::tcp::resolver::results_type, std::string>;
void resolve_address(boost::asio::ip::tcp::resolver& resolver, const std::string& address,
                     std::function<void(ResolvedAddresses)> done);

// "a.b.c.d:port" or "[v6]:port", as the label of an accepted link names its peer.
std::string endpoint_text(const boost::asio::ip::tcp::endpoint& endpoint);

// Why a handshake gave no link.
struct HandshakeFailure {
  std::string reason;
  // The TLS handshake passed, but the context's admission refused the peer's certificate.
  bool refused = false;
};

// Runs the TLS handshake of `stream` in `role`, then asks `context->admit_peer` whether the
// peer's certificate names a node that may link (a context without one admits nobody). Both
// must be done within `context->timings.handshake_limit`, or the socket is closed. `done` is
// called once, on the stream's executor: with nothing when the link may run, else why not
// ("aborted" after abort(), which closes the socket).
std::shared_ptr<ClusterTask> start_tls_handshake(
    std::shared_ptr<TlsStream> stream, boost::asio::ssl::stream_base::handshake_type role,
    const std::shared_ptr<ClusterContext>& context,
    std::function<void(std::optional<HandshakeFailure>)> done);

struct ConnectionEnd {
  // Set only when the link could not start (the no-delay option could not be set); every other
  // end is a normal one, logged by the link itself.
  std::optional<std::string> error;
  // When the last frame was read, keep-alives included; none when nothing was read.
  std::optional<std::chrono::steady_clock::time_point> last_frame_read;
};

// Runs the link over `stream`, whose socket's executor must be a strand: every handler of the
// link runs there. `label` names the link in log lines ("outbound:" + address, "inbound:" + peer
// socket address). The receiver is lent: the link sets its notify callback, and on its end
// leaves a no-op one and the receiver to the caller. The link ends when the peer closes, on a
// read or write error, when nothing was read for `timings.read_limit`, when the receiver lagged,
// closed or gave the null order to end every link, or at abort(). Frames already read in full
// are still handed over after a read ends (not after abort()). `done` is called once, on the
// strand, after the last frame handed over was resumed (at once after abort()).
std::shared_ptr<ClusterTask> run_cluster_connection(
    std::shared_ptr<TlsStream> stream, std::string label, std::shared_ptr<ClusterContext> context,
    std::shared_ptr<OutboundFrames::Receiver> receiver, std::function<void(ConnectionEnd)> done);

}  // namespace quorvel::cluster
