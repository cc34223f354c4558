// Memory of a server process under PushEvaluationEvents floods: CALLERS callers at once, each
// sending requests of about 3.4 MB (events with contexts and JSON values) one after another for
// SECONDS, against a gRPC server in a child process over a throwaway database. Prints the
// child's resident memory before, at its peak during the flood, when the flood ends, and once
// the writer has stored everything (and 10 s later: what the allocator kept); then stops the
// child with SIGTERM (a graceful stop) and prints how long that took and how many acknowledged
// events are missing from the store (always 0).
//
//   bounded    the ingest queue bounded by its bytes (as served), the stop within 30 s
//   unbounded  the queue bounded by its 2,048 jobs alone and a stop that writes everything
//              queued, as before the byte bound
//
// With `stop=loaded` the SIGTERM comes right after the flood, while the queue is full, instead
// of after the drain.
//
// Usage: grpc_ingest_memory <database url> <bounded|unbounded> [callers=64] [seconds=20]
//          [stop=drained|loaded]
//   The database is migrated and written to: use a throwaway one.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "database/delivery/client.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/migrations.hpp"
#include "database/pool.hpp"
#include "grpc/server.hpp"
#include "logic/delivery/channels.hpp"
#include "logic/delivery/feature_evaluation.hpp"
#include "proto/cindral.grpc.pb.h"
#include "startup/resources.hpp"

#include "lib/process_memory.hpp"

namespace {

using namespace quorvel;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kEventsPerRequest = 7'000;

long resident_mib(pid_t pid) {
  const long kib = bench::resident_kib(pid);
  return kib < 0 ? -1 : kib / 1024;
}

[[noreturn]] void fail(const std::string& what) {
  std::cerr << what << "\n";
  std::_Exit(1);
}

std::shared_ptr<db::Pool> connect(const std::string& url) {
  auto pool = db::Pool::connect(url);
  if (!pool) fail("connect: " + pool.error().debug());
  return std::move(*pool);
}

std::unique_ptr<logic::FeatureEvaluationLogic> evaluation_logic(std::shared_ptr<db::Pool> pool) {
  return std::make_unique<logic::FeatureEvaluationLogic>(
      std::make_unique<db::FeatureEvaluationRepository>(std::move(pool)), std::nullopt);
}

struct Served {
  int port = 0;
  char client_id[64] = {};
  char api_key[128] = {};
  char environment_id[64] = {};
};

// The child: migrates, makes a team, environment and client, serves, and on SIGTERM stops as
// the server does.
[[noreturn]] void serve_child(const std::string& url, bool bounded, int report_fd) {
  sigset_t term;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &term, nullptr);  // inherited by every thread started below
  startup::tune_allocator();                       // as the server sets it up

  auto pool = connect(url);
  if (auto migrated = db::run_migrations(*pool); !migrated) fail("migrate: " + migrated.error());
  const Uuid team = Uuid::v4();
  const Uuid environment = Uuid::v4();
  if (!pool->exec("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team,
                  "bench-" + team.to_string())) {
    fail("team");
  }
  if (!pool->exec("INSERT INTO environments (id, name, active, team_id) "
                  "VALUES ($1, 'production', TRUE, $2)",
                  environment, team)) {
    fail("environment");
  }
  auto client = db::ClientRepository(pool).create_client(
      team, db::NewSdkClient{.name = "bench",
                             .description = std::nullopt,
                             .web_origins = std::nullopt,
                             .environment_id = environment,
                             .enabled = true,
                             .client_type = db::ClientType::Backend});
  if (!client) fail("client");

  BlockingPool blocking;
  auto server = rpc::serve_grpc(
      blocking,
      rpc::GrpcServerInputs{
          .tls = std::nullopt,
          .listen_address = config::parse_socket_address("127.0.0.1:0").value(),
          .pool = pool,
          .updates = logic::FeatureUpdates(logic::kFeatureUpdatesCapacity).sender(),
          .revocations = logic::ClientRevocations(logic::kClientRevocationsCapacity).sender(),
          .call_evaluations = evaluation_logic(pool),
          .writer_evaluations = evaluation_logic(pool),
          .ingest_queue_max_bytes =
              bounded ? rpc::kIngestQueueMaxBytes : std::numeric_limits<std::size_t>::max(),
      });
  if (!server) fail("serve");

  Served served;
  served.port = server->port();
  client->client.id.to_string().copy(served.client_id, sizeof served.client_id - 1);
  client->api_key.copy(served.api_key, sizeof served.api_key - 1);
  environment.to_string().copy(served.environment_id, sizeof served.environment_id - 1);
  if (::write(report_fd, &served, sizeof served) != sizeof served) fail("report");

  int signal = 0;
  sigwait(&term, &signal);
  server->stop_gracefully(bounded ? std::chrono::steady_clock::duration(30s)
                                  : std::chrono::steady_clock::duration(24h));
  std::_Exit(0);
}

