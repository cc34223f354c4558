#include "cluster/connector.hpp"

// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <optional>

#include "cluster/discovery.hpp"
#include "cluster/link.hpp"
#include "core/log.hpp"
#include "core/log_repeats.hpp"

namespace quorvel::cluster {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class Connector final : public ClusterTask, public std::enable_shared_from_this<Connector> {
 public:
  Connector(std::string peer_address, std::chrono::milliseconds reconnect_delay,
            std::shared_ptr<ClusterContext> context)
      : peer_address_(std::move(peer_address)),
        reconnect_delay_(reconnect_delay),
        context_(std::move(context)),
        strand_(net::make_strand(context_->executor)),
        resolver_(strand_),
        timer_(strand_),
        // One receiver for every link of this connector: what is sent while none runs waits
        // in it until the drain before the next attempt.
        receiver_(
            std::make_shared<OutboundFrames::Receiver>(context_->outbound_frames.subscribe())),
        started_(Clock::now()),
        logger_(log::get_async(kClusterLogTarget)) {}

  void start() {
    logger_->info("Cluster node {} starting peer connector for {}", context_->node_id,
                  peer_address_);
    net::dispatch(strand_, [self = shared_from_this()] { self->attempt(); });
  }

  void abort() override {
    net::post(strand_, [self = shared_from_this()] {
      if (self->aborted_) return;
      self->aborted_ = true;
      self->resolver_.cancel();
      self->timer_.cancel();
      if (self->socket_) {
        error_code ignored;
        self->socket_->close(ignored);
      }
      if (self->current_) self->current_->abort();
      self->current_.reset();
      self->receiver_.reset();
    });
  }

 private:
  void attempt() {
    if (aborted_) return;
    logger_->debug("Cluster node {} attempting to connect to peer {}...", context_->node_id,
                   peer_address_);
    resolve_address(resolver_, peer_address_, [self = shared_from_this()](ResolvedAddresses found) {
      self->on_resolved(found);
    });
  }

  void on_resolved(const ResolvedAddresses& found) {
    if (aborted_) return;
    if (!found) return failed(found.error());
    socket_.emplace(strand_);
    // Tries each address in turn; the error is that of the last one.
    net::async_connect(*socket_, *found,
                       [self = shared_from_this()](error_code ec, const tcp::endpoint&) {
                         self->on_connected(ec);
                       });
  }

  void on_connected(error_code ec) {
    if (aborted_) return;
    if (ec) {
      socket_.reset();
      return failed(ec.message());
    }
    auto stream = std::make_shared<TlsStream>(std::move(*socket_), *context_->tls);
    socket_.reset();
    current_ = start_tls_handshake(
        stream, net::ssl::stream_base::client, context_,
        [self = shared_from_this(), stream](std::optional<HandshakeFailure> failure) {
          net::post(self->strand_, [self, stream, failure = std::move(failure)] {
            self->on_handshake(stream, failure);
          });
        });
  }

  void on_handshake(const std::shared_ptr<TlsStream>& stream,
                    const std::optional<HandshakeFailure>& failure) {
    if (aborted_) return;
    current_.reset();
    if (failure) return failed(failure->reason);
    logger_->info("Cluster node {} successfully connected to peer {}", context_->node_id,
                  peer_address_);
    if (!ready_) {
      ready_ = true;
      logger_->info("Cluster node {} notifying connection ready", context_->node_id);
      context_->connection_ready = true;
    }
    if (context_->resync) {
      // What the peer sent since a little before the last frame read from it may never have
      // arrived: the end of the last link may have gone unnoticed for a while.
      context_->resync(last_read_.value_or(started_) - context_->timings.resync_margin);
    }
    current_ = run_cluster_connection(
        stream, "outbound:" + peer_address_, context_, receiver_,
        [self = shared_from_this()](ConnectionEnd end) {
          net::post(self->strand_, [self, end = std::move(end)] { self->on_connection_end(end); });
        });
  }

  void on_connection_end(const ConnectionEnd& end) {
    if (end.last_frame_read && (!last_read_ || *end.last_frame_read > *last_read_)) {
      last_read_ = end.last_frame_read;
    }
    if (aborted_) return;
    current_.reset();
    if (end.error) {
      logger_->info("Cluster connection to {} closed with error: {}", peer_address_, *end.error);
    }
    wait();
  }

  void failed(const std::string& error) {
    // Each attempt after the pause fails alike while the peer is away: repeats of one cause
    // towards one peer are counted, a new cause is written at once.
    log::log_limited(*logger_, spdlog::level::warn, "connect " + peer_address_ + ": " + error,
                     "Cluster node {} failed to connect to {}: {}", context_->node_id,
                     peer_address_, error);
    wait();
  }

  void wait() {
    logger_->debug("Cluster node {} sleeping {}ms before reconnect to {}", context_->node_id,
                   reconnect_delay_.count(), peer_address_);
    timer_.expires_after(reconnect_delay_);
    timer_.async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->aborted_) return;
      // What was sent while no link ran is not delivered late.
      self->receiver_->skip_all();
      self->attempt();
    });
  }

  const std::string peer_address_;
  const std::chrono::milliseconds reconnect_delay_;
  const std::shared_ptr<ClusterContext> context_;
  net::any_io_executor strand_;
  tcp::resolver resolver_;
  net::steady_timer timer_;
  std::shared_ptr<OutboundFrames::Receiver> receiver_;
  const Clock::time_point started_;
  std::shared_ptr<spdlog::logger> logger_;

  std::optional<tcp::socket> socket_;     // while connecting
  std::shared_ptr<ClusterTask> current_;  // the handshake or the link under way
  std::optional<Clock::time_point> last_read_;
  bool ready_ = false;
  bool aborted_ = false;
};

}  // namespace

std::shared_ptr<ClusterTask> run_peer_connector(std::string peer_address,
                                                std::chrono::milliseconds reconnect_delay,
                                                std::shared_ptr<ClusterContext> context) {
  auto connector =
      std::make_shared<Connector>(std::move(peer_address), reconnect_delay, std::move(context));
  connector->start();
  return connector;
}

}  // namespace quorvel::cluster
