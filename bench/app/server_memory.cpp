// Resident memory of a running server process around bursts of expensive requests:
//   - 64 password logins at once (each one Argon2 verification of 19 MiB);
//   - 64 JSON bodies of 2 MB at once to an authenticated route (a body of a million small
//     values costs many times its size while it is parsed);
//   - 64 unauthenticated logins at once, each with a user name of 1.9 MB.
// For each burst it prints the resident memory before, the peak while the burst ran, and the
// resident memory 2 s and 12 s after the last answer: what the allocator kept.
//
// Usage: server_memory <server pid> <http port>
//   Run by bench/app/server_memory.sh, which starts a throwaway database and the server. The server
//   must have no administrator yet (one is created) and a login quota larger than the bursts.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/loopback_http.hpp"
#include "lib/process_memory.hpp"

namespace {

using namespace quorvel::bench;

using namespace std::chrono_literals;

constexpr int kBurst = 64;

// Runs `request` kBurst times at once while following the server's resident memory; prints
// one line of figures and the answers' statuses.
template <class Request>
void burst(int pid, const std::string& name, Request request) {
  const long before = resident_kib(pid);
  std::atomic<bool> done{false};
  std::atomic<long> peak{before};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), resident_kib(pid));
      std::this_thread::sleep_for(2ms);
    }
  });
  std::vector<int> statuses(kBurst);
  std::vector<std::thread> clients;
  const auto started = std::chrono::steady_clock::now();
  for (int i = 0; i < kBurst; ++i) {
    clients.emplace_back([&, i] { statuses[static_cast<std::size_t>(i)] = request(i).status; });
  }
  for (auto& client : clients) client.join();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  done = true;
  sampler.join();
  peak = std::max(peak.load(), resident_kib(pid));
  std::this_thread::sleep_for(2s);
  const long after_2s = resident_kib(pid);
  std::this_thread::sleep_for(10s);
  const long after_12s = resident_kib(pid);

  std::sort(statuses.begin(), statuses.end());
  std::string answers;
  for (std::size_t i = 0; i < statuses.size();) {
    std::size_t j = i;
    while (j < statuses.size() && statuses[j] == statuses[i]) ++j;
    answers +=
        (answers.empty() ? "" : ", ") + std::to_string(j - i) + " x " + std::to_string(statuses[i]);
    i = j;
  }
  std::printf("%-34s %8.1f %8.1f %8.1f %8.1f %7.2f   %s\n", name.c_str(), before / 1024.0,
              peak / 1024.0, after_2s / 1024.0, after_12s / 1024.0, seconds, answers.c_str());
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: server_memory <server pid> <http port>\n";
    return 2;
  }
  const int pid = std::stoi(argv[1]);
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));

  const auto signed_in = first_admin_token(port);
  if (!signed_in) return 1;
  const std::string& token = *signed_in;
  const std::string credentials = admin_credentials();

  // A million small values: about 2 MB on the wire, within the default body limit.
  std::string values = "{\"values\":[0";
  while (values.size() < 2'000'000) values += ",0";
  values += "]}";
  const std::string long_name =
      nlohmann::json{{"username", std::string(1'900'000, 'u')}, {"password", "wrong"}}.dump();

  std::printf("%-34s %8s %8s %8s %8s %7s   %s\n", "burst of 64 (resident MiB)", "before", "peak",
              "+2 s", "+12 s", "secs", "answers");
  burst(pid, "logins", [&](int) { return call(port, "POST", "/api/v1/auth/login", credentials); });
  burst(pid, "2 MB JSON bodies (signed in)",
        [&](int) { return call(port, "POST", "/api/v1/teams", values, token); });
  burst(pid, "logins with a 1.9 MB user name",
        [&](int) { return call(port, "POST", "/api/v1/auth/login", long_name); });
  return 0;
}
