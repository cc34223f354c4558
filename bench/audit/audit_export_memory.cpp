// Peak memory of one audit export of 100,000 events streamed through the HTTP frame: the real
// route, handler, reader and server writer, with a layer in front that admits a fixed system
// administrator (sign-in is not what is measured). A client reads the file and throws it away
// while a sampler follows the process's resident memory. A file assembled whole would raise
// the peak by at least its own size; a streamed one by a few batches.
//
// Usage: audit_export_memory <database url> [events=100000]
//   The database is migrated and written to (one user, the events); use a throwaway one.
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

#include "app/app_state.hpp"
#include "core/runtime.hpp"
#include "database/migrations.hpp"
#include "database/pool.hpp"
#include "http/app.hpp"
#include "http/server.hpp"
#include "logic/access/authenticated_user.hpp"
#include "middleware/cors.hpp"
#include "rest/audit/audit.hpp"

#include "lib/loopback_http.hpp"
#include "lib/process_memory.hpp"

namespace {

using namespace quorvel;

constexpr std::string_view kAdminId = "b0000000-0000-4000-8000-0000000000ad";

// Resident and peak resident memory of this process, in KiB.
std::pair<long, long> memory_kib() {
  const auto memory = quorvel::bench::process_memory();
  return {memory.resident_kib, memory.peak_kib};
}

void check(const Result<pqxx::result>& outcome, std::string_view what) {
  if (!outcome) {
    std::cerr << what << ": " << outcome.error().debug() << "\n";
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: audit_export_memory <database url> [events]\n";
    return 2;
  }
  const long events = argc > 2 ? std::stol(argv[2]) : 100000;
  auto pool = db::Pool::connect(argv[1]);
  if (!pool) {
    std::cerr << "connect: " << pool.error().debug() << "\n";
    return 1;
  }
  if (auto migrated = db::run_migrations(**pool); !migrated) {
    std::cerr << "migrations: " << migrated.error() << "\n";
    return 1;
  }
  check((*pool)->exec("DELETE FROM activity_log WHERE entity_type = 'bench'"), "clean");
  check((*pool)->exec(
            "INSERT INTO users (id, username, first_name, last_name, email, is_admin) VALUES "
            "($1, 'bench-admin', 'B', 'A', 'bench@example.com', TRUE) ON CONFLICT DO NOTHING",
            std::string(kAdminId)),
        "admin");
  check((*pool)->exec(
            "INSERT INTO activity_log (activity_type, entity_type, entity_id, actor_id, "
            "actor_name, description, metadata, created_at) SELECT 'feature_updated', 'bench', "
            "'flag-' || n, $2::uuid, 'bench-admin', 'Updated feature ''flag-' || n || ''', with "
            "\"quotes\", and a longer sentence so that each line is a few hundred bytes', "
            "jsonb_build_object('feature_key', 'flag-' || n, 'n', n, 'note', repeat('y', 80)), "
            "'2024-01-15T00:00:00Z'::timestamptz + n * interval '1 millisecond' "
            "FROM generate_series(1, $1) AS n",
            events, std::string(kAdminId)),
        "events");

  auto state = std::make_shared<app::AppState>();
  state->pool = *pool;
  http::AppSettings settings;
  settings.layers.push_back(middleware::make_cors("http://localhost:3000").value());
  settings.layers.push_back([](http::RequestContext& ctx, const http::Next& next) {
    ctx.set_extension(logic::AuthenticatedUser{
        .user_id = *Uuid::parse(kAdminId), .username = "bench-admin", .is_admin = true});
    return next(ctx);
  });
  settings.routes.routes = rest::audit_routes();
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

  const auto [rss_before, peak_before] = memory_kib();
  std::atomic<bool> done{false};
  std::atomic<long> rss_peak{rss_before};
  std::thread sampler([&] {
    while (!done) {
      const long rss = memory_kib().first;
      if (rss > rss_peak) rss_peak = rss;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  const int fd = bench::connect_to(server.port());
  if (fd < 0) return 1;
  const std::string request =
      "GET /api/v1/audit/export?format=ndjson&entityType=bench&from=2024-01-01T00:00:00Z"
      "&to=2025-01-01T00:00:00Z HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t received = 0;
  std::string head;
  char buffer[64 * 1024];
  while (true) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    if (head.size() < 64) head.append(buffer, static_cast<std::size_t>(std::min<long>(n, 64)));
    received += static_cast<std::uint64_t>(n);
  }
  const auto seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ::close(fd);
  done = true;
  sampler.join();
  const long peak_after = memory_kib().second;
  server.stop(http::StopMode::Immediate);

  std::cout << fmt::format(
      "status line: {}\n"
      "events: {}\n"
      "bytes received (with chunk framing): {} ({:.1f} MiB)\n"
      "transfer time: {:.2f} s\n"
      "resident before: {} KiB\n"
      "resident peak while streaming (sampled every 5 ms): {} KiB (+{} KiB)\n"
      "process peak (VmHWM) before / after: {} / {} KiB\n",
      head.substr(0, head.find("\r\n")), events, received, received / 1048576.0, seconds,
      rss_before, rss_peak.load(), rss_peak.load() - rss_before, peak_before, peak_after);
  return 0;
}
