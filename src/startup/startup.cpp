#include "startup/startup.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "cluster/cluster.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "crypto/secret_box.hpp"
#include "database/delivery/change_feed_listener.hpp"
#include "database/in_transaction.hpp"
#include "database/integrations/notification.hpp"
#include "database/migrations.hpp"
#include "database/pool.hpp"
#include "grpc/server.hpp"
#include "http/app.hpp"
#include "http/server.hpp"
#include "logic/delivery/update_relay.hpp"
#include "logic/integrations/notification_tx.hpp"
#include "outbound/address_policy.hpp"
#include "rest/insight/stream/stream_hub.hpp"
#include "rest/routes.hpp"
#include "rest/ui.hpp"
#include "scheduler/cluster_discovery.hpp"
#include "startup/background.hpp"
#include "startup/env.hpp"
#include "startup/logging.hpp"
#include "startup/resources.hpp"
#include "startup/stop_signals.hpp"
#include "startup/wiring.hpp"

namespace quorvel::startup {
namespace {

using Failure = std::unexpected<std::string>;

constexpr std::string_view kNoAdministratorHint =
    "No administrator exists yet: create the first one with POST /api/v1/admins "
    "(README.md, section \"Quick start\")";

// For the conditions under which the process must not go on even to unwind: the message goes
// to the log and to standard error, then the process ends.
[[noreturn]] void stop_at_once(spdlog::logger& logger, const std::string& message) {
  logger.error("{}", message);
  log::flush_all();
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::_Exit(1);
}

std::string database_url_or_stop(spdlog::logger& logger) {
  const char* raw = std::getenv("DATABASE_URL");
  if (raw == nullptr) {
    stop_at_once(logger, "DATABASE_URL must be set: environment variable not found");
  }
  auto url = env_text("DATABASE_URL");
  if (!url) {
    stop_at_once(logger, "DATABASE_URL must be set: environment variable was not valid unicode");
  }
  return *url;
}

// The listener of the change feed for as long as start-up runs: every commit of this process
// waits for it (the fence), and it stops when start-up returns, after the drain.
class ListeningFeed {
 public:
  ListeningFeed(std::string url, std::shared_ptr<db::Pool> pool,
                std::shared_ptr<db::ChangeFeed> feed)
      : pool_(std::move(pool)),
        listener_(std::make_shared<db::ChangeListener>(std::move(url), std::move(feed))) {
    pool_->set_commit_fence(listener_);
    listener_->start();
  }
  ~ListeningFeed() {
    pool_->set_commit_fence(nullptr);
    listener_->stop();
  }
  ListeningFeed(const ListeningFeed&) = delete;
  ListeningFeed& operator=(const ListeningFeed&) = delete;

  db::ChangeListener& listener() const { return *listener_; }

 private:
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::ChangeListener> listener_;
};

// The flag changes of this process told to the other processes on the database, and theirs
// published here, for as long as start-up runs (ended before the cluster's handle goes, whose
// duplicate filter it asks).
class RelayedUpdates {
 public:
  RelayedUpdates(const ListeningFeed& feed, std::shared_ptr<logic::UpdateRelay> relay)
      : listener_(feed.listener()), relay_(std::move(relay)) {
    listener_.set_announcement_handler(
        [relay = relay_](std::string_view payload) { relay->hear(payload); });
    // The first LISTEN comes a moment after start-up, before any client could have been told
    // of a change; it may even come before this handler is set, which must not make the first
    // return look like it.
    listener_.set_listening_handler([relay = relay_](bool again) {
      if (again) relay->heard_again();
    });
    relay_->start();
  }
  ~RelayedUpdates() {
    listener_.set_listening_handler({});
    listener_.set_announcement_handler({});
    relay_->stop();
  }
  RelayedUpdates(const RelayedUpdates&) = delete;
  RelayedUpdates& operator=(const RelayedUpdates&) = delete;

