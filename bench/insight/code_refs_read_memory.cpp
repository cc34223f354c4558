// Resident memory of a running server process while many members read where one heavily
// referenced flag occurs: `readers` clients at once GET
// /api/v1/features/{id}/code-refs?branches=all (one flag with 250,000 references over five branch
// scans, seeded by bench/insight/code_refs_read_memory.sh), for `rounds` rounds one after the other. Prints
// the resident memory of the idle server, then for each round the peak while it ran (sampled every
// 2 ms), the resident memory `settle` seconds after its last answer and the round's seconds; at the
// end the resident memory after all rounds as a multiple of the idle one. Every answer of every
// round must be the same 200 with the same bytes (its length and a hash are printed), so that a
// change of how it is written shows up as a change of figures only. Ends with status 1 when the
// memory after the rounds is more than twice the idle one.
//
// Usage: code_refs_read_memory <server pid> <http port> <flag id> [readers=8] [rounds=4]
//                              [settle seconds=5]
//   The server must have no administrator yet (one is created).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "lib/loopback_http.hpp"
#include "lib/process_memory.hpp"

namespace {

using namespace quorvel::bench;
using Clock = std::chrono::steady_clock;

// FNV-1a over the answer: equal answers, equal hashes.
std::uint64_t fingerprint(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (const char c : bytes) {
    hash ^= static_cast<unsigned char>(c);
    hash *= 1099511628211ull;
  }
  return hash;
}

struct Answer {
  int status = 0;
  std::size_t bytes = 0;
  std::uint64_t hash = 0;
};

struct Round {
  long peak_kib = 0;
  long after_kib = 0;
  double seconds = 0;
  std::vector<Answer> answers;
};

Round run_round(int pid, std::uint16_t port, const std::string& target, const std::string& token,
                int readers, int settle_seconds) {
  Round round;
  std::atomic<bool> done{false};
  std::atomic<long> peak{resident_kib(pid)};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), resident_kib(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  round.answers.resize(static_cast<std::size_t>(readers));
  std::vector<std::thread> clients;
  const auto started = Clock::now();
  for (int i = 0; i < readers; ++i) {
    clients.emplace_back([&, i] {
      const auto reply = call(port, "GET", target, "", token);
      round.answers[static_cast<std::size_t>(i)] = {
          .status = reply.status, .bytes = reply.body.size(), .hash = fingerprint(reply.body)};
    });
  }
  for (auto& client : clients) client.join();
  round.seconds = std::chrono::duration<double>(Clock::now() - started).count();
  done = true;
  sampler.join();
  round.peak_kib = std::max(peak.load(), resident_kib(pid));
  std::this_thread::sleep_for(std::chrono::seconds(settle_seconds));
  round.after_kib = resident_kib(pid);
  return round;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: code_refs_read_memory <server pid> <http port> <flag id> [readers=8] "
                 "[rounds=4] [settle seconds=5]\n";
    return 2;
  }
  const int pid = std::stoi(argv[1]);
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  const std::string target = std::string("/api/v1/features/") + argv[3] + "/code-refs?branches=all";
  const int readers = argc > 4 ? std::stoi(argv[4]) : 8;
  const int rounds = argc > 5 ? std::stoi(argv[5]) : 4;
  const int settle = argc > 6 ? std::stoi(argv[6]) : 5;

  const auto signed_in = first_admin_token(port);
  if (!signed_in) return 1;
  // Sign-in's own memory (an Argon2 verification) settles before the idle figure is taken.
  std::this_thread::sleep_for(std::chrono::seconds(settle));
  const long idle_kib = resident_kib(pid);
  std::printf("idle %.1f MiB; %d readers of %s per round\n", idle_kib / 1024.0, readers,
              target.c_str());
  std::printf("%-6s %10s %10s %8s   %s\n", "round", "peak MiB", "after MiB", "secs", "answers");

  Answer expected;
  long after_kib = idle_kib;
  for (int r = 1; r <= rounds; ++r) {
    const auto round = run_round(pid, port, target, *signed_in, readers, settle);
    if (r == 1) expected = round.answers.front();
    for (const auto& answer : round.answers) {
      // A figure of a wrong answer means nothing.
      if (answer.status != 200 || answer.bytes != expected.bytes || answer.hash != expected.hash) {
        std::cerr << "round " << r << ": an answer of status " << answer.status << ", "
                  << answer.bytes << " bytes, differs from the first 200 of " << expected.bytes
                  << " bytes\n";
        return 1;
      }
    }
    std::printf("%-6d %10.1f %10.1f %8.2f   %d x 200, %zu bytes (%.1f MiB), hash %016llx\n", r,
                round.peak_kib / 1024.0, round.after_kib / 1024.0, round.seconds, readers,
                expected.bytes, expected.bytes / 1048576.0,
                static_cast<unsigned long long>(expected.hash));
    std::fflush(stdout);
    after_kib = round.after_kib;
  }
  const double ratio = static_cast<double>(after_kib) / static_cast<double>(idle_kib);
  std::printf("after %d rounds %.1f MiB = %.2f x idle; server peak (VmHWM) %.1f MiB\n", rounds,
              after_kib / 1024.0, ratio, process_memory(std::to_string(pid)).peak_kib / 1024.0);
  if (ratio > 2.0) {
    std::printf("aim missed: the memory after the rounds is more than 2x the idle server's\n");
    return 1;
  }
  return 0;
}
