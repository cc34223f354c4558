// Time and peak memory of one page of a large flag's version history through the HTTP frame:
// a flag with 20,000 variants whose kill switch was toggled 200 times, so that the history holds
// 200 snapshots of about 1.6 MB each, and GET /api/v1/features/{id}/versions?limit=200 (the
// real route, handler, reader and server writer, with a layer in front that admits a fixed
// administrator; sign-in is not what is measured). Clients read the answer and throw it away
// while a sampler follows the process's resident memory. Prints, per run of `parallel` requests
// at once, the answer's size, the time until the last byte and the peak resident memory above
// the level before the requests, and that peak as a multiple of one answer.
//
// Usage: version_history_memory <database url> [variants=20000] [versions=200] [parallel=1]
//   The database is migrated and written to (a user, a team, the flag and its versions); use a
//   throwaway one. The flag is written straight into the tables: the size limits of the flag
//   routes would refuse it, and stored flags that are larger must still be read.
// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.hpp"
#include "core/runtime.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "database/flags/feature_versions.hpp"
#include "database/migrations.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "http/app.hpp"
#include "http/server.hpp"
#include "logic/access/authenticated_user.hpp"
#include "middleware/cors.hpp"
#include "rest/flags/feature_versions.hpp"
#include "startup/wiring.hpp"

#include "lib/loopback_http.hpp"
#include "lib/process_memory.hpp"

