/*
 * Starts a program with fork and execve and collects its output through one pipe. A reader thread
 * appends to a shared buffer and signals each change, which wait_for_output() sleeps on, while
 * wait_for_exit() polls for the exit and then waits for the pipe to close. The port helpers at the
 * end work on the text collected this way.
 */
#include "support/process.hpp"

#include "support/api_document_check.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace quorvel::testing {

// `mutex` guards `output` and `output_closed`, which the reader thread writes. `status` is set
// without it, so waiting for the exit belongs to one thread.
struct ChildProcess::State {
  pid_t pid = -1;
  int read_fd = -1;
  std::thread reader;
  mutable std::mutex mutex;
  std::condition_variable changed;
  std::string output;
  bool output_closed = false;
  std::optional<int> status;
};

namespace {

// Overrides win over the inherited variables: A=1 and B=2 with A removed and C set to 3 give B=2
// and C=3.
std::vector<std::string> build_environment(
    const std::map<std::string, std::optional<std::string>>& overrides) {
  std::map<std::string, std::string> vars;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    auto eq = text.find('=');
    if (eq != std::string_view::npos) vars[std::string(text.substr(0, eq))] = text.substr(eq + 1);
  }
  for (const auto& [name, value] : overrides) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

ChildProcess::ChildProcess(const ProcessOptions& options) : state_(std::make_unique<State>()) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the new program; the copies dup2 makes lack that
  // flag and stay open as its output and error.
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

  // Both arrays are built before the fork, because a child forked from a threaded process should
  // not allocate memory. They point into `env` and `args`, which must not change until execve.
  std::vector<std::string> env = build_environment(options.env);
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = {options.program};
  args.insert(args.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    dup2(fds[1], STDOUT_FILENO);
    dup2(fds[1], STDERR_FILENO);
    if (!options.working_dir.empty() && chdir(options.working_dir.c_str()) != 0) _exit(126);
    execve(options.program.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers and stream buffers inherited from the test process. 127 means
    // the program could not be started, 126 above that its folder could not be entered.
    _exit(127);
  }
  // With this end left open here, the reader would never see the end of the output.
  close(fds[1]);
  state_->pid = pid;
  state_->read_fd = fds[0];
  // The thread holds a plain pointer to the state, which stays valid because the destructor joins
  // it first.
  state_->reader = std::thread([state = state_.get()] {
    char buffer[4096];
    for (;;) {
      ssize_t n = read(state->read_fd, buffer, sizeof buffer);
      if (n <= 0) break;
      std::lock_guard lock(state->mutex);
      state->output.append(buffer, static_cast<std::size_t>(n));
      state->changed.notify_all();
    }
    std::lock_guard lock(state->mutex);
    state->output_closed = true;
    state->changed.notify_all();
  });
}

ChildProcess::~ChildProcess() {
  if (!state_->status) {
    kill(state_->pid, SIGKILL);
    wait_for_exit(std::chrono::seconds(10));
  }
  // Joined before the close, so the reader never reads from a closed or reused descriptor.
  if (state_->reader.joinable()) state_->reader.join();
  close(state_->read_fd);
}

void ChildProcess::send_signal(int signal) { kill(state_->pid, signal); }

std::optional<int> ChildProcess::wait_for_exit(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // A status once found is kept, since a child can be reaped only once; later calls skip the
  // polling.
  while (!state_->status) {
    int raw = 0;
    pid_t done = waitpid(state_->pid, &raw, WNOHANG);
    if (done == state_->pid) {
      // A child ended by SIGKILL (9) gives 137.
      state_->status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
      break;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Let the reader drain what the child wrote before it ended.
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, std::chrono::seconds(5), [&] { return state_->output_closed; });
  return state_->status;
}

bool ChildProcess::wait_for_output(const std::string& text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  // The end of the output also ends the wait, so the text is looked for once more to tell the two
  // cases apart.
  return state_->changed.wait_for(lock, timeout, [&] {
    return state_->output.find(text) != std::string::npos || state_->output_closed;
  }) && state_->output.find(text) != std::string::npos;
}

std::string ChildProcess::output() const {
  std::lock_guard lock(state_->mutex);
  return state_->output;
}

TempDir::TempDir() {
  // mkdtemp replaces the six X's in place with a unique ending.
  std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-test-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // Taking an error code keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

void TempDir::write(const std::string& relative, const std::string& content) const {
  auto file = std::filesystem::path(path_) / relative;
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << content;
}

std::uint16_t http_listening_port(const std::string& output) {
  const auto at = output.find(kHttpListening);
  if (at == std::string::npos) return 0;
  const std::string line = output.substr(at, output.find('\n', at) - at);
  const auto port = static_cast<std::uint16_t>(std::stoi(line.substr(line.rfind(':') + 1)));
  // Whoever learns a server's port this way speaks to it: its answers are held to its document.
  check_answers_of(port);
  return port;
}

int grpc_listening_port(const std::string& output) {
  // The match runs to the last colon followed by digits, so [::1]:50051 gives 50051.
  static const std::regex listening("gRPC server listening on [^ \n]*:([0-9]+)");
  std::smatch match;
  if (!std::regex_search(output, match, listening)) return 0;
  return std::stoi(match[1]);
}

}  // namespace quorvel::testing
