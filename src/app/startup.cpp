#include "app/startup.hpp"

#include <cstdio>
#include <cstdlib>

#include "app/env.hpp"
#include "app/logging.hpp"
#include "app/stop_signals.hpp"
#include "config/config.hpp"
#include "core/log.hpp"
#include "core/runtime.hpp"
#include "crypto/secret_box.hpp"
#include "database/migrations.hpp"
#include "database/pool.hpp"

namespace quorvel::app {
namespace {

using Failure = std::unexpected<std::string>;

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

}  // namespace

std::expected<void, std::string> run(Runtime& runtime) {
  // 1. Logging. Nothing can be logged before it, so its failure is only returned.
  if (auto logging = init_logging(); !logging) return Failure(logging.error());
  auto logger = log::get(log::kStartupTarget);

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

  // 14. The gRPC listen address. A value that is not an IP address and port stops start-up:
  // quietly listening on every interface instead would expose the service where the operator
  // did not ask for it.
  auto grpc_addr = config::parse_socket_address(config->grpc_addr);
  if (!grpc_addr) {
    return Failure(fmt::format("Invalid grpc_addr {}: {}", config->grpc_addr, grpc_addr.error()));
  }

  logger->info("Server started");
  const StopMode mode = signals.wait();
  logger->info(mode == StopMode::Graceful ? "Received SIGTERM; stopping gracefully"
                                          : "Received a stop signal; stopping at once");
  return {};
}

}  // namespace quorvel::app
