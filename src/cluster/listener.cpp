#include "cluster/listener.hpp"

// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include <fmt/format.h>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>

#include "cluster/discovery.hpp"
#include "cluster/link.hpp"
#include "core/log.hpp"

namespace quorvel::cluster {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;

constexpr int kBacklog = 1024;
// After an accept error, the pause before the next try: a lasting shortage of descriptors must
// neither spin nor stop the listener.
constexpr std::chrono::milliseconds kAcceptPause{100};

// A warning written at once and then at most every 10 s, saying how many were held back in
// between: a flood of refusals or failures must not flood the log as well. Used on the
// listener's strand only.
class ThrottledWarning {
 public:
  explicit ThrottledWarning(std::string prefix) : prefix_(std::move(prefix)) {}

  void report(spdlog::logger& logger, std::string_view what) {
    const auto now = std::chrono::steady_clock::now();
    if (last_ && now - *last_ < kEvery) {
      ++held_back_;
      return;
    }
    last_ = now;
    if (held_back_ == 0) {
      logger.warn("{}{}", prefix_, what);
    } else {
      logger.warn("{}{} ({} more since the last such line)", prefix_, what,
                  std::exchange(held_back_, 0));
    }
  }

 private:
  static constexpr auto kEvery = std::chrono::seconds(10);
  const std::string prefix_;
  std::optional<std::chrono::steady_clock::time_point> last_;
  std::uint64_t held_back_ = 0;
};

// The handshakes of one address are counted together; an IPv6 /64 counts as one address, as
// one host may hold all of it.
std::string address_group(const net::ip::address& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    return address_group(net::ip::make_address_v4(net::ip::v4_mapped, address.to_v6()));
  }
  if (address.is_v4()) {
    const auto bytes = address.to_v4().to_bytes();
    return std::string("4") + std::string(bytes.begin(), bytes.end());
  }
  const auto bytes = address.to_v6().to_bytes();
  return std::string("6") + std::string(bytes.begin(), bytes.begin() + 8);
}

