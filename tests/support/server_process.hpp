// The server binary started as the end-to-end tests start it: a folder of its own holding the
// logging and configuration of process.hpp, over a given database, the schedulers off, and a
// JSON client for its HTTP listener.
#pragma once

#include <chrono>
#include <expected>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "support/http_client.hpp"
#include "support/process.hpp"

namespace quorvel::testing {

// What a test changes of the standard server set-up.
struct ServerOptions {
  // TOML appended to the configuration file after its top-level keys, e.g. a [cluster] table.
  std::string extra_config;
  // YAML appended to the logging file, e.g. a `loggers:` table raising one target's level.
  std::string extra_logging;
  // Further variables of its environment: a value sets one, nullopt removes it. They apply
  // after the standard ones.
  std::map<std::string, std::optional<std::string>> env;
};

class ServerProcess {
 public:
  ServerProcess(const std::string& program, const std::string& database_url,
                const ServerOptions& options = {});

  // Waits for the HTTP listener (start-up has applied the migrations by then).
  bool wait_for_http(std::chrono::milliseconds timeout);

  // A JSON request (a null body sends none) over one connection kept for the process, with
  // `token` as its bearer when given.
  HttpReply send(std::string_view method, std::string_view target,
                 const nlohmann::json& body = nullptr, std::string_view token = {});

  ChildProcess& process() { return *process_; }
  std::string output() const { return process_->output(); }

 private:
  TempDir dir_;
  std::unique_ptr<ChildProcess> process_;
  std::unique_ptr<HttpClient> client_;
};

// The first administrator ("root") of a server without users, made through the API and signed
// in: its token. The error names the step that failed and its answer.
std::expected<std::string, std::string> sign_in_first_admin(ServerProcess& server);

// What an SDK that evaluates needs, made through the API of a server without users: the first
// administrator ("root"), signed in; a team of the given name; a system client of that team
// whose token may evaluate.
struct EvaluatingTeam {
  std::string admin_token;
  std::string team_id;
  std::string client_token;
  std::string client_id;
};
// The error names the step that failed and its answer.
std::expected<EvaluatingTeam, std::string> set_up_evaluating_team(ServerProcess& server,
                                                                  std::string_view team_name);

}  // namespace quorvel::testing
