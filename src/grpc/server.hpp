// The gRPC server of the process: the FeatureEvaluation service that SDKs, edge nodes and
// relays call, on the configured address, with TLS when the configuration names a certificate
// and key.
//
// It is built once at start-up. A failure to serve (an address that cannot be bound, TLS
// material the library refuses) is logged as one error and leaves the process running without
// a gRPC listener: the REST API does not depend on it. Calls are served on the gRPC library's
// threads; what blocks (database reads) runs on the blocking pool, which finishes the call.
//
// The server owns the evaluation writer and the ingest queue in front of it. A graceful stop
// lets the calls in progress finish and writes the jobs still queued, within its time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string_view>

#include "config/config.hpp"
#include "config/ip_network.hpp"
#include "grpc/ingest_queue.hpp"
#include "grpc/message_codec.hpp"
#include "grpc/stream_registry.hpp"
#include "logic/delivery/channels.hpp"

namespace quorvel {
class BlockingPool;
}
namespace quorvel::db {
class Pool;
}
namespace quorvel::logic {
class FeatureEvaluationLogic;
class EvaluationSnapshots;
class SdkClientCache;
class MetricEventQuota;
}  // namespace quorvel::logic

namespace quorvel::rpc {

inline constexpr std::string_view kServerTarget = "cindral_backend";

struct GrpcServerInputs {
  // Absent: cleartext HTTP/2.
  std::optional<config::GrpcTls> tls;
  config::SocketAddress listen_address;
  std::shared_ptr<db::Pool> pool;
  // The flags Evaluate answers from; null: each call reads the database.
  std::shared_ptr<logic::EvaluationSnapshots> evaluation_snapshots;
  logic::FeatureUpdates::Sender updates;
  logic::ClientRevocations::Sender revocations;
  // Orders to end update streams that may hold flags changed while this process could not hear
  // of them (cluster links that were down); absent: no stream is ever ended so.
  std::optional<logic::StreamResyncs::Sender> resyncs;
  // The SDK clients callers name; null: a cache of the server's own that never goes live, so
  // every call reads the database.
  std::shared_ptr<const logic::SdkClientCache> clients;
  // Two services of their own: one for the calls, one for the evaluation writer.
  std::unique_ptr<logic::FeatureEvaluationLogic> call_evaluations;
  std::unique_ptr<logic::FeatureEvaluationLogic> writer_evaluations;
  // The timed work of update streams; shorter periods only in tests.
  StreamTimings stream_timings;
  // What the evaluation jobs waiting for the writer may hold in memory; other bounds only in
  // tests and benchmarks.
  std::size_t ingest_queue_max_bytes = kIngestQueueMaxBytes;
  // The metric events each SDK client may report, shared with the REST endpoints; null: no
  // quota (tests).
  std::shared_ptr<logic::MetricEventQuota> metric_quota;
};

class GrpcServer {
 public:
  // Stops at once when not stopped before.
  ~GrpcServer();
  GrpcServer(const GrpcServer&) = delete;
  GrpcServer& operator=(const GrpcServer&) = delete;

  // The port the listener is bound to (the chosen one when the address asked for port 0).
  int port() const;

  // Takes no new calls, lets those in progress finish and writes the evaluation jobs queued
  // meanwhile, all within `limit`: after it, the calls still running are cancelled and the jobs
  // still queued (none of them acknowledged) are dropped. Returns after `limit` by at most the
  // one job being written.
  void stop_gracefully(std::chrono::steady_clock::duration limit);
  // Cancels the calls in progress; queued evaluation jobs are dropped unwritten.
  void stop_now();

  struct Impl;

 private:
  friend std::unique_ptr<GrpcServer> serve_grpc(BlockingPool&, GrpcServerInputs);
  explicit GrpcServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Builds the service, starts the evaluation writer and serves on the listen address. On
// failure logs "gRPC server error: transport error: " with the cause, and answers null; the
// writer has then ended. Warns when it serves cleartext on an address other than loopback: every
// SDK's API key would cross the network readable.
std::unique_ptr<GrpcServer> serve_grpc(BlockingPool& blocking, GrpcServerInputs inputs);

// Loopback addresses (127.0.0.0/8, ::1, and IPv4 loopback mapped into IPv6).
bool is_loopback(const config::IpAddress& address);

}  // namespace quorvel::rpc
