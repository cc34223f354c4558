// The load of bench/delivery/grpc_delivery.sh: Evaluate calls of one request, kept `concurrency` at
// a time over `channels` connections for a number of seconds, through grpc++'s callback API. The
// flag evaluated, checkout-express (bench/lib/evaluation_flags.sql), is on for the request's
// context: an answer that is not (a refusal, a missing flag, a stage in no environment all answer
// an empty reply that is just as quick) fails the run. Every answer is compared with the expected
// bytes; a failed or different answer is counted, and any fails the run.
//
// Usage: grpc_evaluate_load TARGET CLIENT_ID SECRET ENVIRONMENT_ID CONCURRENCY SECONDS CHANNELS
//          (--save ANSWER_FILE | --expect ANSWER_FILE)
// --save makes one call and writes its answer; --expect runs the load and prints, on one line,
// calls/s, the 99th percentile of the calls' latency in milliseconds and the processors the load
// itself kept busy (its CPU time over the run's length): a load near the processors it was given
// measures itself rather than the server.
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "delivery/grpc_evaluate_request.hpp"
#include "proto/cindral.pb.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Load {
  std::string request;
  std::string expected;
  Clock::time_point end;
  std::atomic<long> done{0};
  std::atomic<long> failed{0};
  std::atomic<int> running{0};
  std::mutex mutex;
  std::condition_variable finished;
};

// One call in flight at a time, the next started from the previous one's completion.
class Slot {
 public:
  Slot(grpc::GenericStub& stub, Load& load) : stub_(stub), load_(load) {}

  // Microseconds from each call's start to its completion.
  const std::vector<long>& latencies() const { return latencies_; }

  void start() {
    started_ = Clock::now();
    context_ = std::make_unique<grpc::ClientContext>();
    grpc::Slice slice(load_.request);
    request_ = grpc::ByteBuffer(&slice, 1);
    stub_.UnaryCall(context_.get(), kEvaluateMethod, grpc::StubOptions(), &request_, &reply_,
                    [this](grpc::Status status) {
                      if (!status.ok() || buffer_bytes(reply_) != load_.expected) {
                        if (load_.failed.fetch_add(1) == 0) {
                          std::cerr << "unexpected answer: " << status.error_code() << " "
                                    << status.error_message() << "\n";
                        }
                      } else {
                        load_.done.fetch_add(1, std::memory_order_relaxed);
                        latencies_.push_back(static_cast<long>(
                            std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() -
                                                                                  started_)
                                .count()));
                      }
                      if (Clock::now() < load_.end) {
                        start();
                      } else if (load_.running.fetch_sub(1) == 1) {
                        std::lock_guard lock(load_.mutex);
                        load_.finished.notify_all();
                      }
                    });
  }

 private:
  grpc::GenericStub& stub_;
  Load& load_;
  std::unique_ptr<grpc::ClientContext> context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  Clock::time_point started_;
  std::vector<long> latencies_;  // one call at a time per slot: no lock
};

// User and system CPU time of the whole process so far, in seconds.
double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 10) {
    std::cerr << "usage: grpc_evaluate_load TARGET CLIENT_ID SECRET ENVIRONMENT_ID CONCURRENCY "
                 "SECONDS CHANNELS (--save|--expect) ANSWER_FILE\n";
    return 2;
  }
  const std::string target = argv[1];
  const int concurrency = std::stoi(argv[5]);
  const int seconds = std::stoi(argv[6]);
  const int channel_count = std::stoi(argv[7]);
  const std::string mode = argv[8];
  const std::string answer_file = argv[9];

  const cindral::EvaluateRequest request = bench_evaluate_request(argv[2], argv[3], argv[4]);

  std::vector<std::unique_ptr<grpc::GenericStub>> stubs;
  for (int i = 0; i < channel_count; ++i) {
    grpc::ChannelArguments arguments;
    // A connection of its own for every channel.
    arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    arguments.SetInt("bench.channel", i);
    stubs.push_back(std::make_unique<grpc::GenericStub>(
        grpc::CreateCustomChannel(target, grpc::InsecureChannelCredentials(), arguments)));
  }

  if (mode == "--save") {
    grpc::ClientContext context;
    grpc::ByteBuffer reply;
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    grpc::Status status;
    grpc::Slice slice(request.SerializeAsString());
    grpc::ByteBuffer buffer(&slice, 1);
    stubs[0]->UnaryCall(&context, kEvaluateMethod, grpc::StubOptions(), &buffer, &reply,
                        [&](grpc::Status outcome) {
                          std::lock_guard lock(mutex);
                          status = outcome;
                          finished = true;
                          done.notify_all();
                        });
    std::unique_lock lock(mutex);
    done.wait(lock, [&] { return finished; });
    if (!status.ok()) {
      std::cerr << "Evaluate failed: " << status.error_code() << " " << status.error_message() << "\n";
      return 1;
    }
    const std::string answer = buffer_bytes(reply);
    cindral::EvaluateReply decoded;
    if (!decoded.ParseFromString(answer) || !decoded.enabled()) {
      std::cerr << "Evaluate answered the flag off (" << answer.size()
                << " bytes): not the evaluation to measure\n";
      return 1;
    }
    std::ofstream(answer_file, std::ios::binary) << answer;
    return 0;
  }

  Load load;
  load.request = request.SerializeAsString();
  std::ifstream file(answer_file, std::ios::binary);
  load.expected.assign(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
  if (cindral::EvaluateReply decoded; !decoded.ParseFromString(load.expected) || !decoded.enabled()) {
    std::cerr << "the expected answer in " << answer_file << " is not the flag on\n";
    return 1;
  }
  std::vector<std::unique_ptr<Slot>> slots;
  for (int i = 0; i < concurrency; ++i) {
    slots.push_back(std::make_unique<Slot>(*stubs[static_cast<std::size_t>(i % channel_count)], load));
  }
  const double cpu_before = cpu_seconds();
  const auto start = Clock::now();
  load.end = start + std::chrono::seconds(seconds);
  load.running = concurrency;
  for (auto& slot : slots) slot->start();
  {
    std::unique_lock lock(load.mutex);
    load.finished.wait(lock, [&] { return load.running.load() == 0; });
  }
  const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  const double cores_busy = (cpu_seconds() - cpu_before) / elapsed;
  std::vector<long> latencies;
  for (const auto& slot : slots) {
    latencies.insert(latencies.end(), slot->latencies().begin(), slot->latencies().end());
  }
  double p99_ms = 0;
  if (!latencies.empty()) {
    const auto rank = latencies.begin() + static_cast<long>(latencies.size() * 99 / 100);
    std::nth_element(latencies.begin(), rank, latencies.end());
    p99_ms = static_cast<double>(*rank) / 1000.0;
  }
  std::cout << static_cast<long>(static_cast<double>(load.done.load()) / elapsed) << " "
            << p99_ms << " " << cores_busy << "\n";
  if (load.failed.load() > 0) {
    std::cerr << "failed or different answers: " << load.failed.load() << "\n";
    return 1;
  }
  return 0;
}
