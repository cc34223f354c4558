// The load client of identity/stalled_provider.sh: an OIDC provider that takes connections and
// never answers, a crowd of unauthenticated authorize requests against it, and the answer times
// of other callers (password login, GET /api/v1/teams, SCIM GET /Users) idle and under the crowd.
//
// Usage: stalled_provider_load PORT [CROWD] [SECONDS] [PACE_MS]
//   CROWD senders of authorize requests (default 200) for SECONDS (default 25: more than one
//   fetch limit and one failure lifetime of the OIDC client, so that both are measured). Each
//   sender sends its next request when the last is answered, but no sooner than PACE_MS after
//   it was sent (default 0: at once, a flood once the answers are quick).
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/loopback_http.hpp"

namespace {

using namespace quorvel::bench;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Takes every connection and never answers; counts them (each is one fetch of the server).
class StalledProvider {
 public:
  StalledProvider() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(fd_, 4096) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::perror("stalled provider");
      std::exit(1);
    }
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] {
      while (true) {
        const int connection = ::accept(fd_, nullptr, nullptr);
        if (connection < 0) return;
        ++accepted_;
        held_.push_back(connection);
      }
    });
  }
  ~StalledProvider() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (const int connection : held_) ::close(connection);
  }

  std::uint16_t port() const { return port_; }
  std::size_t accepted() const { return accepted_.load(); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::size_t> accepted_{0};
  std::vector<int> held_;
  std::thread thread_;
};

struct Figures {
  double p50_ms = 0;
  double p99_ms = 0;
  double max_ms = 0;
  std::size_t count = 0;
  std::size_t failed = 0;
};

