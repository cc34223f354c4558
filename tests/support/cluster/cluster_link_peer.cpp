/*
 * Plays one end of a cluster link in a test: blocking calls with time limits over Boost.Asio's
 * asynchronous streams. Each ClusterLinkPeer owns an I/O context that runs only while one of its
 * calls waits, so it needs no thread; Impl::bounded starts an operation, drives the context and
 * cancels at the limit. Frames pass through Impl::read and Impl::write, which choose between TLS
 * and the bare socket. Once `ended` is set, the reading calls return without touching the socket.
 * ClusterLinkPeerServer accepts a link and hands it over as such a peer.
 */
#include "support/cluster/cluster_link_peer.hpp"

#include "cluster/frame.hpp"

// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <stdexcept>

#include "cluster/link.hpp"
#include "cluster/tls.hpp"

namespace quorvel::testing {
namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using boost::system::error_code;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Turns the loader's error value into an exception, so that unusable certificates stop the test at
// set-up instead of looking like a refused link.
std::shared_ptr<ssl::context> node_tls(const IssuedCertificate& certificate,
                                       const std::string& ca_file) {
  auto tls = cluster::load_cluster_tls(certificate.cert_file, certificate.key_file, ca_file);
  if (!tls) throw std::runtime_error(tls.error());
  return *tls;
}

// A client that presents no certificate but checks the server's.
std::shared_ptr<ssl::context> anonymous_tls(const std::string& ca_file) {
  auto tls = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_3_VERSION);
  tls->load_verify_file(ca_file);
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

}  // namespace

struct ClusterLinkPeer::Impl {
  // A plain peer passes null, but the stream type needs a context all the same, so a default one
  // is made. `stream` is built from `io` and `*tls`, so it must stay declared after both, which
  // also destroys it first.
  Impl(std::shared_ptr<ssl::context> tls_context, bool use_tls)
      : tls(tls_context ? std::move(tls_context)
                        : std::make_shared<ssl::context>(ssl::context::tls)),
        stream(io, *tls),
        tls_on(use_tls) {}

  // Runs one asynchronous operation to its end or until `timeout`, which cancels it.
  template <class Start>
  error_code bounded(std::chrono::milliseconds timeout, Start start) {
    std::optional<error_code> result;
    // A context that has run out of work stays stopped, and run_for would return at once without
    // this.
    io.restart();
    start([&result](error_code ec, auto&&...) { result = ec; });
    io.run_for(timeout);
    if (!result) {
      error_code ignored;
      // The handler writes to the local `result` and the operation uses the caller's buffers, so
      // neither may outlive this call. The cancelled operation is therefore run to its end, and
      // its outcome replaced by timed_out, which wait_closed tells apart from a closed connection.
      stream.lowest_layer().cancel(ignored);
      io.restart();
      io.run();
      result = net::error::timed_out;
    }
    return *result;
  }

  template <class Buffers>
  error_code write(const Buffers& buffers, std::chrono::milliseconds timeout) {
    return bounded(timeout, [&](auto handler) {
      if (tls_on) return net::async_write(stream, buffers, std::move(handler));
      net::async_write(stream.next_layer(), buffers, std::move(handler));
    });
  }

  // Completes only when the buffer is full, so a connection that ends midway gives an error and
  // not a short read.
  error_code read(net::mutable_buffer buffer, std::chrono::milliseconds timeout) {
    return bounded(timeout, [&](auto handler) {
      if (tls_on) return net::async_read(stream, buffer, std::move(handler));
      net::async_read(stream.next_layer(), buffer, std::move(handler));
    });
  }

  net::io_context io;
  std::shared_ptr<ssl::context> tls;
  cluster::TlsStream stream;
  bool tls_on;
  // Set when a frame read fails for whatever reason, when a drain meets an error, and by drop();
  // it is not reset.
  bool ended = false;
};

ClusterLinkPeer::ClusterLinkPeer(std::unique_ptr<Impl> impl, bool handshake_ok)
    : impl_(std::move(impl)), handshake_ok_(handshake_ok) {}

ClusterLinkPeer::~ClusterLinkPeer() { drop(); }

