// Resident memory of a cluster listener while its peers hold frames unfinished: LINKS links,
// each with a certificate of the cluster's authority that names a live node, announce a frame of
// 16 MiB and send MEGABYTES MiB of it, one link after the other, and then wait. The listener runs
// in a child process with the links' default bounds (certificates of a throwaway authority made
// here with the openssl command). Prints the child's resident memory once every link has shaken
// hands and again once every link has sent what the listener took, and how many links the
// listener ended before their part was sent.
//
// Usage: cluster_frame_memory [links=64] [megabytes per link=15]
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

// Boost 1.74's Asio needs <utility> before its own headers under g++ 12.
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "cluster/context.hpp"
#include "cluster/frame.hpp"
#include "cluster/listener.hpp"
#include "cluster/tls.hpp"
#include "logic/delivery/channels.hpp"

#include "lib/process_memory.hpp"

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
using namespace quorvel;
using namespace std::chrono_literals;
using tcp = net::ip::tcp;

constexpr char kMember[] = "bench-node";

struct Files {
  std::string ca, cert, key;
};

void run(const std::string& command) {
  if (std::system((command + " 2>/dev/null >/dev/null").c_str()) != 0) {
    std::cerr << "failed: " << command << "\n";
    std::exit(1);
  }
}

// An authority and one member certificate (EC P-256, good for both ends of a link).
Files make_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
      "-keyout " + d + "/ca.key -out " + d + "/ca.pem -subj /CN=bench-cluster-ca "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign");
  run("printf '%s\\n' basicConstraints=CA:FALSE keyUsage=critical,digitalSignature "
      "extendedKeyUsage=serverAuth,clientAuth > " + d + "/node.ext");
  run("openssl req -new -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d +
      "/node.key -out " + d + "/node.csr -subj /CN=" + kMember);
  run("openssl x509 -req -in " + d + "/node.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -days 2 -extfile " + d + "/node.ext -out " + d + "/node.pem");
  return Files{d + "/ca.pem", d + "/node.pem", d + "/node.key"};
}

std::uint16_t free_port() {
  net::io_context io;
  tcp::acceptor probe(io, {net::ip::address_v4::loopback(), 0});
  return probe.local_endpoint().port();
}

// The child: a listener whose handler takes every frame at once, as a node whose sender check
// is answered from memory does.
[[noreturn]] void serve(const Files& files, std::uint16_t port) {
  net::io_context io;
  auto work = net::make_work_guard(io);
  logic::FeatureUpdates updates{logic::kFeatureUpdatesCapacity};
  logic::EvaluationEvents evaluations{logic::kEvaluationEventsCapacity};
  auto context = std::make_shared<cluster::ClusterContext>("bench-listener", std::nullopt,
                                                           updates.sender(), evaluations.sender());
  context->executor = io.get_executor();
  auto tls = cluster::load_cluster_tls(files.cert, files.key, files.ca);
  if (!tls) {
    std::cerr << tls.error() << "\n";
    std::_Exit(1);
  }
  context->tls = *tls;
  context->handle_frame = [](const std::string&, cluster::FrameBytes, std::function<void()> resume) {
    resume();
  };
  context->admit_peer = [](std::vector<std::string> names,
                           std::function<void(std::optional<std::string>)> done) {
    for (const auto& name : names) {
      if (name == kMember) return done(std::nullopt);
    }
    done("no live node named");
  };
  auto listener = cluster::run_cluster_listener("127.0.0.1:" + std::to_string(port), context);
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) threads.emplace_back([&] { io.run(); });
  for (auto& thread : threads) thread.join();
  std::_Exit(0);
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

}  // namespace

int main(int argc, char** argv) {
  const int links = argc > 1 ? std::stoi(argv[1]) : 64;
  const std::size_t megabytes = argc > 2 ? std::stoul(argv[2]) : 15;
  const std::size_t announced = cluster::kMaxFrameLength;

  const auto dir = std::filesystem::temp_directory_path() /
                   ("quorvel-cluster-frame-memory-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const Files files = make_certificates(dir);
  const std::uint16_t port = free_port();

  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) serve(files, port);
  ::signal(SIGPIPE, SIG_IGN);

  net::io_context io;
  ssl::context tls(ssl::context::tls_client);
  tls.use_certificate_chain_file(files.cert);
  tls.use_private_key_file(files.key, ssl::context::pem);
  tls.load_verify_file(files.ca);
  tls.set_verify_mode(ssl::verify_peer);

  std::vector<std::unique_ptr<ssl::stream<tcp::socket>>> streams;
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (static_cast<int>(streams.size()) < links) {
    auto stream = std::make_unique<ssl::stream<tcp::socket>>(io, tls);
    boost::system::error_code error;
    stream->next_layer().connect({net::ip::address_v4::loopback(), port}, error);
    if (!error) stream->handshake(ssl::stream_base::client, error);
    if (error) {
      if (streams.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(50ms);  // the child is still binding
        continue;
      }
      std::cerr << "link " << streams.size() << ": " << error.message() << "\n";
      ::kill(child, SIGKILL);
      return 1;
    }
    streams.push_back(std::move(stream));
  }
  // The listener's side of the last handshakes, and its admission, settle.
  std::this_thread::sleep_for(500ms);
  const long linked_kib = bench::resident_kib(child);

  const auto prefix = cluster::frame_prefix(announced).value();
  const std::vector<std::uint8_t> part(megabytes * 1024 * 1024, 0x2B);
  int ended = 0;
  const auto started = std::chrono::steady_clock::now();
  for (auto& stream : streams) {
    boost::system::error_code error;
    const std::array<net::const_buffer, 2> buffers{net::buffer(prefix), net::buffer(part)};
    net::write(*stream, buffers, error);
    if (error) ++ended;
  }
  const auto sent_in = std::chrono::steady_clock::now() - started;
  std::this_thread::sleep_for(1s);
  const auto held = bench::process_memory(std::to_string(child));

  std::cout << links << " links, each announcing " << announced << " bytes and sending "
            << megabytes << " MiB of them\n"
            << "listener resident after the handshakes: " << mib(linked_kib) << " MiB\n"
            << "listener resident with the frames held: " << mib(held.resident_kib)
            << " MiB (peak " << mib(held.peak_kib) << " MiB)\n"
            << "links ended by the listener before their part was sent: " << ended << "\n"
            << "sending took "
            << std::chrono::duration_cast<std::chrono::milliseconds>(sent_in).count() << " ms\n";

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