Figures figures_of(std::vector<double> samples, std::size_t failed) {
  Figures out;
  out.count = samples.size();
  out.failed = failed;
  if (samples.empty()) return out;
  std::sort(samples.begin(), samples.end());
  const auto at = [&](double q) {
    return samples[std::min(samples.size() - 1, static_cast<std::size_t>(q * samples.size()))];
  };
  out.p50_ms = at(0.50);
  out.p99_ms = at(0.99);
  out.max_ms = samples.back();
  return out;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

struct Caller {
  std::string name;
  std::function<Reply()> call;
  int expected;
};

// One caller after another, round robin, for `seconds` (or `rounds` rounds, whichever ends
// first); one figure set per caller.
std::vector<Figures> measure(const std::vector<Caller>& callers, double seconds, int rounds) {
  std::vector<std::vector<double>> samples(callers.size());
  std::vector<std::size_t> failed(callers.size());
  const auto started = Clock::now();
  for (int round = 0; round < rounds && ms_since(started) < seconds * 1000; ++round) {
    for (std::size_t i = 0; i < callers.size(); ++i) {
      const auto at = Clock::now();
      const auto reply = callers[i].call();
      samples[i].push_back(ms_since(at));
      if (reply.status != callers[i].expected) ++failed[i];
    }
  }
  std::vector<Figures> out;
  for (std::size_t i = 0; i < callers.size(); ++i) out.push_back(figures_of(samples[i], failed[i]));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: stalled_provider_load PORT [CROWD] [SECONDS]\n";
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[1]));
  const int crowd = argc > 2 ? std::stoi(argv[2]) : 200;
  const double seconds = argc > 3 ? std::stod(argv[3]) : 25;
  const std::chrono::milliseconds pace(argc > 4 ? std::stoi(argv[4]) : 0);

  const auto admin = first_admin_token(port);
  if (!admin) return 1;
  StalledProvider stalled;
  const auto provider = call(port, "POST", "/api/v1/sso/providers",
                             Json{{"slug", "stalled"},
                                  {"displayName", "Stalled"},
                                  {"issuerUrl", "http://127.0.0.1:" + std::to_string(stalled.port())},
                                  {"clientId", "bench"},
                                  {"enabled", true},
                                  {"scopes", {"openid", "email"}}}
                                 .dump(),
                             *admin);
  const auto corp = call(port, "POST", "/api/v1/sso/providers",
                         Json{{"slug", "corp"},
                              {"displayName", "Corp"},
                              {"issuerUrl", "https://idp.example.com"},
                              {"clientId", "bench"},
                              {"scopes", {"openid", "email"}}}
                             .dump(),
                         *admin);
  if (provider.status != 201 || corp.status != 201) {
    std::cerr << "creating the providers: " << provider.status << " " << provider.body << " / "
              << corp.status << " " << corp.body << "\n";
    return 1;
  }
  const std::string corp_id = Json::parse(corp.body).at("id").get<std::string>();
  const auto issued = call(port, "POST", "/api/v1/sso/providers/" + corp_id + "/scim-tokens",
                           Json{{"name", "bench"}}.dump(), *admin);
  if (issued.status != 201) {
    std::cerr << "issuing the SCIM token: " << issued.status << " " << issued.body << "\n";
    return 1;
  }
  const std::string scim_token = Json::parse(issued.body).at("token").get<std::string>();

  const std::vector<Caller> callers = {
      {"password login", [&] { return call(port, "POST", "/api/v1/auth/login", admin_credentials()); },
       200},
      {"GET /api/v1/teams", [&] { return call(port, "GET", "/api/v1/teams", "", *admin); }, 200},
      {"SCIM GET /Users",
       [&] { return call(port, "GET", "/api/v1/scim/v2/Users", "", scim_token); }, 200},
  };

  measure(callers, 2, 20);  // warm-up
  const auto idle = measure(callers, 10, 300);

  std::atomic<bool> stop{false};
  std::mutex lock;
  std::vector<double> authorize_ms;
  std::size_t authorize_failed = 0;
  std::vector<std::thread> attackers;
  for (int i = 0; i < crowd; ++i) {
    attackers.emplace_back([&, i] {
      // Spread over the pace, so that the senders do not all send at the same instant.
      std::this_thread::sleep_for(pace * i / crowd);
      std::vector<double> mine;
      std::size_t failed = 0;
      while (!stop.load()) {
        const auto at = Clock::now();
        const auto reply = call(port, "GET", "/api/v1/auth/sso/stalled/authorize", "");
        mine.push_back(ms_since(at));
        if (reply.status != 302) ++failed;
        std::this_thread::sleep_until(at + pace);
      }
      const std::lock_guard guard(lock);
      authorize_ms.insert(authorize_ms.end(), mine.begin(), mine.end());
      authorize_failed += failed;
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const auto attacked = measure(callers, seconds, 1'000'000);
  stop = true;
  for (auto& thread : attackers) thread.join();
  const auto authorize = figures_of(authorize_ms, authorize_failed);

  std::printf("%-20s %12s %12s %14s %14s %12s\n", "caller", "idle p50 ms", "idle p99 ms",
              "attack p50 ms", "attack p99 ms", "attack n");
  for (std::size_t i = 0; i < callers.size(); ++i) {
    std::printf("%-20s %12.1f %12.1f %14.1f %14.1f %12zu%s\n", callers[i].name.c_str(),
                idle[i].p50_ms, idle[i].p99_ms, attacked[i].p50_ms, attacked[i].p99_ms,
                attacked[i].count,
                idle[i].failed + attacked[i].failed > 0 ? "  (some answers not 2xx)" : "");
  }
  std::printf("authorize (%d senders, pace %lld ms): %zu answers, p50 %.1f ms, p99 %.1f ms, max %.1f ms, "
              "%zu not 302; the stalled provider was asked %zu times in %.0f s\n",
              crowd, static_cast<long long>(pace.count()), authorize.count, authorize.p50_ms, authorize.p99_ms, authorize.max_ms,
              authorize.failed, stalled.accepted(), seconds);
  return 0;
}