namespace {

// Connects from `source` (any port), so that a test can play several peer addresses.
void connect_from(tcp::socket& socket, std::uint16_t port, const std::string& source) {
  // Port 0 lets the system pick the local port. The socket is IPv4, so `source` must be too, for
  // instance 127.0.0.2. These calls throw on failure, so a refused connection is an exception,
  // while a failed handshake is only a flag.
  socket.open(tcp::v4());
  socket.bind({net::ip::make_address(source), 0});
  socket.connect({net::ip::address_v4::loopback(), port});
}

std::unique_ptr<ClusterLinkPeer::Impl> tls_client(std::uint16_t port,
                                                  std::shared_ptr<ssl::context> tls, bool& ok,
                                                  const std::string& source = "127.0.0.1") {
  auto impl = std::make_unique<ClusterLinkPeer::Impl>(std::move(tls), true);
  connect_from(impl->stream.next_layer(), port, source);
  const error_code ec = impl->bounded(ClusterLinkPeer::kDefaultTimeout, [&](auto handler) {
    impl->stream.async_handshake(ssl::stream_base::client, std::move(handler));
  });
  // Under TLS 1.3 a client finishes its handshake before the server has judged the client's
  // certificate, so true does not prove acceptance; a refusal then shows up on a later read.
  ok = !ec;
  return impl;
}

}  // namespace

std::unique_ptr<ClusterLinkPeer> ClusterLinkPeer::connect_tls(
    std::uint16_t port, const std::optional<IssuedCertificate>& certificate,
    const std::string& ca_file, const std::string& source) {
  bool ok = false;
  auto impl = tls_client(
      port, certificate ? node_tls(*certificate, ca_file) : anonymous_tls(ca_file), ok, source);
  return std::unique_ptr<ClusterLinkPeer>(new ClusterLinkPeer(std::move(impl), ok));
}

std::unique_ptr<ClusterLinkPeer> ClusterLinkPeer::connect_tls12(
    std::uint16_t port, const IssuedCertificate& certificate, const std::string& ca_file) {
  auto tls = node_tls(certificate, ca_file);
  // Both bounds are pinned to TLS 1.2, so the handshake can settle on no other version.
  SSL_CTX_set_min_proto_version(tls->native_handle(), TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(tls->native_handle(), TLS1_2_VERSION);
  bool ok = false;
  auto impl = tls_client(port, std::move(tls), ok);
  return std::unique_ptr<ClusterLinkPeer>(new ClusterLinkPeer(std::move(impl), ok));
}

std::unique_ptr<ClusterLinkPeer> ClusterLinkPeer::connect_plain(std::uint16_t port,
                                                                const std::string& source) {
  auto impl = std::make_unique<Impl>(nullptr, false);
  connect_from(impl->stream.next_layer(), port, source);
  // No handshake takes place on a plain link, so the flag is false here without meaning a failure.
  return std::unique_ptr<ClusterLinkPeer>(new ClusterLinkPeer(std::move(impl), false));
}

bool ClusterLinkPeer::write_frame(const FrameData& message, std::chrono::milliseconds timeout) {
  const auto prefix = cluster::frame_prefix(message.size());
  // A size that gets no prefix is refused before anything is written, so the link stays usable.
  if (!prefix) return false;
  const std::array<net::const_buffer, 2> buffers{net::buffer(*prefix), net::buffer(message)};
  return !impl_->write(buffers, timeout);
}

// Adds no length prefix, so a test can send partial or malformed frames.
bool ClusterLinkPeer::write_raw(const FrameData& bytes, std::chrono::milliseconds timeout) {
  return !impl_->write(net::buffer(bytes), timeout);
}

std::optional<FrameData> ClusterLinkPeer::read_frame(std::chrono::milliseconds timeout) {
  if (impl_->ended) return std::nullopt;
  std::uint8_t prefix[4];
  // Any failure ends reading for good, a timeout included: part of a frame may already be
  // consumed, and the next read would take body bytes for a length. The limit applies to prefix
  // and body separately.
  if (impl_->read(net::buffer(prefix), timeout)) {
    impl_->ended = true;
    return std::nullopt;
  }
  // The length is big-endian: the bytes 00 00 01 02 give 258. Zero gives an empty frame, which is
  // a result and not a failure.
  const std::size_t n = (std::size_t{prefix[0]} << 24) | (std::size_t{prefix[1]} << 16) |
                        (std::size_t{prefix[2]} << 8) | std::size_t{prefix[3]};
  FrameData body(n);
  if (n > 0 && impl_->read(net::buffer(body), timeout)) {
    impl_->ended = true;
    return std::nullopt;
  }
  return body;
}

std::optional<FrameData> ClusterLinkPeer::read_message(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // One deadline covers the whole call, so a stream of empty frames cannot prolong it. The
    // remainder is cut to whole milliseconds, so it is raised to at least 1 to give the last read
    // a chance.
    auto frame = read_frame(std::max(left, std::chrono::milliseconds(1)));
    if (!frame) return std::nullopt;
    if (!frame->empty()) return frame;
  }
  return std::nullopt;
}

