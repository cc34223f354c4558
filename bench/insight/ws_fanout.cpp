// Dashboard streams under a steady flow of evaluations: STREAMS WebSocket streams held open on a
// running server (half `evaluationSummary` over 20 flags, half `systemMetrics` over 20 teams), and
// RATE evaluation records a second pushed over gRPC for SECONDS. Reports the p50/p99/max time from
// a record's storage (the push's answer) to the first frame on each summary stream that counts
// it, the frames a second, the database transactions a second (every read is one), and the
// server's resident memory per idle stream. Refuses to report when a stream's last frame does not
// count every record of its flag.
//
// Usage: ws_fanout <http port> <grpc port> <admin token> <client id> <client secret>
//          <environment id> <team ids, comma-separated> <database url> <server pid>
//          [streams=2000] [rate=2000] [seconds=30]
#include <utility>

#include <grpcpp/channel.h>
#include <grpcpp/client_context.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "database/pool.hpp"
#include "lib/process_memory.hpp"
#include "proto/cindral.grpc.pb.h"

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// How many distinct subscriptions each kind of stream is split into. It is also the number of
// flags the pushes rotate through and the least number of teams accepted, since `teams` is indexed
// by set.
constexpr int kFilterSets = 20;

std::string flag_key(int set) { return "bench-stream-flag-" + std::to_string(set); }

// The first integer after "\"<key>\":" in a document; -1 when absent.
long long json_count(const std::string& text, const std::string& key) {
  // Matches the key only when the colon follows its closing quote directly, and takes the first
  // match at any depth. The offset skips the key, its two quotes and the colon: 16 + 3 = 19
  // characters for `totalEvaluations`.
  const auto at = text.find("\"" + key + "\":");
  if (at == std::string::npos) return -1;
  return std::atoll(text.c_str() + at + key.size() + 3);
}

// One recorded document: `total` is its `totalEvaluations`, or -1 when it has none, and `at` is
// the time it was taken from the socket.
struct Frame {
  long long total;
  Clock::time_point at;
};

// One WebSocket client. Its handlers run on a strand, so they never overlap although four threads
// serve the context. The main thread meets them through the atomics, and through `seen`, which
// needs `mutex`. Each pending handler holds a shared pointer to the stream, so it must be created
// by `make_shared` before `start` is called.
class Stream : public std::enable_shared_from_this<Stream> {
 public:
  Stream(net::io_context& io, std::string target, int set, bool summary)
      : ws_(net::make_strand(io)), target_(std::move(target)), set_(set), summary_(summary) {}

  // Only begins the chain and returns: connect, then handshake, then the first read, each started
  // by the handler of the one before. An error at any step goes to `fail` and nothing further is
  // started.
  void start(const tcp::endpoint& endpoint, const std::string& host) {
    host_ = host;
    beast::get_lowest_layer(ws_).async_connect(
        endpoint, [self = shared_from_this()](beast::error_code ec) {
          if (ec) return self->fail("connect", ec);
          self->ws_.async_handshake(self->host_, self->target_, [self](beast::error_code ec2) {
            if (ec2) return self->fail("handshake", ec2);
            self->read();
          });
        });
  }

  int set() const { return set_; }
  bool summary() const { return summary_; }
  std::atomic<long> frames{0};
  // Set by any frame, an error frame included, so readiness is judged together with `failed`.
  std::atomic<bool> first{false};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::vector<Frame> seen;  // summary streams: every frame's total while measuring
  // Off while the streams open, so that `seen` holds no document that arrived before the pushes.
  std::atomic<bool> recording{false};

  // Drops the TCP connection without a WebSocket close handshake. The flag goes up first so that
  // the read this aborts is not reported, and the close is posted to the strand because the socket
  // must not be touched while one of its handlers runs.
  void close() {
    closing_ = true;
    net::post(ws_.get_executor(), [self = shared_from_this()] {
      beast::error_code ignored;
      beast::get_lowest_layer(self->ws_).close();
    });
  }

 private:
  // Keeps exactly one read outstanding: the handler starts the next one only after it has dealt
  // with the current frame. An error frame ends the stream by not starting another.
  void read() {
    ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->fail("read", ec);
      const std::string text = beast::buffers_to_string(self->buffer_.data());
      // A read appends to the buffer. Without this the next text would still begin with the old
      // document, and `json_count` would find the old total.
      self->buffer_.consume(self->buffer_.size());
      const auto at = Clock::now();
      ++self->frames;
      self->first = true;
      if (text.find("\"error\"") != std::string::npos) {
        std::cerr << "error frame: " << text << "\n";
        self->failed = true;
        return;
      }
      if (self->summary_ && self->recording) {
        std::lock_guard lock(self->mutex);
        self->seen.push_back({json_count(text, "totalEvaluations"), at});
      }
      self->read();
    });
  }

  // Endings that are expected, by `close` or by a WebSocket close, are not failures. The exchange
  // lets a stream print at most one message from here.
  void fail(const char* what, beast::error_code ec) {
    if (closing_ || ec == net::error::operation_aborted || ec == websocket::error::closed) return;
    if (!failed.exchange(true)) std::cerr << what << ": " << ec.message() << "\n";
  }

  std::atomic<bool> closing_{false};
  websocket::stream<beast::tcp_stream> ws_;
  beast::flat_buffer buffer_;
  std::string host_;
  std::string target_;
  int set_;
  bool summary_;
};

