// Runs a program as a child process the way a user would, for end-to-end tests: its own
// environment and working folder, its standard output and error collected together.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace quorvel::testing {

struct ProcessOptions {
  std::string program;
  std::vector<std::string> args;
  std::string working_dir;
  // Variables to set (a value) or remove (nullopt); the rest of the test's environment stays.
  std::map<std::string, std::optional<std::string>> env;
};

class ChildProcess {
 public:
  explicit ChildProcess(const ProcessOptions& options);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  void send_signal(int signal);

  // The exit status, or 128 + signal number when a signal ended it; nullopt on timeout.
  std::optional<int> wait_for_exit(std::chrono::milliseconds timeout);

  // Waits until the collected output contains `text`; false on timeout or when the child
  // ended without writing it.
  bool wait_for_output(const std::string& text, std::chrono::milliseconds timeout);

  std::string output() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The line a server writes once its HTTP listener is bound, followed by the address.
inline constexpr char kHttpListening[] = "HTTP server listening on ";

// What an end-to-end server runs with: a valid encryption key (`QUORVEL_ENCRYPTION_KEY`),
// console logging at info level showing each line's level and target, and both listeners on
// ephemeral loopback ports.
inline constexpr char kServerEncryptionKey[] = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";
inline constexpr char kServerLogging[] = R"(appenders:
  console:
    kind: console
    encoder:
      kind: pattern
      pattern: "%l %n - %v"
root:
  level: info
  appenders: [console]
)";
inline constexpr char kServerConfig[] = R"(allowed_origin = "http://localhost:5173"
http_addr = "127.0.0.1:0"
grpc_addr = "127.0.0.1:0"
)";

// The port of the first HTTP listening address in a server's output; 0 before there is one.
// From then on the answers of that port are held to the server's own API document
// (support/api_document_check.hpp).
std::uint16_t http_listening_port(const std::string& output);
// The port of the gRPC listener in a server's output; 0 before there is one.
int grpc_listening_port(const std::string& output);

// A fresh folder under the system's temporary folder, removed with its content at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // Writes `content` to a file relative to the folder, creating folders on the way.
  void write(const std::string& relative, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace quorvel::testing
