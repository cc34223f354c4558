// Holds StreamUpdates calls open on servers of one cluster and times how long each of a series of
// changes, made through one of them, takes to reach every stream. Driven by
// bench/delivery/cluster_fanout.sh, which runs one per server: a single process reading the streams
// of every server is the first thing to fall behind.
//
//   cluster_stream_clients CLIENT_ID CLIENT_SECRET STREAMS CONNECTIONS FLAG_KEY CHANGES RAW_FILE
//                          TARGET...
//
// Opens STREAMS subscriptions on each TARGET, spread over CONNECTIONS connections of its own, in
// waves, each waiting for its snapshot; prints "ready" once every stream has its snapshot. Then
// reads CHANGES lines from stdin, "<k> <sent_ns> <answered_ns>" for k = 1..CHANGES (Unix
// nanoseconds just before change k's request was sent and just after its answer came). Change k
// leaves FLAG_KEY with one criterion of priority k, so every UPSERT a stream receives names the
// change it carries. Once every stream has every change (or 60 s passed after the last line) and
// one more second went by for late repeats, it prints per server the latency from each change's
// answer to its receipt on each stream, and writes every such latency (ms, one a line) to
// RAW_FILE for figures over the streams of several processes.
//
// The figures count only when every stream received every change exactly once and in order:
// otherwise it says what went wrong and exits with 1.
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/stream_clients.hpp"
#include "proto/cindral.grpc.pb.h"

namespace cluster_stream_clients {

using quorvel::bench::open_streams_in_waves;
using quorvel::bench::percentile;
using quorvel::bench::unix_ns;

constexpr int kUpsert = 0;
constexpr int kLagged = 4;
constexpr int kSnapshotComplete = 5;

std::atomic<int> g_ready{0};
std::atomic<int> g_failed{0};
std::atomic<long> g_received{0};
// Set once the figures are being read: a stream that ends after that is the process ending.
std::atomic<bool> g_closing{false};

// What went wrong on one stream; any of these voids the figures.
struct Faults {
  std::atomic<int> twice{0};         // a change received again
  std::atomic<int> out_of_order{0};  // a change received after a later one
  std::atomic<int> unexpected{0};    // an update of the flag that no change of ours made
};

// The priority of the flag's first criterion, or -1 when it has none.
int first_priority(const cindral::FeatureFull& feature) {
  for (const auto& stage : feature.stages()) {
    if (stage.criterias_size() > 0) return stage.criterias(0).priority();
  }
  return -1;
}

class BenchStream final
    : public grpc::ClientBidiReactor<cindral::StreamRequest, cindral::FeatureUpdate> {
 public:
  BenchStream(cindral::FeatureEvaluation::Stub& stub, const cindral::StreamRequest& subscribe,
              const std::string& flag_key, int changes)
      : subscribe_(subscribe), flag_key_(flag_key), received_at_(changes + 1) {
    for (auto& at : received_at_) at.store(0, std::memory_order_relaxed);
    stub.async()->StreamUpdates(&context_, this);
    StartWrite(&subscribe_);
    StartRead(&update_);
    StartCall();
  }

  void OnWriteDone(bool) override {}

  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (update_.action() == kSnapshotComplete) {
      g_ready.fetch_add(1);
    } else if (update_.action() == kLagged) {
      lagged_ = true;
    } else if (update_.action() == kUpsert && update_.feature().key() == flag_key_) {
      record(first_priority(update_.feature()));
    }
    StartRead(&update_);
  }

  void OnDone(const grpc::Status& status) override {
    if (g_closing.load()) return;
    g_failed.fetch_add(1);
    std::fprintf(stderr, "stream ended%s: %d %s\n", lagged_ ? " (lagged)" : "", status.error_code(),
                 status.error_message().c_str());
  }

  // When change k reached this stream (Unix ns), 0 when it did not.
  std::int64_t received_at(int k) const {
    return received_at_[static_cast<std::size_t>(k)].load(std::memory_order_acquire);
  }
  const Faults& faults() const { return faults_; }

 private:
  void record(int change) {
    if (change < 1 || change >= static_cast<int>(received_at_.size())) {
      faults_.unexpected.fetch_add(1);
      return;
    }
    auto& at = received_at_[static_cast<std::size_t>(change)];
    if (at.load(std::memory_order_relaxed) != 0) {
      faults_.twice.fetch_add(1);
      return;
    }
    if (change < latest_) faults_.out_of_order.fetch_add(1);
    latest_ = std::max(latest_, change);
    at.store(unix_ns(), std::memory_order_release);
    g_received.fetch_add(1);
  }

  grpc::ClientContext context_;
  cindral::StreamRequest subscribe_;
  cindral::FeatureUpdate update_;
  std::string flag_key_;
  std::vector<std::atomic<std::int64_t>> received_at_;
  int latest_ = 0;  // only touched by this stream's reads, which never overlap
  bool lagged_ = false;
  Faults faults_;
};

void print_latencies(const std::string& who, std::vector<double> latencies) {
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  std::printf("%s: p50 %.2f ms  p99 %.2f ms  max %.2f ms\n", who.c_str(),
              percentile(latencies, 0.5), percentile(latencies, 0.99), latencies.back());
}

struct Change {
  std::int64_t sent_ns = 0;
  std::int64_t answered_ns = 0;
};

}  // namespace cluster_stream_clients

