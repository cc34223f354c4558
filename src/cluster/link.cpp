/*
 * Takes a TLS stream to a peer through two stages: a Handshake that ends in admission or a
 * failure, then a Connection that writes queued broadcast frames and passes received ones to the
 * context's handler. Both are chains of asynchronous callbacks on the stream's executor, whose
 * strand stands in for a lock; abort, notify and resume are posted onto it. Pending callbacks keep
 * their object alive, and over_ turns late ones away. In a Connection, reads fill a bounded queue,
 * the handler drains it one frame at a time, and its resume sets both going again. The remaining
 * functions parse, resolve and print addresses.
 */
#include "cluster/link.hpp"

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <deque>
#include <variant>

#include "cluster/discovery.hpp"
#include "cluster/tls.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"

namespace quorvel::cluster {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;
using tcp = net::ip::tcp;

// What one read takes from the socket.
constexpr std::size_t kReadChunk = 64 * 1024;
// Frames read but not yet handed over, past which the link stops reading until the handler
// catches up, so a slow handler cannot make it buffer without bound.
constexpr std::size_t kMostWaitingFrames = 16;
// Compared before a read starts, so it is a threshold and not a hard cap: with 3 MiB waiting the
// link still reads, and a frame completed by that read may take the sum past 4 MiB.
constexpr std::size_t kMostWaitingBytes = 4 * 1024 * 1024;

long long whole_ms(Clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// A peer's close between frames reads as the end of the stream; one that closes the TCP
// connection without TLS's closing message, as every link here does, reads as truncation.
bool is_end_of_stream(const error_code& ec) {
  return ec == net::error::eof || ec == net::ssl::error::stream_truncated;
}

// Closing cancels what is still pending on the socket, and those callbacks then arrive with an
// error, so callers set over_ first. With flush_first, TCP is asked to end the stream after the
// bytes already sent. Errors are dropped because the peer may have torn the connection down
// before.
void close_socket(TlsStream& stream, bool flush_first) {
  error_code ignored;
  auto& socket = stream.lowest_layer();
  if (flush_first) socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

// Timer, TLS handshake, admission and abort() compete to settle the outcome. The first to reach
// end() sets over_, and the others find it set and do nothing, which is what keeps done_ to a
// single call.
class Handshake final : public ClusterTask, public std::enable_shared_from_this<Handshake> {
 public:
  Handshake(std::shared_ptr<TlsStream> stream, net::ssl::stream_base::handshake_type role,
            std::shared_ptr<ClusterContext> context,
            std::function<void(std::optional<HandshakeFailure>)> done)
      : stream_(std::move(stream)),
        strand_(stream_->get_executor()),
        timer_(strand_),
        role_(role),
        context_(std::move(context)),
        limit_(context_->timings.handshake_limit),
        done_(std::move(done)) {}

  void start() {
    net::dispatch(strand_, [self = shared_from_this()] {
      if (self->over_) return;
      // Armed before the handshake and left running through admission, so both share one limit:
      // with 10 s, a handshake that takes 7 leaves 3 for the admission.
      self->timer_.expires_after(self->limit_);
      self->timer_.async_wait([self](error_code ec) {
        if (ec || self->over_) return;
        self->end(HandshakeFailure{fmt::format("unfinished after {} ms", whole_ms(self->limit_))});
      });
      self->stream_->async_handshake(self->role_, [self](error_code ec) {
        // A handshake cancelled by end() still completes here with an error, which must not be
        // reported as a second outcome.
        if (self->over_) return;
        if (ec) return self->end(HandshakeFailure{ec.message()});
        self->admit();
      });
    });
  }

  void abort() override {
    net::post(strand_, [self = shared_from_this()] {
      if (!self->over_) self->end(HandshakeFailure{"aborted"});
    });
  }

 private:
  // The certificate proved membership of the authority; whether it names a node that may link
  // is the admission's to say, in its own time (it may ask the database).
  void admit() {
    if (!context_->admit_peer) {
      return end(HandshakeFailure{.reason = "no admission of peers", .refused = true});
    }
    // The get0 call lends the certificate without adding a reference, so there is nothing to free.
    std::vector<std::string> names =
        certificate_names(SSL_get0_peer_certificate(stream_->native_handle()));
    // The flag is shared because copies of a std::function must agree on it, and atomic because
    // the answer may come on another thread. The first call swaps false for true and goes on; a
    // second one finds true and returns.
    auto once = std::make_shared<std::atomic<bool>>(false);
    context_->admit_peer(
        std::move(names),
        [weak = weak_from_this(), strand = strand_, once](std::optional<std::string> refusal) {
          if (once->exchange(true)) return;
          net::post(strand, [weak, refusal = std::move(refusal)] {
            auto self = weak.lock();
            if (!self || self->over_) return;
            // An empty refusal means the peer is admitted; a text is the reason, marked as refused
            // to tell it from a failed TLS handshake.
            if (refusal) return self->end(HandshakeFailure{*refusal, true});
            self->end(std::nullopt);
          });
        });
  }

  // Callers check over_ first. It is set before the socket closes, and cancelling the timer is not
  // enough alone: a wait that has already expired may be queued with no error. On success the
  // socket stays open for the link. Moving done_ out releases what it captured, and posting it
  // keeps the caller's code from running inside this handler.
  void end(std::optional<HandshakeFailure> failure) {
    over_ = true;
    timer_.cancel();
    if (failure) close_socket(*stream_, false);
    // The stream stays until this object goes: a cancelled handshake still completes on it.
    auto done = std::move(done_);
    net::post(strand_, [done = std::move(done), failure = std::move(failure)] { done(failure); });
  }

  std::shared_ptr<TlsStream> stream_;
  // Members initialise in declaration order: the strand is taken from stream_, and the timer is
  // built on the strand, so these three must keep their order.
  net::any_io_executor strand_;
  net::steady_timer timer_;
  const net::ssl::stream_base::handshake_type role_;
  const std::shared_ptr<ClusterContext> context_;
  const Clock::duration limit_;
  std::function<void(std::optional<HandshakeFailure>)> done_;
  bool over_ = false;
};

// Ending has two steps. over_ closes the socket and stops reading and writing; completed_ follows
// once the frames already read have been handled, or at once after an abort. The members are
// touched on the strand alone, so none needs a lock.
class Connection final : public ClusterTask, public std::enable_shared_from_this<Connection> {
 public:
  Connection(std::shared_ptr<TlsStream> stream, std::string label,
             std::shared_ptr<ClusterContext> context,
             std::shared_ptr<OutboundFrames::Receiver> receiver,
             std::function<void(ConnectionEnd)> done)
      : stream_(std::move(stream)),
        strand_(stream_->get_executor()),
        label_(std::move(label)),
        context_(std::move(context)),
        receiver_(std::move(receiver)),
        done_(std::move(done)),
        keep_alive_timer_(strand_),
        read_timer_(strand_),
        logger_(log::get_async(kClusterLogTarget)),
        reader_(context_->frame_budget, context_->limits.held_frame_bytes) {}

  void start() {
    net::dispatch(strand_, [self = shared_from_this()] { self->begin(); });
  }

  void abort() override {
    net::post(strand_, [self = shared_from_this()] {
      // Set before finish(), so completion does not wait for the handler or the queue. This also
      // cuts short a link that is already over but still handing frames over.
      self->aborted_ = true;
      self->finish();
    });
  }

 private:
  void begin() {
    if (over_) return;
    error_code ec;
    stream_->lowest_layer().set_option(tcp::no_delay(true), ec);
    if (ec) {
      error_ = ec.message();
      return finish();
    }
    const auto now = Clock::now();
    last_write_ = now;
    quiet_since_ = now;
    // This object holds the receiver and the receiver holds the callback, so a strong pointer here
    // would be a cycle. The callback posts because a notification may come from a sender's thread.
    std::weak_ptr<Connection> weak = shared_from_this();
    receiver_->set_notify([weak, strand = strand_] {
      net::post(strand, [weak] {
        if (auto self = weak.lock()) self->write_next();
      });
    });
    read_next();
    arm_keep_alive(now + context_->timings.keep_alive_after);
    arm_read_limit(now + context_->timings.read_limit);
  }

  // Writing: one frame at a time, straight from the shared buffer behind its prefix.

  void write_next() {
    // One write at a time: a second would overwrite prefix_ and in_flight_ while they are being
    // sent. A notification that arrives during a write may be ignored, since on_written() looks at
    // the receiver again.
    if (over_ || writing_) return;
    while (true) {
      auto got = receiver_->try_recv();
      if (auto* frame = std::get_if<0>(&got)) {
        // Not a frame: the order to end every link, so that the peers reconnect and catch up.
        if (!*frame) return finish();
        auto prefix = frame_prefix((*frame)->size());
        if (!prefix) {
          log::log_limited(*logger_, spdlog::level::warn, "skipped frame",
                           "Cluster connection {} skipped a frame: {}", label_, prefix.error());
          // Goes on to the next frame; returning would leave those already queued behind this one
          // until another notification.
          continue;
        }
        return write(*prefix, std::move(*frame));
      }
      if (auto* lagged = std::get_if<broadcast::Lagged>(&got)) {
        // The peer missed frames it cannot get back; a new link makes it catch up.
        logger_->debug("Cluster connection {} lagged {} messages", label_, lagged->missed);
        return finish();
      }
      if (std::holds_alternative<broadcast::Closed>(got)) return finish();
      return;  // nothing waiting: the notify callback calls again
    }
  }

  // A null frame is the empty keep-alive frame.
  void write(FramePrefix prefix, FrameBytes frame) {
    writing_ = true;
    last_write_ = Clock::now();
    // Asio keeps pointers to these bytes, not copies, so they live in members until on_written().
    // Sending prefix and frame as two buffers avoids copying a frame that other links may share.
    prefix_ = prefix;
    in_flight_ = std::move(frame);
    const std::array<net::const_buffer, 2> buffers{
        net::buffer(prefix_), in_flight_ ? net::buffer(*in_flight_) : net::const_buffer()};
    net::async_write(*stream_, buffers, [self = shared_from_this()](error_code ec, std::size_t) {
      self->on_written(ec);
    });
  }

  void on_written(error_code ec) {
    writing_ = false;
    in_flight_.reset();
    if (over_) return;
    if (ec) {
      logger_->debug("Cluster write error on {}: {}", label_, ec.message());
      return finish();
    }
    last_write_ = Clock::now();
    write_next();
  }

  void arm_keep_alive(Clock::time_point at) {
    keep_alive_timer_.expires_at(at);
    keep_alive_timer_.async_wait(
        [self = shared_from_this()](error_code ec) { self->on_keep_alive(ec); });
  }

  // The timer is not moved at each write; it checks last_write_ when it fires. With a 10 s
  // interval and a last write at 4 s, it fires at 10, re-arms for 14, and sends an empty frame
  // then if nothing was written since.
  void on_keep_alive(error_code ec) {
    if (ec || over_) return;
    const auto after = context_->timings.keep_alive_after;
    const auto now = Clock::now();
    if (writing_) return arm_keep_alive(now + after);
    if (now < last_write_ + after) return arm_keep_alive(last_write_ + after);
    write(FramePrefix{}, nullptr);
    arm_keep_alive(now + after);
  }

  // Reading: into the frame reader, whose partly read frame waits for the next read.

  void read_next() {
    // on_resumed() also calls this while a read may be pending, and two reads would share chunk_.
    if (over_ || reading_) return;
    // Callers run hand_next() first, so a full queue means that a frame is with the handler, whose
    // resume leads back here. If 17 small frames arrive at once, one is handed over and 16 wait,
    // so reading pauses; the next resume leaves 15 and reading goes on.
    if (waiting_.size() >= kMostWaitingFrames || waiting_bytes_ >= kMostWaitingBytes) {
      paused_ = true;
      return;
    }
    if (paused_) {
      // The pause was the handler's doing, not the peer's silence.
      paused_ = false;
      quiet_since_ = Clock::now();
    }
    reading_ = true;
    stream_->async_read_some(
        net::buffer(chunk_),
        [self = shared_from_this()](error_code ec, std::size_t n) { self->on_read(ec, n); });
  }

  void on_read(error_code ec, std::size_t n) {
    reading_ = false;
    if (over_) return;
    if (ec) {
      if (!is_end_of_stream(ec)) {
        logger_->debug("Cluster read error on {}: {}", label_, ec.message());
      } else if (auto early = reader_.end_of_stream()) {
        logger_->debug("Cluster read error on {}: {}", label_, *early);
      } else {
        logger_->debug("Cluster connection {} closed by peer", label_);
      }
      return finish();
    }
    const auto now = Clock::now();
    // Any bytes count as a sign of life, even part of a large frame, while last_frame_read_ moves
    // on whole frames alone.
    quiet_since_ = now;
    // The result is looked at after the loop, so that frames completed ahead of the faulty one are
    // still taken.
    auto pushed = reader_.push(std::span<const std::uint8_t>(chunk_.data(), n));
    while (auto frame = reader_.next()) {
      last_frame_read_ = now;
      if (frame->bytes->empty()) continue;  // a keep-alive
      waiting_bytes_ += frame->bytes->size();
      waiting_.push_back(*std::move(frame));
    }
    if (!pushed) {
      // Frames too large for anyone are a peer's fault; frames the node cannot hold for now are
      // the operator's business too.
      if (reader_.over_budget()) {
        log::log_limited(*logger_, spdlog::level::warn, "read error",
                         "Cluster read error on {}: {}", label_, pushed.error());
      } else {
        logger_->debug("Cluster read error on {}: {}", label_, pushed.error());
      }
      // finish() closes the socket at once but holds back completion while frames wait;
      // hand_next() then starts passing them on.
      finish();
      return hand_next();
    }
    hand_next();
    read_next();
  }

  void arm_read_limit(Clock::time_point at) {
    read_timer_.expires_at(at);
    read_timer_.async_wait([self = shared_from_this()](error_code ec) { self->on_read_limit(ec); });
  }

  // Works like the keep-alive timer: with a limit of 30 s and the last bytes at 20 s, it fires at
  // 30 and re-arms for 50. While reading is paused the silence is this side's own, so the count
  // starts afresh.
  void on_read_limit(error_code ec) {
    if (ec || over_) return;
    const auto limit = context_->timings.read_limit;
    const auto now = Clock::now();
    if (paused_) quiet_since_ = now;
    if (now < quiet_since_ + limit) return arm_read_limit(quiet_since_ + limit);
    logger_->debug("Cluster read error on {}: {}", label_,
                   fmt::format("nothing read for {} ms", whole_ms(limit)));
    finish();
  }

  // Handing over: one frame at a time, the next once the handler resumed the link.

  void hand_next() {
    // Goes round again only when no handler is set, which drops the queued frames; otherwise
    // handing_ stops it after one.
    while (!handing_ && !aborted_ && !waiting_.empty()) {
      HeldFrame frame = std::move(waiting_.front());
      waiting_.pop_front();
      waiting_bytes_ -= frame.bytes->size();
      if (!context_->handle_frame) continue;
      handing_ = true;
      // The frame holds its share of the budget until the handler is done with it.
      handing_hold_ = std::move(frame.hold);
      // A second resume for the same frame would clear handing_ while the next frame is still with
      // the handler. The callback holds the link strongly, and posts because the handler may
      // resume before it returns or from another thread.
      auto once = std::make_shared<std::atomic<bool>>(false);
      context_->handle_frame(label_, std::move(frame.bytes), [self = shared_from_this(), once] {
        if (once->exchange(true)) return;
        net::post(self->strand_, [self] { self->on_resumed(); });
      });
    }
    complete_if_done();
  }

  void on_resumed() {
    handing_ = false;
    handing_hold_ = {};
    hand_next();
    read_next();
  }

  // May be called again after the link is over, as abort() does; the socket is then left alone and
  // completion is checked once more.
  void finish() {
    if (!over_) {
      over_ = true;
      keep_alive_timer_.cancel();
      read_timer_.cancel();
      receiver_->set_notify([] {});
      close_socket(*stream_, true);
    }
    complete_if_done();
  }

  // Reached from finish() and from hand_next(), whichever comes last. The budget share and the
  // receiver are let go before done_ is posted, so the caller finds them released.
  void complete_if_done() {
    if (!over_ || completed_) return;
    if (!aborted_ && (handing_ || !waiting_.empty())) return;
    completed_ = true;
    waiting_.clear();
    waiting_bytes_ = 0;
    handing_hold_ = {};
    receiver_.reset();
    ConnectionEnd end{.error = error_, .last_frame_read = last_frame_read_};
    net::post(strand_, [done = std::move(done_), end = std::move(end)] { done(end); });
  }

  std::shared_ptr<TlsStream> stream_;
  net::any_io_executor strand_;
  const std::string label_;
  const std::shared_ptr<ClusterContext> context_;
  std::shared_ptr<OutboundFrames::Receiver> receiver_;
  std::function<void(ConnectionEnd)> done_;
  net::steady_timer keep_alive_timer_;
  net::steady_timer read_timer_;
  std::shared_ptr<spdlog::logger> logger_;

  bool over_ = false;       // the socket is closed
  bool aborted_ = false;    // nothing more is handed over
  bool completed_ = false;  // done_ was called
  std::optional<std::string> error_;

  bool writing_ = false;
  FramePrefix prefix_{};
  FrameBytes in_flight_;
  Clock::time_point last_write_;

  bool reading_ = false;
  bool paused_ = false;
  std::array<std::uint8_t, kReadChunk> chunk_{};
  FrameReader reader_;
  Clock::time_point quiet_since_;
  std::optional<Clock::time_point> last_frame_read_;

  std::deque<HeldFrame> waiting_;
  // Sum of the sizes in waiting_, without the frame now with the handler; it must change with each
  // push and pop.
  std::size_t waiting_bytes_ = 0;
  bool handing_ = false;
  FrameBudget::Hold handing_hold_;
};

}  // namespace

// "[::1]:7000" gives host "::1" and port "7000"; "::1:7000" is refused because the host left of
// the last colon still contains one. The port is not checked to be a number.
std::expected<HostPort, std::string> split_host_port(std::string_view address) {
  auto invalid = [&] {
    return std::unexpected(fmt::format("invalid address {}: expected host:port", address));
  };
  std::string_view host;
  std::string_view rest;
  if (address.starts_with('[')) {
    const auto close = address.find(']');
    if (close == std::string_view::npos) return invalid();
    host = address.substr(1, close - 1);
    rest = address.substr(close + 1);
    if (!rest.starts_with(':')) return invalid();
    rest.remove_prefix(1);
  } else {
    const auto colon = address.rfind(':');
    if (colon == std::string_view::npos) return invalid();
    host = address.substr(0, colon);
    rest = address.substr(colon + 1);
    // An IPv6 address needs its brackets, or its last group would read as the port.
    if (host.find(':') != std::string_view::npos) return invalid();
  }
  if (host.empty() || rest.empty()) return invalid();
  return HostPort{std::string(host), std::string(rest)};
}

void resolve_address(tcp::resolver& resolver, const std::string& address,
                     std::function<void(ResolvedAddresses)> done) {
  auto host_port = split_host_port(address);
  if (!host_port) {
    // Posted, so that a malformed address reports back the same way as a failed lookup, after this
    // call's handler has returned.
    net::post(resolver.get_executor(), [done = std::move(done), error = host_port.error()] {
      done(std::unexpected(error));
    });
    return;
  }
  resolver.async_resolve(
      host_port->host, host_port->port,
      [done = std::move(done)](error_code ec, tcp::resolver::results_type results) {
        if (ec) return done(std::unexpected(ec.message()));
        if (results.empty()) {
          return done(std::unexpected("could not resolve to any address"));
        }
        done(std::move(results));
      });
}

// IPv6 gets brackets, as in "[::1]:7000", the form split_host_port() can take apart again.
std::string endpoint_text(const tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), endpoint.port());
  return fmt::format("{}:{}", address.to_string(), endpoint.port());
}

std::shared_ptr<ClusterTask> start_tls_handshake(
    std::shared_ptr<TlsStream> stream, net::ssl::stream_base::handshake_type role,
    const std::shared_ptr<ClusterContext>& context,
    std::function<void(std::optional<HandshakeFailure>)> done) {
  auto handshake = std::make_shared<Handshake>(std::move(stream), role, context, std::move(done));
  // Kept out of the constructor because shared_from_this() needs an owning shared_ptr first. The
  // returned task is needed for abort() alone; the pending callbacks keep the handshake alive
  // without it.
  handshake->start();
  return handshake;
}

std::shared_ptr<ClusterTask> run_cluster_connection(
    std::shared_ptr<TlsStream> stream, std::string label, std::shared_ptr<ClusterContext> context,
    std::shared_ptr<OutboundFrames::Receiver> receiver, std::function<void(ConnectionEnd)> done) {
  auto connection =
      std::make_shared<Connection>(std::move(stream), std::move(label), std::move(context),
                                   std::move(receiver), std::move(done));
  connection->start();
  return connection;
}

}  // namespace quorvel::cluster