class Listener final : public ClusterTask, public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::string listen_addr, std::shared_ptr<ClusterContext> context)
      : listen_addr_(std::move(listen_addr)),
        context_(std::move(context)),
        strand_(net::make_strand(context_->executor)),
        resolver_(strand_),
        acceptor_(strand_),
        pause_(strand_),
        logger_(log::get_async(kClusterLogTarget)) {}

  void start() {
    net::dispatch(strand_, [self = shared_from_this()] { self->resolve(); });
  }

  void abort() override {
    net::post(strand_, [self = shared_from_this()] { self->shut_down(); });
  }

 private:
  void resolve() {
    if (over_) return;
    resolve_address(resolver_, listen_addr_,
                    [self = shared_from_this()](ResolvedAddresses found) { self->bind(found); });
  }

  void bind(const ResolvedAddresses& found) {
    if (over_) return;
    if (!found) return bind_failed(found.error());
    std::string last_error;
    for (const auto& entry : *found) {
      error_code failed;
      acceptor_.open(entry.endpoint().protocol(), failed);
      if (!failed) acceptor_.set_option(tcp::acceptor::reuse_address(true), failed);
      if (!failed) acceptor_.bind(entry.endpoint(), failed);
      if (!failed) acceptor_.listen(kBacklog, failed);
      if (!failed) {
        logger_->info("Cluster node {} listening for peers on {}", context_->node_id, listen_addr_);
        return accept_next();
      }
      last_error = failed.message();
      error_code ignored;
      acceptor_.close(ignored);
    }
    bind_failed(last_error);
  }

  void bind_failed(const std::string& error) {
    over_ = true;
    logger_->error("Cluster node {} failed to bind {}: {}", context_->node_id, listen_addr_, error);
  }

  void accept_next() {
    // Each link runs on a strand of its own.
    next_.emplace(net::make_strand(context_->executor));
    acceptor_.async_accept(*next_,
                           [self = shared_from_this()](error_code ec) { self->on_accept(ec); });
  }

  void on_accept(error_code ec) {
    if (over_) return;
    if (ec) return on_accept_error(ec);
    error_code no_peer;
    const auto peer = next_->remote_endpoint(no_peer);
    const std::string peer_text = no_peer ? std::string("unknown") : endpoint_text(peer);
    // Closed at once beyond the bounds, before a byte is read: whoever reaches the port must not
    // take the node's descriptors and memory, nor keep members out by handshakes it never ends.
    const auto& limits = context_->limits;
    if (tasks_.size() >= limits.inbound_links) {
      return refuse(total_refusals_, peer_text,
                    fmt::format("{} inbound links open, at most {}", tasks_.size(),
                                limits.inbound_links));
    }
    std::string group = no_peer ? std::string() : address_group(peer.address());
    std::size_t& handshaking = handshakes_[group];
    if (handshaking >= limits.handshakes_per_address) {
      return refuse(address_refusals_, peer_text,
                    fmt::format("{} handshakes in progress from that address, at most {}",
                                handshaking, limits.handshakes_per_address));
    }
    ++handshaking;
    auto stream = std::make_shared<TlsStream>(std::move(*next_), *context_->tls);
    next_.reset();
    const std::uint64_t id = next_id_++;
    auto handshake = start_tls_handshake(
        stream, net::ssl::stream_base::server, context_,
        [self = shared_from_this(), id, stream](std::optional<HandshakeFailure> failure) {
          net::post(self->strand_, [self, id, stream, failure = std::move(failure)] {
            self->on_handshake(id, stream, failure);
          });
        });
    tasks_.emplace(id, Task{"inbound:" + peer_text, std::move(handshake), std::move(group)});
    accept_next();
  }

  void refuse(ThrottledWarning& warning, const std::string& peer_text, const std::string& why) {
    warning.report(*logger_, fmt::format("{}: {}", peer_text, why));
    error_code ignored;
    next_->close(ignored);
    next_.reset();
    accept_next();
  }

  void on_accept_error(const error_code& ec) {
    // The listening socket was closed by abort(), which ended the listener already.
    if (ec == net::error::operation_aborted) return;
    accept_errors_.report(*logger_, ec.message());
    next_.reset();
    // A connection reset before it was taken costs nothing: on with the next one.
    if (ec == net::error::connection_aborted) return accept_next();
    pause_.expires_after(kAcceptPause);
    pause_.async_wait([self = shared_from_this()](error_code waited) {
      if (!waited && !self->over_) self->accept_next();
    });
  }

  void on_handshake(std::uint64_t id, const std::shared_ptr<TlsStream>& stream,
                    const std::optional<HandshakeFailure>& failure) {
    const auto found = tasks_.find(id);
    if (over_ || found == tasks_.end()) return;
    end_handshake(found->second);
    if (failure && failure->refused) {
      // A holder of the cluster's certificate that is no live node: worth the operator's eye.
      identity_refusals_.report(
          *logger_, fmt::format("{}: {}", found->second.label, failure->reason));
      tasks_.erase(found);
      return;
    }
    if (failure) {
      logger_->debug("Cluster TLS handshake with {} failed: {}", found->second.label,
                     failure->reason);
      tasks_.erase(found);
      return;
    }
    auto receiver =
        std::make_shared<OutboundFrames::Receiver>(context_->outbound_frames.subscribe());
    found->second.task = run_cluster_connection(
        stream, found->second.label, context_, std::move(receiver),
        [self = shared_from_this(), id](ConnectionEnd end) {
          net::post(self->strand_, [self, id, end = std::move(end)] {
            if (end.error) self->logger_->debug("Inbound cluster connection ended: {}", *end.error);
            self->tasks_.erase(id);
          });
        });
    // Set once the link reads what is sent from now on.
    if (!ready_) {
      ready_ = true;
      context_->connection_ready = true;
    }
  }

  void shut_down() {
    if (over_ && tasks_.empty()) return;
    over_ = true;
    resolver_.cancel();
    pause_.cancel();
    error_code ignored;
    acceptor_.close(ignored);
    for (auto& [id, task] : tasks_) task.task->abort();
    tasks_.clear();
    handshakes_.clear();
  }

  // An accepted socket: its handshake, then its link.
  struct Task {
    std::string label;
    std::shared_ptr<ClusterTask> task;
    // The address group whose handshakes it counts among, until its handshake ends.
    std::optional<std::string> handshaking;
  };

  void end_handshake(Task& task) {
    if (!task.handshaking) return;
    const auto found = handshakes_.find(*task.handshaking);
    if (found != handshakes_.end() && --found->second == 0) handshakes_.erase(found);
    task.handshaking.reset();
  }

  const std::string listen_addr_;
  const std::shared_ptr<ClusterContext> context_;
  net::any_io_executor strand_;
  tcp::resolver resolver_;
  tcp::acceptor acceptor_;
  net::steady_timer pause_;
  std::shared_ptr<spdlog::logger> logger_;
  ThrottledWarning accept_errors_{"Cluster listener accept error: "};
  ThrottledWarning address_refusals_{"Cluster listener refused a connection from "};
  ThrottledWarning total_refusals_{"Cluster listener refused a connection from "};
  ThrottledWarning identity_refusals_{
      fmt::format("Cluster node {} refused the link ", context_->node_id)};
  std::optional<tcp::socket> next_;
  std::map<std::uint64_t, Task> tasks_;
  // Address group -> accepted sockets of that group still in their handshake.
  std::unordered_map<std::string, std::size_t> handshakes_;
  std::uint64_t next_id_ = 0;
  bool ready_ = false;
  bool over_ = false;
};

}  // namespace

std::shared_ptr<ClusterTask> run_cluster_listener(std::string listen_addr,
                                                  std::shared_ptr<ClusterContext> context) {
  auto listener = std::make_shared<Listener>(std::move(listen_addr), std::move(context));
  listener->start();
  return listener;
}

}  // namespace quorvel::cluster