int main(int argc, char** argv) {
  using namespace cluster_stream_clients;
  if (argc < 9) {
    std::fprintf(stderr,
                 "usage: %s CLIENT_ID CLIENT_SECRET STREAMS CONNECTIONS FLAG_KEY CHANGES "
                 "RAW_FILE TARGET...\n",
                 argv[0]);
    return 2;
  }
  const int streams = std::atoi(argv[3]);
  const int connections = std::max(1, std::atoi(argv[4]));
  const std::string flag_key = argv[5];
  const int changes = std::atoi(argv[6]);
  const std::string raw_file = argv[7];
  const std::vector<std::string> targets(argv + 8, argv + argc);
  if (streams < 1 || changes < 1) {
    std::fprintf(stderr, "STREAMS and CHANGES must be positive\n");
    return 2;
  }
  const int total = streams * static_cast<int>(targets.size());

  cindral::StreamRequest subscribe;
  subscribe.mutable_subscribe()->set_client_id(argv[1]);
  subscribe.mutable_subscribe()->set_client_secret(argv[2]);

  std::vector<std::unique_ptr<cindral::FeatureEvaluation::Stub>> stubs;
  for (std::size_t t = 0; t < targets.size(); ++t) {
    for (int i = 0; i < connections; ++i) {
      grpc::ChannelArguments arguments;
      // A distinct argument per channel: each gets a connection of its own.
      arguments.SetInt("quorvel.bench.connection", i);
      stubs.push_back(cindral::FeatureEvaluation::NewStub(
          grpc::CreateCustomChannel(targets[t], grpc::InsecureChannelCredentials(), arguments)));
    }
  }

  // open[t * streams + i]: stream i of target t.
  std::vector<std::unique_ptr<BenchStream>> open;
  open.reserve(static_cast<std::size_t>(total));
  open_streams_in_waves(total, g_ready, g_failed, [&](int n) {
    const std::size_t target = static_cast<std::size_t>(n / streams);
    const std::size_t channel =
        target * static_cast<std::size_t>(connections) + static_cast<std::size_t>(n % connections);
    open.push_back(std::make_unique<BenchStream>(*stubs[channel], subscribe, flag_key, changes));
  });
  std::printf("ready %d\n", total);
  std::fflush(stdout);

  std::vector<Change> timed(static_cast<std::size_t>(changes) + 1);
  for (int expected = 1; expected <= changes; ++expected) {
    int k = 0;
    Change change;
    if (!(std::cin >> k >> change.sent_ns >> change.answered_ns) || k != expected) {
      std::fprintf(stderr, "expected the times of change %d on stdin\n", expected);
      std::_Exit(1);
    }
    timed[static_cast<std::size_t>(k)] = change;
  }
  const long wanted = static_cast<long>(total) * changes;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (g_received.load() < wanted && g_failed.load() == 0 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Repeats of a change come late, if at all: give them a moment to show.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  g_closing.store(true);
  const int failed = g_failed.load();

  std::vector<double> answers;
  for (int k = 1; k <= changes; ++k) {
    const auto& change = timed[static_cast<std::size_t>(k)];
    answers.push_back(static_cast<double>(change.answered_ns - change.sent_ns) / 1e6);
  }

  bool sound = failed == 0;
  std::vector<std::pair<std::string, std::vector<double>>> figures;
  std::ofstream raw(raw_file);
  for (std::size_t t = 0; t < targets.size(); ++t) {
    std::vector<double> latencies;
    long missing = 0;
    int twice = 0;
    int out_of_order = 0;
    int unexpected = 0;
    for (int i = 0; i < streams; ++i) {
      const auto& stream =
          *open[t * static_cast<std::size_t>(streams) + static_cast<std::size_t>(i)];
      for (int k = 1; k <= changes; ++k) {
        const std::int64_t at = stream.received_at(k);
        if (at == 0) {
          ++missing;
          continue;
        }
        latencies.push_back(
            static_cast<double>(at - timed[static_cast<std::size_t>(k)].answered_ns) / 1e6);
      }
      twice += stream.faults().twice.load();
      out_of_order += stream.faults().out_of_order.load();
      unexpected += stream.faults().unexpected.load();
    }
    const std::string& server = targets[t];
    std::printf(
        "%s: %d streams, %zu of %ld receipts, %ld missing, %d repeated, %d out of order, "
        "%d of no change of ours\n",
        server.c_str(), streams, latencies.size(), static_cast<long>(streams) * changes, missing,
        twice, out_of_order, unexpected);
    sound = sound && missing == 0 && twice == 0 && out_of_order == 0 && unexpected == 0;
    for (const double latency : latencies) raw << latency << '\n';
    figures.emplace_back(server, std::move(latencies));
  }
  if (failed > 0) std::printf("%d streams ended before the end\n", failed);
  if (sound) {
    print_latencies("change requests answered after", std::move(answers));
    for (auto& [who, latencies] : figures) {
      print_latencies(who + " latency from commit answered", std::move(latencies));
    }
  } else {
    std::printf("not every stream received every change once and in order: no figure\n");
  }
  raw.close();
  std::fflush(stdout);
  // The calls are not wound down one by one: the process ends and the servers see them cancel.
  std::_Exit(sound ? 0 : 1);
}
