// Holds many StreamUpdates calls open against one server and times how long one change takes to
// reach all of them. Driven by bench/delivery/grpc_delivery.sh.
//
//   grpc_stream_clients TARGET CLIENT_ID CLIENT_SECRET STREAMS CONNECTIONS FLAG_KEY [--save FILE]
//
// Opens STREAMS subscriptions spread over CONNECTIONS connections, in waves, each waiting for its
// snapshot; prints "ready" once every stream has its snapshot, then reads one line from stdin:
// "<sent_ns> <answered_ns>" (Unix nanoseconds just before the change request was sent and just
// after its answer came). Every stream records when the first UPSERT of FLAG_KEY reached it;
// once all have (or 60 s passed) it prints the receipt latencies and exits. --save writes the
// update as one stream received it to FILE (what bench/grpc/bare_grpc_fan_out sends).
#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>
#include <grpcpp/support/channel_arguments.h>

#include <unistd.h>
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
#include <vector>

#include "lib/stream_clients.hpp"
#include "proto/cindral.grpc.pb.h"

namespace {

using quorvel::bench::open_streams_in_waves;
using quorvel::bench::percentile;
using quorvel::bench::unix_ns;
using quorvel::bench::wait_for_streams;

std::atomic<int> g_ready{0};
std::atomic<int> g_received{0};
std::atomic<int> g_failed{0};
std::atomic<bool> g_saved{false};
std::string g_saved_update;

class BenchStream final
    : public grpc::ClientBidiReactor<cindral::StreamRequest, cindral::FeatureUpdate> {
 public:
  BenchStream(cindral::FeatureEvaluation::Stub& stub, const cindral::StreamRequest& subscribe,
              std::string flag_key)
      : subscribe_(subscribe), flag_key_(std::move(flag_key)) {
    stub.async()->StreamUpdates(&context_, this);
    StartWrite(&subscribe_);
    StartRead(&update_);
    StartCall();
  }

  void OnWriteDone(bool) override {}

  void OnReadDone(bool ok) override {
    if (!ok) return;
    if (update_.action() == 5) {
      g_ready.fetch_add(1);
    } else if (update_.action() == 0 && received_at_ == 0 && update_.feature().key() == flag_key_) {
      received_at_ = unix_ns();
      if (!g_saved.exchange(true)) g_saved_update = update_.SerializeAsString();
      g_received.fetch_add(1);
    }
    StartRead(&update_);
  }

  void OnDone(const grpc::Status& status) override {
    if (!status.ok() && received_at_ == 0) {
      g_failed.fetch_add(1);
      std::fprintf(stderr, "stream ended: %d %s\n", status.error_code(),
                   status.error_message().c_str());
    }
  }

  std::int64_t received_at() const { return received_at_; }

 private:
  grpc::ClientContext context_;
  cindral::StreamRequest subscribe_;
  cindral::FeatureUpdate update_;
  std::string flag_key_;
  std::atomic<std::int64_t> received_at_{0};
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 7 && !(argc == 9 && std::string(argv[7]) == "--save")) {
    std::fprintf(stderr,
                 "usage: %s TARGET CLIENT_ID CLIENT_SECRET STREAMS CONNECTIONS FLAG_KEY "
                 "[--save FILE]\n",
                 argv[0]);
    return 2;
  }
  const std::string target = argv[1];
  const int streams = std::atoi(argv[4]);
  const int connections = std::max(1, std::atoi(argv[5]));
  const std::string flag_key = argv[6];

  cindral::StreamRequest subscribe;
  subscribe.mutable_subscribe()->set_client_id(argv[2]);
  subscribe.mutable_subscribe()->set_client_secret(argv[3]);

  std::vector<std::unique_ptr<cindral::FeatureEvaluation::Stub>> stubs;
  for (int i = 0; i < connections; ++i) {
    grpc::ChannelArguments arguments;
    // A distinct argument per channel: each gets a connection of its own.
    arguments.SetInt("quorvel.bench.connection", i);
    stubs.push_back(cindral::FeatureEvaluation::NewStub(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments)));
  }

  std::vector<std::unique_ptr<BenchStream>> open;
  open.reserve(static_cast<std::size_t>(streams));
  open_streams_in_waves(streams, g_ready, g_failed, [&](int i) {
    open.push_back(std::make_unique<BenchStream>(*stubs[static_cast<std::size_t>(i % connections)],
                                                 subscribe, flag_key));
  });
  std::printf("ready %d\n", streams);
  std::fflush(stdout);

  std::int64_t sent_ns = 0;
  std::int64_t answered_ns = 0;
  if (!(std::cin >> sent_ns >> answered_ns)) std::_Exit(1);
  const bool all = wait_for_streams(g_received, g_failed, streams, std::chrono::seconds(60));

  std::vector<double> from_sent;
  std::vector<double> from_answer;
  for (const auto& stream : open) {
    if (const std::int64_t at = stream->received_at(); at != 0) {
      from_sent.push_back(static_cast<double>(at - sent_ns) / 1e6);
      from_answer.push_back(static_cast<double>(at - answered_ns) / 1e6);
    }
  }
  std::sort(from_sent.begin(), from_sent.end());
  std::sort(from_answer.begin(), from_answer.end());
  if (argc == 9 && g_saved.load()) {
    std::ofstream(argv[8], std::ios::binary) << g_saved_update;
  }
  std::printf("received %zu of %d%s\n", from_sent.size(), streams, all ? "" : " (timed out)");
  if (!from_sent.empty()) {
    std::printf("change request answered after %.2f ms\n",
                static_cast<double>(answered_ns - sent_ns) / 1e6);
    std::printf("latency from request sent:   p50 %.2f ms  p99 %.2f ms  max %.2f ms\n",
                percentile(from_sent, 0.5), percentile(from_sent, 0.99), from_sent.back());
    std::printf("latency from commit answered: p50 %.2f ms  p99 %.2f ms  max %.2f ms\n",
                percentile(from_answer, 0.5), percentile(from_answer, 0.99), from_answer.back());
  }
  std::fflush(stdout);
  // The calls are not wound down one by one: the process ends and the server sees them cancel.
  std::_Exit(all ? 0 : 1);
}
