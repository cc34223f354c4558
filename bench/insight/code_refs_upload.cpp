// Time and resident memory of the code-reference upload on a running server:
//   - a gzip bomb of 1 GiB of zero bytes, compressed while it is sent (chunked), never held
//     whole anywhere: the answer must be 413, the memory it costs small. It runs first, on the
//     fresh server, so that no memory the uploads freed hides its cost;
//   - a scan of 50,000 references (about 8 MiB of JSON) stored once, then uploaded again
//     `rounds` times plain and `rounds` times gzip-compressed, each replacing the stored scan.
// For each it prints the seconds of every request and their p50, and the growth of the
// server's resident memory over what it held before the request, sampled every 2 ms, the
// largest of the rounds (and the kernel's peak, VmHWM, over the start).
//
// Usage: code_refs_upload <server pid> <http port> <team id> <flag keys> [rounds=5]
//   Run by bench/insight/code_refs_upload.sh, which starts a throwaway database and the server, and
//   creates the team with flags "flag-00000" ... (<flag keys> of them). The server must have no
//   administrator yet (one is created).
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/code_refs_scan.hpp"
#include "lib/loopback_http.hpp"
#include "lib/process_memory.hpp"

namespace {

using namespace quorvel::bench;

using Clock = std::chrono::steady_clock;

// 1 GiB of zero bytes as one gzip member, compressed 1 MiB at a time and sent as chunks.
Reply send_bomb(std::uint16_t port, const std::string& target, const std::string& bearer,
                std::size_t& compressed_bytes) {
  const int fd = connect_to(port);
  if (fd < 0) return {};
  send_all(fd, head("POST", target, bearer,
                    "Content-Type: application/json\r\nContent-Encoding: gzip\r\n"
                    "Transfer-Encoding: chunked\r\n"));
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, 31, 9, Z_DEFAULT_STRATEGY);
  const std::string zeros(1 << 20, '\0');
  std::string out(256 * 1024, '\0');
  compressed_bytes = 0;
  bool open = true;
  for (int i = 0; i < 1024 && open; ++i) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros.data()));
    z.avail_in = static_cast<uInt>(zeros.size());
    const int flush = i == 1023 ? Z_FINISH : Z_NO_FLUSH;
    do {
      z.next_out = reinterpret_cast<Bytef*>(out.data());
      z.avail_out = static_cast<uInt>(out.size());
      deflate(&z, flush);
      const std::size_t n = out.size() - z.avail_out;
      if (n > 0) {
        compressed_bytes += n;
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", n);
        open = send_all(fd, size) && send_all(fd, std::string_view(out.data(), n)) &&
               send_all(fd, "\r\n");
      }
    } while (open && z.avail_out == 0);
  }
  deflateEnd(&z);
  if (open) send_all(fd, "0\r\n\r\n");
  auto reply = read_reply(fd);
  ::close(fd);
  return reply;
}

std::string gzip(const std::string& input) {
  z_stream z{};
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, input.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(input.data()));
  z.avail_in = static_cast<uInt>(input.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(out.size() - z.avail_out);
  deflateEnd(&z);
  return out;
}

struct Measured {
  Reply reply;
  double seconds = 0;
  long growth_kib = 0;  // largest sampled resident memory over what it was before
  long peak_kib = 0;    // the kernel's peak (VmHWM) once the answer came
};