namespace {

using namespace quorvel;

constexpr std::string_view kAdminId = "b0000000-0000-4000-8000-0000000000ae";

long resident_kib() { return bench::process_memory().resident_kib; }

template <class T>
T checked(Result<T> outcome, std::string_view what) {
  if (!outcome) {
    std::cerr << what << ": " << outcome.error().debug() << "\n";
    std::exit(1);
  }
  if constexpr (!std::is_void_v<T>) return std::move(*outcome);
}

// The flag, its one stage and its variants; then one version per kill-switch toggle, each with
// the flag's snapshot of that moment.
Uuid seed_flag(db::Pool& pool, long variants, long versions) {
  const auto team = Uuid::v4();
  const auto environment = Uuid::v4();
  const auto feature = Uuid::v4();
  checked(pool.exec("INSERT INTO users (id, username, first_name, last_name, email, is_admin) "
                    "VALUES ($1, 'bench-admin', 'B', 'A', 'bench-h@example.com', TRUE) "
                    "ON CONFLICT DO NOTHING",
                    std::string(kAdminId)),
          "admin");
  checked(pool.exec("INSERT INTO teams (id, name, description) VALUES ($1, $2, 'bench')", team,
                    "bench-history-" + team.to_string().substr(0, 8)),
          "team");
  checked(pool.exec("INSERT INTO environments (id, name, active, team_id) "
                    "VALUES ($1, 'production', TRUE, $2)",
                    environment, team),
          "environment");
  checked(pool.exec("INSERT INTO features (id, key, feature_type, team_id) "
                    "VALUES ($1, 'bench-large-flag', 'Contextual', $2)",
                    feature, team),
          "feature");
  checked(pool.exec("INSERT INTO features_pipeline_stages (id, feature_id, environment_id, "
                    "order_index, position) VALUES ($1, $2, $3, 0, 'production')",
                    Uuid::v4(), feature, environment),
          "stage");
  checked(pool.exec("INSERT INTO feature_variants (feature_id, control, value, value_type) "
                    "SELECT $1, 'variant-' || lpad(n::text, 6, '0'), "
                    "to_jsonb('value of variant ' || n), 'string' "
                    "FROM generate_series(1, $2) AS n",
                    feature, variants),
          "variants");

  for (long n = 0; n < versions; ++n) {
    auto tx = checked(pool.begin(), "begin");
    checked(tx.exec("UPDATE features SET kill_switch_enabled = NOT kill_switch_enabled, "
                    "kill_switch_activated_at = now() WHERE id = $1",
                    feature),
            "toggle");
    auto snapshot = checked(db::build_feature_config_snapshot(tx, feature), "snapshot");
    const json::Json summary = json::Json::array(
        {{{"path", "feature.killSwitchEnabled"},
          {"change_type", "changed"},
          {"before", !snapshot["feature"]["killSwitchEnabled"].get<bool>()},
          {"after", snapshot["feature"]["killSwitchEnabled"]}}});
    checked(db::record_feature_version(tx, feature, snapshot, summary, *Uuid::parse(kAdminId),
                                       std::string("bench-admin"), db::kVersionSourceKillSwitch),
            "version");
    checked(tx.commit(), "commit");
  }
  return feature;
}

// One request on a connection of its own; the bytes received (head and body), read to the end.
std::uint64_t fetch(std::uint16_t port, const std::string& target) {
  const int fd = bench::connect_to(port);
  if (fd < 0) return 0;
  const std::string request =
      "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  std::uint64_t received = 0;
  std::string head;
  char buffer[64 * 1024];
  while (true) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (head.size() < 16) head.append(buffer, static_cast<std::size_t>(std::min<long>(n, 16)));
    received += static_cast<std::uint64_t>(n);
  }
  ::close(fd);
  if (!head.starts_with("HTTP/1.1 200")) {
    std::cerr << "answer: " << head << "\n";
    std::exit(1);
  }
  return received;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: version_history_memory <database url> [variants] [versions] "
                 "[parallel]\n";
    return 2;
  }
  const long variants = argc > 2 ? std::stol(argv[2]) : 20000;
  const long versions = argc > 3 ? std::stol(argv[3]) : 200;
  const int parallel = argc > 4 ? std::max(1, std::atoi(argv[4])) : 1;
  auto pool = checked(db::Pool::connect(argv[1]), "connect");
  if (auto migrated = db::run_migrations(*pool); !migrated) {
    std::cerr << "migrations: " << migrated.error() << "\n";
    return 1;
  }
  const auto seeding = std::chrono::steady_clock::now();
  const Uuid feature = seed_flag(*pool, variants, versions);
  std::cout << fmt::format(
      "seeded {} variants, {} versions in {:.1f} s\n", variants, versions,
      std::chrono::duration<double>(std::chrono::steady_clock::now() - seeding).count());

  auto wiring = startup::wire_repositories(std::make_shared<const config::Config>(), pool);
  startup::wire_services(wiring);
  auto state = std::make_shared<app::AppState>();
  state->pool = pool;
  state->features = wiring.services->features;
  http::AppSettings settings;
  settings.layers.push_back(middleware::make_cors("http://localhost:3000").value());
  settings.layers.push_back([](http::RequestContext& ctx, const http::Next& next) {
    ctx.set_extension(logic::AuthenticatedUser{
        .user_id = *Uuid::parse(kAdminId), .username = "bench-admin", .is_admin = true});
    return next(ctx);
  });
  settings.routes.routes = rest::feature_version_routes();
  auto app = http::build_app(std::move(settings), state);
  if (!app) {
    std::cerr << "app: " << app.error() << "\n";
    return 1;
  }
  Runtime runtime({.io_threads = 2, .blocking_threads = 4});
  runtime.start();
  http::HttpServer server(runtime, *app);
  if (auto bound = server.bind("127.0.0.1:0"); !bound) {
    std::cerr << "bind: " << bound.error() << "\n";
    return 1;
  }
  server.start();
  const std::string target =
      "/api/v1/features/" + feature.to_string() + "/versions?limit=" + std::to_string(versions);

  // A first request warms the pool's connections and the allocator's arenas at a small size.
  fetch(server.port(), "/api/v1/features/" + feature.to_string() + "/versions?limit=1");

  for (const int clients : {1, parallel}) {
    const long rss_before = resident_kib();
    std::atomic<bool> done{false};
    std::atomic<long> rss_peak{rss_before};
    std::thread sampler([&] {
      while (!done) {
        const long rss = resident_kib();
        if (rss > rss_peak) rss_peak = rss;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
    const auto started = std::chrono::steady_clock::now();
    std::vector<std::thread> readers;
    std::vector<std::uint64_t> received(static_cast<std::size_t>(clients));
    for (int i = 0; i < clients; ++i) {
      readers.emplace_back([&, i] { received[i] = fetch(server.port(), target); });
    }
    for (auto& reader : readers) reader.join();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    done = true;
    sampler.join();
    const double answer_mb = static_cast<double>(received[0]) / 1e6;
    const double peak_mb = static_cast<double>(rss_peak - rss_before) * 1024 / 1e6;
    std::cout << fmt::format(
        "{} request(s) at once: answer {:.1f} MB each, {:.2f} s, resident before {:.0f} MB, "
        "peak +{:.1f} MB ({:.2f} x one answer)\n",
        clients, answer_mb, seconds, static_cast<double>(rss_before) * 1024 / 1e6, peak_mb,
        peak_mb / answer_mb);
    if (clients == parallel) break;
  }
  server.stop(http::StopMode::Immediate);
  return 0;
}