// Discards what arrives while waiting, so those bytes are lost to read_frame. Any error other than
// the timeout counts as closed, a reset as much as an orderly end.
bool ClusterLinkPeer::wait_closed(std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while (!impl_->ended) {
    const auto now = Clock::now();
    if (now >= deadline) return false;
    std::uint8_t byte;
    const error_code ec =
        impl_->read(net::buffer(&byte, 1),
                    std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now));
    if (ec == net::error::timed_out) return false;
    if (ec) impl_->ended = true;
  }
  return true;
}

void ClusterLinkPeer::close() {
  auto& socket = impl_->stream.next_layer();
  error_code ignored;
  // Acts on the TCP socket below TLS, so no TLS closing alert is sent; the drain likewise takes
  // raw bytes, whose content does not matter.
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  // Closing with unread bytes (TLS session tickets, keep-alives) would reset the connection
  // instead: the other end reads on to its end first.
  std::array<std::uint8_t, 4096> sink;
  while (!impl_->ended) {
    const error_code ec = impl_->bounded(kDefaultTimeout, [&](auto handler) {
      socket.async_read_some(net::buffer(sink), std::move(handler));
    });
    // A timeout stops the drain too, so a silent other end delays the close by one default timeout
    // at most.
    if (ec) impl_->ended = true;
  }
  socket.close(ignored);
}

// Closes without draining, unlike close(), so unread bytes can make the other end see a reset.
// Closing again is harmless because errors are ignored, which lets the destructor call this in any
// state.
void ClusterLinkPeer::drop() {
  error_code ignored;
  impl_->stream.lowest_layer().close(ignored);
  impl_->ended = true;
}

struct ClusterLinkPeerServer::State {
  // The acceptor listens from construction on, so a client can connect before accept() is called.
  State(IssuedCertificate certificate, std::string ca)
      : tls(node_tls(certificate, ca)), acceptor(io, {net::ip::address_v4::loopback(), 0}) {}

  net::io_context io;
  std::shared_ptr<ssl::context> tls;
  tcp::acceptor acceptor;
};

ClusterLinkPeerServer::ClusterLinkPeerServer(IssuedCertificate certificate, std::string ca_file)
    : state_(std::make_unique<State>(std::move(certificate), std::move(ca_file))),
      port_(state_->acceptor.local_endpoint().port()) {}

ClusterLinkPeerServer::~ClusterLinkPeerServer() = default;

// Gives null on a timeout, an accept error or a failed handshake, whereas the connecting side
// returns a peer even when its handshake failed. `timeout` limits the wait for a connection; the
// handshake has its own default limit.
std::unique_ptr<ClusterLinkPeer> ClusterLinkPeerServer::accept(std::chrono::milliseconds timeout) {
  auto impl = std::make_unique<ClusterLinkPeer::Impl>(state_->tls, true);
  std::optional<error_code> accepted;
  state_->io.restart();
  state_->acceptor.async_accept(impl->stream.lowest_layer(),
                                [&accepted](error_code ec) { accepted = ec; });
  state_->io.run_for(timeout);
  if (!accepted) {
    // The pending handler refers to `accepted` and to the socket inside `impl`, so it has to run
    // before both go out of scope.
    state_->acceptor.cancel();
    state_->io.restart();
    state_->io.run();
    return nullptr;
  }
  if (*accepted) return nullptr;
  // Accepted on the server's I/O context, the socket is run by the peer's own from here on.
  const error_code ec = impl->bounded(ClusterLinkPeer::kDefaultTimeout, [&](auto handler) {
    impl->stream.async_handshake(ssl::stream_base::server, std::move(handler));
  });
  if (ec) return nullptr;
  return std::unique_ptr<ClusterLinkPeer>(new ClusterLinkPeer(std::move(impl), true));
}

}  // namespace quorvel::testing
