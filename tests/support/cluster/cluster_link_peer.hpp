// The far end of a cluster link, driven by a test: a raw client or server that speaks the
// links' framing over TLS (or plain TCP) with blocking calls, each bounded by a timeout, so a
// test can send what no well-behaved node would and watch how the other end answers.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_certificates.hpp"

namespace quorvel::testing {

using FrameData = std::vector<std::uint8_t>;

class ClusterLinkPeer {
 public:
  static constexpr std::chrono::milliseconds kDefaultTimeout{5000};

  // Connects to 127.0.0.1:`port` from the loopback address `source` and runs the TLS client
  // handshake, presenting `certificate` when given and trusting `ca_file` for the server's.
  // False from handshake_ok() when the handshake failed on this side.
  static std::unique_ptr<ClusterLinkPeer> connect_tls(
      std::uint16_t port, const std::optional<IssuedCertificate>& certificate,
      const std::string& ca_file, const std::string& source = "127.0.0.1");
  // As connect_tls, but offering TLS 1.2 at most, as an old or downgrading client would.
  static std::unique_ptr<ClusterLinkPeer> connect_tls12(std::uint16_t port,
                                                        const IssuedCertificate& certificate,
                                                        const std::string& ca_file);
  // Connects without TLS.
  static std::unique_ptr<ClusterLinkPeer> connect_plain(std::uint16_t port,
                                                        const std::string& source = "127.0.0.1");

  ~ClusterLinkPeer();
  ClusterLinkPeer(const ClusterLinkPeer&) = delete;
  ClusterLinkPeer& operator=(const ClusterLinkPeer&) = delete;

  bool handshake_ok() const { return handshake_ok_; }

  // The 4-byte prefix and the bytes; false when the write failed.
  bool write_frame(const FrameData& message, std::chrono::milliseconds timeout = kDefaultTimeout);
  // Bytes as they are, for prefixes and frames cut short.
  bool write_raw(const FrameData& bytes, std::chrono::milliseconds timeout = kDefaultTimeout);

  // The next frame, empty ones included; nothing when the link ended or nothing came in time.
  std::optional<FrameData> read_frame(std::chrono::milliseconds timeout = kDefaultTimeout);
  // The next non-empty frame, skipping keep-alives.
  std::optional<FrameData> read_message(std::chrono::milliseconds timeout = kDefaultTimeout);
  // Reads and drops frames until the other end closes the link: true when it did within
  // `timeout`.
  bool wait_closed(std::chrono::milliseconds timeout = kDefaultTimeout);

  // Ends the writing direction without TLS's closing message, as the links do, and waits for
  // the other end to close its own.
  void close();
  // Closes the socket at once.
  void drop();

  struct Impl;

 private:
  explicit ClusterLinkPeer(std::unique_ptr<Impl> impl, bool handshake_ok);
  friend class ClusterLinkPeerServer;

  std::unique_ptr<Impl> impl_;
  bool handshake_ok_ = false;
};

// Listens on a loopback port for one link at a time, as a peer node would.
class ClusterLinkPeerServer {
 public:
  ClusterLinkPeerServer(IssuedCertificate certificate, std::string ca_file);
  ~ClusterLinkPeerServer();

  std::uint16_t port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // The next connection after its TLS server handshake; nothing when none came in time or its
  // handshake failed.
  std::unique_ptr<ClusterLinkPeer> accept(
      std::chrono::milliseconds timeout = ClusterLinkPeer::kDefaultTimeout);

  struct State;

 private:
  std::unique_ptr<State> state_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::testing
