#include "cluster/listener.hpp"

// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <cstdint>
#include <map>
#include <optional>

#include "cluster/discovery.hpp"
#include "cluster/link.hpp"
#include "core/log.hpp"

namespace quorvel::cluster {
namespace {

namespace net = boost::asio;
using boost::system::error_code;
using tcp = net::ip::tcp;

constexpr int kBacklog = 1024;

class Listener final : public ClusterTask, public std::enable_shared_from_this<Listener> {
 public:
  Listener(std::string listen_addr, std::shared_ptr<ClusterContext> context)
      : listen_addr_(std::move(listen_addr)),
        context_(std::move(context)),
        strand_(net::make_strand(context_->executor)),
        resolver_(strand_),
        acceptor_(strand_),
        logger_(log::get_async(kClusterLogTarget)) {}

  void start() {
    net::dispatch(strand_, [self = shared_from_this()] { self->resolve(); });
  }

  void abort() override {
    net::post(strand_, [self = shared_from_this()] { self->shut_down(false); });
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
    if (ec) {
      logger_->warn("Cluster listener accept error: {}", ec.message());
      return shut_down(true);
    }
    error_code no_peer;
    const auto peer = next_->remote_endpoint(no_peer);
    std::string label = "inbound:" + (no_peer ? std::string("unknown") : endpoint_text(peer));
    auto stream = std::make_shared<TlsStream>(std::move(*next_), *context_->tls);
    next_.reset();
    const std::uint64_t id = next_id_++;
    auto handshake = start_tls_handshake(
        stream, net::ssl::stream_base::server, context_->timings.handshake_limit,
        [self = shared_from_this(), id, stream](std::optional<std::string> error) {
          net::post(self->strand_, [self, id, stream, error = std::move(error)] {
            self->on_handshake(id, stream, error);
          });
        });
    tasks_.emplace(id, Task{std::move(label), std::move(handshake)});
    accept_next();
  }

  void on_handshake(std::uint64_t id, const std::shared_ptr<TlsStream>& stream,
                    const std::optional<std::string>& error) {
    const auto found = tasks_.find(id);
    if (over_ || found == tasks_.end()) return;
    if (error) {
      logger_->debug("Cluster TLS handshake with {} failed: {}", found->second.label, *error);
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

  void shut_down(bool after_error) {
    if (over_ && tasks_.empty()) return;
    over_ = true;
    resolver_.cancel();
    error_code ignored;
    acceptor_.close(ignored);
    for (auto& [id, task] : tasks_) {
      if (after_error) {
        logger_->debug("Cluster connection task aborted during shutdown: {}", task.label);
      }
      task.task->abort();
    }
    tasks_.clear();
  }

  // An accepted socket: its handshake, then its link.
  struct Task {
    std::string label;
    std::shared_ptr<ClusterTask> task;
  };

  const std::string listen_addr_;
  const std::shared_ptr<ClusterContext> context_;
  net::any_io_executor strand_;
  tcp::resolver resolver_;
  tcp::acceptor acceptor_;
  std::shared_ptr<spdlog::logger> logger_;
  std::optional<tcp::socket> next_;
  std::map<std::uint64_t, Task> tasks_;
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