 private:
  db::ChangeListener& listener_;
  std::shared_ptr<logic::UpdateRelay> relay_;
};

}  // namespace

std::expected<void, std::string> run(Runtime& runtime) {
  // 1. Logging. Nothing can be logged before it, so its failure is only returned.
  if (auto logging = init_logging(); !logging) return Failure(logging.error());
  auto logger = log::get(log::kStartupTarget);

  // Descriptors: one per connection, and the HTTP server caps its connections below the limit.
  raise_descriptor_limit();

  // Signals are caught from here on, so a stop asked for during start-up is not lost.
  StopSignals signals(runtime.io_context());

  // 2. The server key: running without one is allowed, running with a broken one is not.
  if (auto key = crypto::encryption_key_status();
      !key && key.error() == crypto::SecretBoxError::KeyInvalid) {
    auto reason = crypto::error_text(key.error());
    logger->error("Refusing to start: {} (for example the output of `openssl rand -base64 32`)",
                  reason);
    return Failure(fmt::format("Refusing to start: {}", reason));
  }

  // 3. Configuration.
  auto config = config::load_config();
  if (!config) return Failure(config.error());
  if (config->jira.allow_insecure_http) {
    logger->warn(
        "jira.allow_insecure_http is on: Jira write-back accepts http base URLs and then sends "
        "the Jira credential unencrypted. Use it only for a Jira reached over a trusted network.");
  }

  // Before anything can call out: the internal addresses outgoing calls may still reach.
  outbound::set_process_address_policy(outbound::AddressPolicy(config->network.outbound_allow));

  // 4. Scheduler switch.
  const bool schedulers_enabled = !schedulers_disabled(env_text("QUORVEL_DISABLE_SCHEDULERS"));
  if (!schedulers_enabled) {
    logger->warn("Background schedulers disabled (QUORVEL_DISABLE_SCHEDULERS)");
  }

  // 5. gRPC TLS.
  auto grpc_tls = config::validate_grpc_tls(*config);
  if (!grpc_tls) {
    logger->error("Refusing to start: {}", grpc_tls.error().message());
    return Failure(fmt::format("Refusing to start: {}", grpc_tls.error().message()));
  }
  if (grpc_tls->has_value()) logger->info("gRPC listener serves TLS only");

  // 6. The AI judgment client. Without one the server runs as before and AI counts as
  // unavailable.
  auto tessaron = logic::judgment::build_tessaron_client(config->tessaron);
  if (tessaron) {
    logger->info("Tessaron judgments enabled (model {})", config->tessaron.model);
  } else {
    logger->info("Tessaron judgments disabled (no TESSARON_API_KEY)");
  }

  // 7. Database pool.
  const std::string database_url = database_url_or_stop(*logger);
  auto pool = db::Pool::connect(database_url);
  if (!pool) {
    const auto& error = pool.error();
    const std::string reason = error.kind() == ErrorKind::DatabaseError
                                   ? error.database_failure().message
                                   : error.message();
    stop_at_once(*logger, fmt::format("Failed to connect to Postgres: {}", reason));
  }

  // 8. Schema migrations.
  if (auto migrated = db::run_migrations(**pool); !migrated) {
    return Failure(fmt::format("Failed to run database migrations: {}", migrated.error()));
  }

  // 9. The first repositories over the pool.
  auto wiring = wire_repositories(std::make_shared<const config::Config>(std::move(*config)),
                                  std::move(*pool));
  wiring.tessaron = std::move(tessaron);
  const config::Config& settings = *wiring.config;

  // The change feed listens from here on: the caches built below answer from memory once it
  // does, and from the database until then.
  const ListeningFeed listening_feed(database_url, wiring.pool, wiring.change_feed);

  // 10-11. Channels and services; the evaluation-event channel.
  wire_services(wiring);
  wire_evaluation(wiring);

  // Channel secrets left in clear text by older versions are sealed before anything can send
  // or serve them.
  if (wiring.pool) {
    const db::NotificationRepository notifications(wiring.pool);
    auto sealed = db::in_transaction(*wiring.pool, [&](db::Tx& tx) {
      return logic::seal_channel_secrets_at_startup(tx, notifications.sealing_key());
    });
    if (!sealed) {
      return Failure(
          fmt::format("Failed to seal notification channel secrets: {}", sealed.error()));
    }
  }

  // The cluster, over the senders of the flag-update and evaluation-event channels. Released
  // when start-up returns: its tasks end and this node's row goes.
  const auto foreign_updates = std::make_shared<logic::ForeignUpdateIds>();
  auto cluster = cluster::start_cluster(
      settings.cluster, runtime,
      cluster::ClusterInputs{.pool = wiring.pool,
                             .feature_updates = wiring.services->feature_updates.sender(),
                             .evaluation_events = wiring.evaluation->evaluation_events.sender(),
                             .change_feed = wiring.change_feed,
                             .stream_resyncs = wiring.services->stream_resyncs.sender(),
                             .foreign_updates = foreign_updates});
  if (!cluster) {
    logger->error("Refusing to start: {}", cluster.error());
    return Failure(fmt::format("Refusing to start: {}", cluster.error()));
  }
  const std::unique_ptr<cluster::ClusterHandle> cluster_handle = std::move(*cluster);
  // The cluster's own loops: they run whether or not the schedulers are switched off.
  if (cluster_handle) {
    for (auto& task : scheduler::cluster_discovery_tasks(cluster_handle->discovery(),
                                                         cluster_handle->discovery_settings())) {
      scheduler::spawn_periodic_task(runtime, std::move(task));
    }
  }

  // The other processes on the database hear of this one's flag changes, evaluations and
  // approval requests, and it of theirs.
  logic::UpdateRelayOptions relay_options;
  relay_options.resyncs = wiring.services->stream_resyncs.sender();
  relay_options.dashboard_refreshes = wiring.services->dashboard_refreshes.sender();
  if (cluster_handle) {
    relay_options.cluster_links = true;
    relay_options.first_sighting = [handle = cluster_handle.get()](std::string_view message_id) {
      return handle->first_sighting_of_update(message_id);
    };
    relay_options.first_sighting_of_event = [handle = cluster_handle.get()](
                                                std::string_view event_id) {
      return handle->first_sighting_of_event(event_id);
    };
  }
  const RelayedUpdates relayed_updates(
      listening_feed,
      std::make_shared<logic::UpdateRelay>(
          wiring.pool,
          logic::RelayedChannels{
              .updates = wiring.services->feature_updates.sender(),
              .evaluations = wiring.evaluation->evaluation_events.sender(),
              .approvals = wiring.services->approval_events.sender(),
          },
          foreign_updates, std::move(relay_options)));

  // 12. JWT signing secret. Without a server key and without a usable stored secret this stops
  // start-up: a new signing secret is never stored in clear.
  if (auto ensured = wiring.services->jwt_secrets->ensure_active_secret(); !ensured) {
    return Failure(fmt::format("Failed to initialize JWT secret: {}", ensured.error().message()));
  }
  logger->info("JWT secret initialized successfully");

  // 13. Revocation channels.
  wire_revocation_channels(wiring);

  // 14. The gRPC listen address. A value that is not an IP address and port stops start-up:
  // quietly listening on every interface instead would expose the service where the operator
  // did not ask for it.
  auto grpc_addr = config::parse_socket_address(settings.grpc_addr);
  if (!grpc_addr) {
    return Failure(fmt::format("Invalid grpc_addr {}: {}", settings.grpc_addr, grpc_addr.error()));
  }

  // The gRPC server. Its failure is logged and leaves the rest of the server running; a
  // graceful stop below writes the evaluation jobs it still holds.
  std::unique_ptr<rpc::GrpcServer> grpc_server;
  if (wiring.pool) {
    grpc_server =
        rpc::serve_grpc(runtime.blocking(),
                        rpc::GrpcServerInputs{
                            .tls = std::move(*grpc_tls),
                            .listen_address = *grpc_addr,
                            .pool = wiring.pool,
                            .evaluation_snapshots = wiring.evaluation->evaluation_snapshots,
                            .updates = wiring.services->feature_updates.sender(),
                            .revocations = wiring.revocations->client_revocations.sender(),
                            .resyncs = wiring.services->stream_resyncs.sender(),
                            .clients = wiring.revocations->sdk_clients,
                            .call_evaluations = wiring.evaluation->feature_evaluations->rebind(),
                            .writer_evaluations = wiring.evaluation->feature_evaluations->rebind(),
                            .metric_quota = wiring.services->metric_quota,
                        });
  }

  // 15. Background tasks.
  start_background_tasks(runtime, wiring, schedulers_enabled);

  // 16. Secret holders.
  wire_secret_holders(wiring);

  // 18. Public base URL.
  if (!settings.public_base_url) {
    logger->warn(
        "public_base_url is not set: SSO callback URLs are derived from each request's scheme and "
        "host (including Forwarded / X-Forwarded-* headers). Set public_base_url in production.");
  }

  // 19. Shared HTTP state.
  wire_http_state(wiring);

  // 20. Web UI.
  auto ui = rest::prepare_ui(settings.ui_dir);
  if (!ui) return Failure(ui.error());
  std::shared_ptr<const rest::UiDir> ui_state;
  if (*ui) ui_state = std::make_shared<const rest::UiDir>(std::move(**ui));

  // 21. HTTP server, until a stop signal.
  auto state = build_app_state(wiring, std::move(ui_state));
  if (!state) return Failure(state.error());
  auto shared_state = std::make_shared<const app::AppState>(std::move(*state));
  auto app_settings = rest::app_settings(*shared_state);
  if (!app_settings) return Failure(app_settings.error());
  auto app = http::build_app(std::move(*app_settings), shared_state);
  if (!app) return Failure(app.error());
  // A new installation is told where its first account comes from, right after the addresses.
  // A failed check tells nothing: the bootstrap guard asks again on the first request.
  bool admin_missing = false;
  if (wiring.services->users) {
    const auto exists = wiring.services->users->admin_exists();
    admin_missing = exists && !*exists;
  }
  http::ServerSettings server_settings;
  // A trusted reverse proxy brings every client's connections from its one address.
  server_settings.uncapped_peers = config::trusted_proxies(settings);
  StopMode stop_mode = StopMode::Immediate;
  // A graceful stop has its limit in all: what the HTTP side takes, the gRPC side has not.
  std::chrono::steady_clock::time_point stop_deadline;
  auto served = http::serve(
      runtime, *app, settings.http_addr,
      [&] {
        // Called once the listener is bound and its addresses are logged.
        if (admin_missing) logger->info("{}", kNoAdministratorHint);
        const StopMode mode = signals.wait();
        stop_mode = mode;
        stop_deadline = std::chrono::steady_clock::now() + kGracefulStopLimit;
        logger->info(mode == StopMode::Graceful ? "Received SIGTERM; stopping gracefully"
                                                : "Received a stop signal; stopping at once");
        return mode == StopMode::Graceful ? http::StopMode::Graceful : http::StopMode::Immediate;
      },
      server_settings);
  if (grpc_server) {
    if (stop_mode == StopMode::Graceful) {
      grpc_server->stop_gracefully(std::max<std::chrono::steady_clock::duration>(
          stop_deadline - std::chrono::steady_clock::now(), std::chrono::seconds(0)));
    } else {
      grpc_server->stop_now();
    }
  }
  // Nothing answers requests any more: what they handed over for writing is written now.
  if (wiring.write_behind) wiring.write_behind->stop();
  if (wiring.evaluation_usage) wiring.evaluation_usage->stop();
  // Deliveries still queued are dropped, and an SMTP exchange in progress is cut short.
  if (wiring.services->notification_dispatch) wiring.services->notification_dispatch->stop();
  if (shared_state->stream_hub) shared_state->stream_hub->stop();
  // 22. What start-up built is released when `wiring` goes out of scope.
  return served;
}

}  // namespace quorvel::startup
