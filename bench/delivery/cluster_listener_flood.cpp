// A cluster listener under two floods, in a child process with the links' default bounds and
// certificates of a throwaway authority made here with the openssl command.
//
//   frames   LINKS links, each with a certificate of the cluster's authority that names a live
//            node, announce a frame of 16 MiB and send MEGABYTES MiB of it, one link after the
//            other, and then wait. Prints the child's resident memory once every link has shaken
//            hands and again once every link has sent what the listener took, and how many links
//            the listener ended before their part was sent.
//   sockets  SOCKETS plain TCP connections from 127.0.0.1 that never start a handshake, with the
//            child's open-file limit at 4096. Prints how many descriptors the child holds once
//            they are all made, and whether a member from 127.0.0.2 still links then.
//
// Usage: cluster_listener_flood frames [links=64] [megabytes per link=15]
//        cluster_listener_flood sockets [sockets=4500]
#include <signal.h>
#include <sys/resource.h>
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
[[noreturn]] void serve(const Files& files, std::uint16_t port, std::optional<rlim_t> open_files) {
  if (open_files) {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = *open_files;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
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

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ignored;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd",
                                                      ignored);
       it != std::filesystem::directory_iterator(); it.increment(ignored)) {
    ++count;
  }
  return count;
}

using Stream = ssl::stream<tcp::socket>;

struct Client {
  net::io_context io;
  ssl::context tls{ssl::context::tls_client};

  explicit Client(const Files& files) {
    tls.use_certificate_chain_file(files.cert);
    tls.use_private_key_file(files.key, ssl::context::pem);
    tls.load_verify_file(files.ca);
    tls.set_verify_mode(ssl::verify_peer);
  }

  // A member's link from `source`, its handshake done; retried while the child starts.
  std::unique_ptr<Stream> link(std::uint16_t port, const std::string& source,
                               boost::system::error_code& error, bool wait_for_listener) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (true) {
      auto stream = std::make_unique<Stream>(io, tls);
      auto& socket = stream->next_layer();
      socket.open(tcp::v4(), error);
      if (!error) socket.bind({net::ip::make_address(source), 0}, error);
      if (!error) socket.connect({net::ip::address_v4::loopback(), port}, error);
      if (!error) stream->handshake(ssl::stream_base::client, error);
      if (!error) return stream;
      if (!wait_for_listener || std::chrono::steady_clock::now() >= until) return nullptr;
      std::this_thread::sleep_for(50ms);
    }
  }
};

int frames(const Files& files, std::uint16_t port, pid_t child, int links,
           std::size_t megabytes) {
  const std::size_t announced = cluster::kMaxFrameLength;
  Client client(files);
  std::vector<std::unique_ptr<Stream>> streams;
  while (static_cast<int>(streams.size()) < links) {
    boost::system::error_code error;
    auto stream = client.link(port, "127.0.0.1", error, streams.empty());
    if (!stream) {
      std::cerr << "link " << streams.size() << ": " << error.message() << "\n";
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
  return 0;
}

int sockets(const Files& files, std::uint16_t port, pid_t child, int count) {
  Client client(files);
  boost::system::error_code error;
  // The listener is up once a member links.
  if (!client.link(port, "127.0.0.2", error, true)) {
    std::cerr << "no link before the flood: " << error.message() << "\n";
    return 1;
  }
  std::this_thread::sleep_for(200ms);
  const std::size_t before = open_descriptors(child);
  std::vector<tcp::socket> flood;
  int refused = 0;
  for (int i = 0; i < count; ++i) {
    tcp::socket socket(client.io);
    socket.connect({net::ip::address_v4::loopback(), port}, error);
    if (error) {
      ++refused;
      continue;
    }
    flood.push_back(std::move(socket));
  }
  std::this_thread::sleep_for(1s);
  const std::size_t during = open_descriptors(child);
  auto member = client.link(port, "127.0.0.2", error, false);

  std::cout << count << " plain TCP connections from 127.0.0.1 (" << refused
            << " refused at connect), the listener's open-file limit 4096\n"
            << "listener descriptors before the flood: " << before << ", during it: " << during
            << "\n"
            << "a member from 127.0.0.2 during the flood: "
            << (member ? std::string("linked") : "not linked (" + error.message() + ")") << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode != "frames" && mode != "sockets") {
    std::cerr << "usage: cluster_listener_flood frames [links] [MiB] | sockets [count]\n";
    return 2;
  }
  const auto dir = std::filesystem::temp_directory_path() /
                   ("quorvel-cluster-listener-flood-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const Files files = make_certificates(dir);
  const std::uint16_t port = free_port();

  const pid_t child = ::fork();
  if (child < 0) return 1;
  if (child == 0) {
    serve(files, port, mode == "sockets" ? std::optional<rlim_t>(4096) : std::nullopt);
  }
  ::signal(SIGPIPE, SIG_IGN);

  const int status =
      mode == "frames"
          ? frames(files, port, child, argc > 2 ? std::stoi(argv[2]) : 64,
                   argc > 3 ? std::stoul(argv[3]) : 15)
          : sockets(files, port, child, argc > 2 ? std::stoi(argv[2]) : 4500);

  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  std::filesystem::remove_all(dir);
  return status;
}