cindral::PushEvaluationEventsRequest request_of(const Served& served, const std::string& key) {
  cindral::PushEvaluationEventsRequest request;
  for (int i = 0; i < kEventsPerRequest; ++i) {
    auto* event = request.add_events();
    event->set_feature_key(key);
    event->set_environment_id(served.environment_id);
    event->set_client_id(served.client_id);
    event->set_client_secret(served.api_key);
    event->set_evaluation_result(true);
    event->set_user_context("user-" + std::to_string(i) + "@customers.example.com");
    event->set_evaluated_at_unix_ms(1'700'000'000'000 + i);
    event->set_variant("treatment-b");
    event->set_variant_value(
        R"({"colour":"blue","layout":{"columns":3,"dense":true},"weights":[1,2,3,4]})");
    for (const auto& [name, value] : {std::pair{"country", "Norway"},
                                      {"plan", "enterprise"},
                                      {"device", "android"},
                                      {"app_version", "5.12.3"}}) {
      auto* entry = event->add_evaluation_context();
      entry->set_key(name);
      entry->set_value(value);
    }
  }
  return request;
}

long stored_rows(db::Pool& pool) {
  auto rows = pool.exec("SELECT COUNT(*) FROM feature_evaluations");
  return rows ? (*rows)[0][0].as<long>() : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: grpc_ingest_memory <database url> <bounded|unbounded> [callers] "
                 "[seconds] [stop=drained|loaded]\n";
    return 2;
  }
  const std::string url = argv[1];
  const bool bounded = std::string(argv[2]) == "bounded";
  const int callers = argc > 3 ? std::max(1, std::atoi(argv[3])) : 64;
  const int seconds = argc > 4 ? std::max(1, std::atoi(argv[4])) : 20;
  const bool stop_loaded = argc > 5 && std::string(argv[5]) == "loaded";

  int report[2];
  if (::pipe(report) != 0) fail("pipe");
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(report[0]);
    serve_child(url, bounded, report[1]);
  }
  ::close(report[1]);
  Served served;
  if (::read(report[0], &served, sizeof served) != sizeof served) fail("the server did not start");

  auto pool = connect(url);
  auto stub = cindral::FeatureEvaluation::NewStub(grpc::CreateChannel(
      "127.0.0.1:" + std::to_string(served.port), grpc::InsecureChannelCredentials()));
  std::cout << (bounded ? "bounded" : "unbounded") << ": " << callers << " callers, "
            << request_of(served, "probe").ByteSizeLong() / 1000 << " kB per request, " << seconds
            << " s\n";
  std::cout << "resident before: " << resident_mib(child) << " MiB\n";

  std::atomic<bool> flooding = true;
  std::atomic<long> acknowledged_events = 0;
  std::atomic<long> refused = 0;
  std::vector<std::thread> threads;
  for (int caller = 0; caller < callers; ++caller) {
    threads.emplace_back([&, caller] {
      for (int round = 0; flooding; ++round) {
        auto request =
            request_of(served, "flag-" + std::to_string(caller) + "-" + std::to_string(round));
        cindral::PushEvaluationEventsReply reply;
        grpc::ClientContext context;
        context.set_deadline(std::chrono::system_clock::now() + 60s);
        if (stub->PushEvaluationEvents(&context, request, &reply).ok()) {
          acknowledged_events += kEventsPerRequest;
        } else {
          ++refused;
        }
      }
    });
  }
  long peak = 0;
  const auto flood_end = Steady::now() + std::chrono::seconds(seconds);
  while (Steady::now() < flood_end) {
    peak = std::max(peak, resident_mib(child));
    std::this_thread::sleep_for(100ms);
  }
  flooding = false;
  std::cout << "resident peak during the flood: " << peak << " MiB\n";
  std::cout << "resident at the end of the flood: " << resident_mib(child) << " MiB\n";

  const auto stop_child = [&] {
    const auto started = Steady::now();
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::cout << "graceful stop took "
              << std::chrono::duration<double>(Steady::now() - started).count() << " s\n";
  };
  if (stop_loaded) {
    stop_child();
    for (auto& thread : threads) thread.join();
  } else {
    for (auto& thread : threads) thread.join();
    // Drained once the stored count stands still for 3 s.
    const auto drain_started = Steady::now();
    long last = -1;
    auto still_since = Steady::now();
    while (Steady::now() - still_since < 3s) {
      const long now_stored = stored_rows(*pool);
      if (now_stored != last) {
        last = now_stored;
        still_since = Steady::now();
      }
      peak = std::max(peak, resident_mib(child));
      std::this_thread::sleep_for(200ms);
    }
    std::cout << "drained after "
              << std::chrono::duration<double>(still_since - drain_started).count()
              << " s; resident peak in all: " << peak << " MiB\n";
    std::cout << "resident after the drain: " << resident_mib(child) << " MiB\n";
    std::this_thread::sleep_for(10s);
    std::cout << "resident 10 s later: " << resident_mib(child) << " MiB\n";
    stop_child();
  }
  const long stored = stored_rows(*pool);
  std::cout << "acknowledged events: " << acknowledged_events << ", stored: " << stored
            << ", refused calls: " << refused
            << ", acknowledged but missing: " << std::max(0L, acknowledged_events - stored) << "\n";
  return 0;
}