Measured measure(int pid, const std::function<Reply()>& request) {
  const long before = resident_kib(pid);
  std::atomic<bool> done{false};
  std::atomic<long> highest{before};
  std::thread sampler([&] {
    while (!done.load()) {
      highest = std::max(highest.load(), resident_kib(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  });
  const auto start = Clock::now();
  Measured measured;
  measured.reply = request();
  measured.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  sampler.join();
  measured.growth_kib = std::max(highest.load(), resident_kib(pid)) - before;
  measured.peak_kib = quorvel::bench::process_memory(std::to_string(pid)).peak_kib;
  return measured;
}

// Whether every run got the expected status; names the first that did not.
bool all_answered(const std::vector<Measured>& runs, int status, const char* what) {
  for (const auto& run : runs) {
    if (run.reply.status != status) {
      std::cerr << what << ": answered " << run.reply.status << " where " << status
                << " was expected: " << run.reply.body.substr(0, 300) << "\n";
      return false;
    }
  }
  return true;
}

void report(const char* what, std::vector<Measured> runs) {
  std::vector<double> seconds;
  long growth = 0;
  std::string statuses;
  std::string peaks;
  for (const auto& run : runs) {
    peaks += std::to_string(run.peak_kib / 1024) + " ";
    seconds.push_back(run.seconds);
    growth = std::max(growth, run.growth_kib);
    statuses += std::to_string(run.reply.status) + " ";
  }
  std::string each;
  for (double s : seconds) each += std::to_string(s).substr(0, 5) + " ";
  std::sort(seconds.begin(), seconds.end());
  std::printf("%-28s p50 %6.3f s  [%s]  growth %6.1f MiB  statuses %s peaks [%s] MiB\n", what,
              seconds[seconds.size() / 2], each.c_str(), growth / 1024.0, statuses.c_str(),
              peaks.c_str());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::cerr << "usage: code_refs_upload <server pid> <http port> <team id> <flag keys> "
                 "[rounds=5]\n";
    return 2;
  }
  const int pid = std::stoi(argv[1]);
  const auto port = static_cast<std::uint16_t>(std::stoi(argv[2]));
  const std::string team = argv[3];
  const int flag_keys = std::stoi(argv[4]);
  const int rounds = argc > 5 ? std::stoi(argv[5]) : 5;

  const auto signed_in = first_admin_token(port);
  if (!signed_in) return 1;
  const std::string& token = *signed_in;
  const std::string target = "/api/v1/teams/" + team + "/code-refs/uploads";
  const long start_kib = resident_kib(pid);

  // The bare server in the same run: the floor under every figure below.
  std::vector<Measured> bare;
  for (int i = 0; i < rounds; ++i) {
    bare.push_back(measure(pid, [&] { return call(port, "GET", "/api/v1/health", ""); }));
  }
  if (!all_answered(bare, 200, "health")) return 1;
  report("bare server, GET /api/v1/health", bare);

  std::size_t bomb_bytes = 0;
  const auto bomb = measure(pid, [&] { return send_bomb(port, target, token, bomb_bytes); });
  if (!all_answered({bomb}, 413, "bomb")) return 1;
  std::printf("gzip bomb: 1 GiB of zeros in %.1f KiB compressed\n", bomb_bytes / 1024.0);
  report("bomb (413 expected)", {bomb});

  const auto first = scan_document(flag_keys, "0000000000000000000000000000000000000000");
  std::printf("peak after the bomb %.1f MiB\n",
              quorvel::bench::process_memory(std::to_string(pid)).peak_kib / 1024.0);
  const auto stored = call(port, "POST", target, first, token);
  std::printf("peak after the first scan %.1f MiB\n",
              quorvel::bench::process_memory(std::to_string(pid)).peak_kib / 1024.0);
  if (stored.status != 201) {
    std::cerr << "storing the first scan: " << stored.status << " " << stored.body << "\n";
    return 1;
  }
  const auto again = scan_document(flag_keys, "1111111111111111111111111111111111111111");
  const auto again_gz = gzip(again);
  std::printf("scan: %d references, %.2f MiB plain, %.2f MiB gzip; answer %s\n", kScanReferences,
              again.size() / 1048576.0, again_gz.size() / 1048576.0,
              stored.body.substr(0, 160).c_str());

  std::vector<Measured> plain;
  std::vector<Measured> compressed;
  for (int i = 0; i < rounds; ++i) {
    plain.push_back(measure(pid, [&] { return call(port, "POST", target, again, token); }));
    compressed.push_back(measure(pid, [&] {
      return call(port, "POST", target, again_gz, token, "Content-Encoding: gzip\r\n");
    }));
  }
  // A figure of a wrong answer means nothing: nothing is reported unless every upload stored.
  if (!all_answered(plain, 201, "plain") || !all_answered(compressed, 201, "gzip")) return 1;
  report("replace, plain (201)", plain);
  report("replace, gzip (201)", compressed);
  const auto memory = quorvel::bench::process_memory(std::to_string(pid));
  std::printf("server resident at start %.1f MiB, peak (VmHWM) %.1f MiB\n", start_kib / 1024.0,
              memory.peak_kib / 1024.0);
  return 0;
}
