// Resident memory of a running server process around bursts of expensive requests:
//   - 64 password logins at once (each one Argon2 verification of 19 MiB);
//   - 64 JSON bodies of 2 MB at once to an authenticated route (a body of a million small
//     values costs many times its size while it is parsed);
//   - 64 unauthenticated logins at once, each with a user name of 1.9 MB.
// For each burst it prints the resident memory before, the peak while the burst ran, and the
// resident memory 2 s and 12 s after the last answer: what the allocator kept.
//
// Usage: server_memory <server pid> <http port>
//   Run by bench/server_memory.sh, which starts a throwaway database and the server. The server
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

#include "lib/process_memory.hpp"

namespace {

using namespace std::chrono_literals;

constexpr int kBurst = 64;

long resident_kib(int pid) { return quorvel::bench::process_memory(std::to_string(pid)).resident_kib; }

struct Reply {
  int status = 0;
  std::string body;
};

// One request on a connection of its own (closed by the server after the answer). The body is
// sent whole unless the server stops taking it; the answer is read to the end.
Reply call(std::uint16_t port, const std::string& method, const std::string& target,
           const std::string& body, const std::string& bearer = {}) {
  std::string request = method + " " + target + " HTTP/1.1\r\nHost: localhost\r\n";
  request += "Connection: close\r\nContent-Type: application/json\r\n";
  if (!bearer.empty()) request += "Authorization: Bearer " + bearer + "\r\n";
  request += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  request += body;

  Reply reply;
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return reply;
  }
  std::size_t sent = 0;
  while (sent < request.size()) {
    const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server answered without reading the rest
    sent += static_cast<std::size_t>(n);
  }
  std::string answer;
  char buffer[16 * 1024];
  while (true) {
    const auto n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    answer.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (answer.size() > 12) reply.status = std::atoi(answer.c_str() + 9);
  if (const auto end = answer.find("\r\n\r\n"); end != std::string::npos) {
    reply.body = answer.substr(end + 4);
  }
  return reply;
}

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

  const std::string username = "bench-admin";
  const std::string password = "bench-password-1";
  const auto created = call(port, "POST", "/api/v1/admins",
                            nlohmann::json{{"username", username},
                                           {"password", password},
                                           {"firstName", "Bench"},
                                           {"lastName", "Admin"},
                                           {"email", "bench@example.com"}}
                                .dump());
  if (created.status != 201) {
    std::cerr << "creating the administrator: " << created.status << " " << created.body << "\n";
    return 1;
  }
  const std::string credentials =
      nlohmann::json{{"username", username}, {"password", password}}.dump();
  const auto signed_in = call(port, "POST", "/api/v1/auth/login", credentials);
  if (signed_in.status != 200) {
    std::cerr << "signing in: " << signed_in.status << " " << signed_in.body << "\n";
    return 1;
  }
  const std::string token = nlohmann::json::parse(signed_in.body).at("token");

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