// Commits and rollbacks summed over every database of the PostgreSQL server, not just the one
// connected to. The counters are cumulative, so only the difference of two calls means anything.
long long transactions(quorvel::db::Pool& pool) {
  auto result =
      pool.exec("SELECT (sum(xact_commit) + sum(xact_rollback))::bigint FROM pg_stat_database");
  if (!result) {
    std::cerr << "pg_stat_database: " << result.error().debug() << "\n";
    std::exit(1);
  }
  return (*result)[0][0].as<long long>();
}

std::vector<std::string> split(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  for (std::string piece; std::getline(in, piece, ',');) out.push_back(piece);
  return out;
}

// Takes the value at the rounded-down rank, without interpolation: of 100 values, p = 0.99 gives
// index 98. `nth_element` reorders the caller's vector, which does no harm to a later call for
// another percentile.
double percentile(std::vector<double>& values, double p) {
  if (values.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1));
  std::nth_element(values.begin(), values.begin() + static_cast<long>(index), values.end());
  return values[index];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 10) {
    std::cerr << "usage: ws_fanout <http port> <grpc port> <admin token> <client id> <client "
                 "secret> <environment> <teams> <database url> <server pid> [streams] [rate] "
                 "[seconds]\n";
    return 2;
  }
  const std::string http_port = argv[1], grpc_port = argv[2], token = argv[3];
  const std::string client_id = argv[4], secret = argv[5], environment = argv[6];
  const auto teams = split(argv[7]);
  const std::string database_url = argv[8];
  const int server_pid = std::atoi(argv[9]);
  const int streams = argc > 10 ? std::atoi(argv[10]) : 2000;
  const int rate = argc > 11 ? std::atoi(argv[11]) : 2000;
  const int seconds = argc > 12 ? std::atoi(argv[12]) : 30;
  if (static_cast<int>(teams.size()) < kFilterSets) {
    std::cerr << "need " << kFilterSets << " teams\n";
    return 2;
  }
  auto pool = quorvel::db::Pool::connect(database_url);
  if (!pool) {
    std::cerr << "connect: " << pool.error().debug() << "\n";
    return 1;
  }

  net::io_context io;
  // Keeps `run` from returning in the threads before the first stream has queued any work.
  auto work = net::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) threads.emplace_back([&io] { io.run(); });
  const tcp::endpoint endpoint(net::ip::make_address("127.0.0.1"),
                               static_cast<unsigned short>(std::stoi(http_port)));

  const long rss_before = quorvel::bench::process_memory(std::to_string(server_pid)).resident_kib;
  std::vector<std::shared_ptr<Stream>> all;
  for (int i = 0; i < streams; ++i) {
    const bool summary = i % 2 == 0;
    // Neighbours share a set: streams 0 and 1 take set 0, 2 and 3 set 1, and stream 40 is back at
    // set 0. With 2,000 streams, each flag has 50 summary streams.
    const int set = (i / 2) % kFilterSets;
    const std::string target =
        summary ? "/api/v1/ws?stream=evaluationSummary&period=24H&featureKey=" + flag_key(set) +
                      "&token=" + token
                : "/api/v1/ws?stream=systemMetrics&teamId=" + teams[set] + "&token=" + token;
    all.push_back(std::make_shared<Stream>(io, target, set, summary));
    all.back()->start(endpoint, "127.0.0.1:" + http_port);
    if (i % 100 == 99) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto open_deadline = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < open_deadline &&
         std::ranges::any_of(all, [](const auto& s) { return !s->first && !s->failed; })) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (std::ranges::any_of(all, [](const auto& s) { return !s->first || s->failed; })) {
    std::cerr << "not every stream opened and sent its first document\n";
    // Leaves without running destructors: the threads are still in `run`, and destroying a
    // joinable thread would terminate the program.
    std::_Exit(1);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long rss_idle = quorvel::bench::process_memory(std::to_string(server_pid)).resident_kib;

  // The pushes: RATE records a second in batches every 50 ms, the flags taken in turn.
  auto stub = cindral::FeatureEvaluation::NewStub(
      grpc::CreateChannel("127.0.0.1:" + grpc_port, grpc::InsecureChannelCredentials()));
  // One push as the latency pass needs it: a frame counts this batch once its total reaches
  // `cumulative`.
  struct Batch {
    long long cumulative;  // records of the flag stored with this batch included
    int records;
    Clock::time_point stored;
  };
  std::vector<std::vector<Batch>> batches(kFilterSets);
  std::vector<long long> pushed(kFilterSets, 0);
  for (auto& s : all) s->recording = true;
  long frames_before = 0;
  for (auto& s : all) frames_before += s->frames;
  const long long transactions_before = transactions(**pool);
  const auto started = Clock::now();
  // Twenty ticks a second, rounded down and at least one record: 2,000 a second gives 100 per
  // batch.
  const int per_batch = std::max(1, rate / 20);
  long long sequence = 0;
  for (int tick = 0; tick < seconds * 20; ++tick) {
    // Waits for a time fixed from the start, so a slow push does not delay the later ones; ticks
    // already due follow at once.
    std::this_thread::sleep_until(started + std::chrono::milliseconds(50 * tick));
    const int set = tick % kFilterSets;
    cindral::PushEvaluationEventsRequest request;
    const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    for (int i = 0; i < per_batch; ++i) {
      auto* event = request.add_events();
      event->set_feature_key(flag_key(set));
      event->set_environment_id(environment);
      event->set_client_id(client_id);
      event->set_client_secret(secret);
      event->set_evaluation_result(true);
      event->set_user_context("user-" + std::to_string(++sequence));
      event->set_evaluated_at_unix_ms(now_ms);
      event->set_source(cindral::EVALUATION_SOURCE_SINGLE);
    }
    grpc::ClientContext context;
    context.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
    cindral::PushEvaluationEventsReply reply;
    const auto status = stub->PushEvaluationEvents(&context, request, &reply);
    if (!status.ok()) {
      std::cerr << "push: " << status.error_message() << "\n";
      std::_Exit(1);
    }
    pushed[set] += per_batch;
    // The clock is read after the answer has come, so a frame may already have arrived by then.
    batches[set].push_back({pushed[set], per_batch, Clock::now()});
  }
  // Taken before the wait below, so that the rates cover the pushing alone.
  const auto ended = Clock::now();
  const long long transactions_after = transactions(**pool);
  long frames_after = 0;
  for (auto& s : all) frames_after += s->frames;

  // Every summary stream must come to count every record of its flag.
  const auto catch_up = Clock::now() + std::chrono::seconds(10);
  // The totals must be equal, not merely large enough: evaluations the flag already had in the
  // summary's period would make the run fail too.
  auto caught_up = [&](const std::shared_ptr<Stream>& s) {
    if (!s->summary()) return true;
    std::lock_guard lock(s->mutex);
    return !s->seen.empty() && s->seen.back().total == pushed[s->set()];
  };
  while (Clock::now() < catch_up && !std::ranges::all_of(all, caught_up)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!std::ranges::all_of(all, caught_up) ||
      std::ranges::any_of(all, [](const auto& s) { return s->failed.load(); })) {
    std::cerr << "a stream's last frame did not count every record of its flag\n";
    std::_Exit(1);
  }

  std::vector<double> latencies;
  for (auto& s : all) {
    if (!s->summary()) continue;
    std::lock_guard lock(s->mutex);
    std::size_t frame = 0;
    // Both lists are in time order and `cumulative` grows, so `frame` never moves back. With
    // batches at 100, 200 and 300 and frames at 100 and 300, the second frame serves the last two
    // batches.
    for (const Batch& batch : batches[s->set()]) {
      while (frame < s->seen.size() && s->seen[frame].total < batch.cumulative) ++frame;
      if (frame == s->seen.size()) break;
      const double ms =
          std::chrono::duration<double, std::milli>(s->seen[frame].at - batch.stored).count();
      // One value per record, so that batches weigh by their size. A frame that came before the
      // push's answer counts as 0 ms.
      for (int i = 0; i < batch.records; ++i) latencies.push_back(std::max(ms, 0.0));
    }
  }
  const double elapsed = std::chrono::duration<double>(ended - started).count();
  std::vector<double> sorted = latencies;
  const double p50 = percentile(sorted, 0.50), p99 = percentile(sorted, 0.99);
  const double worst = sorted.empty() ? 0 : *std::ranges::max_element(sorted);
  std::printf("streams %d, records %lld at %d/s for %d s\n", streams, sequence, rate, seconds);
  std::printf("record to frame: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", p50, p99, worst);
  std::printf("frames/s %.0f, database transactions/s %.0f\n",
              static_cast<double>(frames_after - frames_before) / elapsed,
              static_cast<double>(transactions_after - transactions_before) / elapsed);
  std::printf("resident memory per idle stream: %.1f KiB\n",
              static_cast<double>(rss_idle - rss_before) / streams);

  for (auto& s : all) s->close();
  work.reset();
  // Gives the posted closes time to run before `stop` makes the threads return, whatever is still
  // queued.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  io.stop();
  for (auto& thread : threads) thread.join();
  return 0;
}
