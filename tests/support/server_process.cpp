/*
 * Runs the server binary as a child process in a temporary folder and talks to it over loopback
 * HTTP. The constructor writes the logging and configuration files first, because the child is
 * started with that folder as its working directory. Call wait_for_http before the first send,
 * which reads the listening port from the child's output. The two set-up helpers work through send
 * alone, and set_up_evaluating_team builds on the token that sign_in_first_admin returns.
 */
#include "support/server_process.hpp"

#include <string>

namespace quorvel::testing {

ServerProcess::ServerProcess(const std::string& program, const std::string& database_url,
                             const ServerOptions& options) {
  dir_.write("logging.yaml", std::string(kServerLogging) + options.extra_logging);
  dir_.write("config.toml", std::string(kServerConfig) + options.extra_config);
  // CINDRAL_CONFIG is removed, so a value set in the environment of the test run does not reach
  // the child.
  std::map<std::string, std::optional<std::string>> env = {
      {"DATABASE_URL", database_url},
      {"QUORVEL_ENCRYPTION_KEY", kServerEncryptionKey},
      {"QUORVEL_DISABLE_SCHEDULERS", "1"},
      {"CINDRAL_CONFIG", std::nullopt}};
  // insert_or_assign lets a test replace a standard variable, or drop it with nullopt; a plain
  // insert would keep the standard entry.
  for (const auto& [name, value] : options.env) env.insert_or_assign(name, value);
  process_ = std::make_unique<ChildProcess>(
      ProcessOptions{.program = program, .working_dir = dir_.path(), .env = std::move(env)});
}

bool ServerProcess::wait_for_http(std::chrono::milliseconds timeout) {
  return process_->wait_for_output(kHttpListening, timeout);
}

HttpReply ServerProcess::send(std::string_view method, std::string_view target,
                              const nlohmann::json& body, std::string_view token) {
  // The client is made on first use, since the port is known only once the server has printed it;
  // later calls reuse that client and do not read the output again.
  if (!client_) client_ = std::make_unique<HttpClient>("127.0.0.1", http_listening_port(output()));
  Headers headers{{"Content-Type", "application/json"}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return client_->request(method, target, headers, body.is_null() ? "" : body.dump());
}

namespace {

// Both helpers below carry a std::string as their error, so this one result converts to either
// return type.
std::unexpected<std::string> step_failed(std::string_view step, const HttpReply& reply) {
  return std::unexpected(std::string(step) + " answered " + std::to_string(reply.status) + ": " +
                         reply.body);
}

}  // namespace

std::expected<std::string, std::string> sign_in_first_admin(ServerProcess& server) {
  using nlohmann::json;
  const auto admin = server.send("POST", "/api/v1/admins",
                                 json{{"username", "root"},
                                      {"password", "root-password"},
                                      {"firstName", "Grace"},
                                      {"lastName", "Hopper"},
                                      {"email", "root@example.com"}});
  if (admin.status != 201) return step_failed("creating the administrator", admin);
  const auto login = server.send("POST", "/api/v1/auth/login",
                                 json{{"username", "root"}, {"password", "root-password"}});
  if (login.status != 200) return step_failed("signing in", login);
  return login.json()["token"].get<std::string>();
}

std::expected<EvaluatingTeam, std::string> set_up_evaluating_team(ServerProcess& server,
                                                                  std::string_view team_name) {
  using nlohmann::json;
  // This creates "root" itself, so it has to run on a server where that administrator does not
  // exist yet.
  auto token = sign_in_first_admin(server);
  if (!token) return std::unexpected(std::move(token.error()));
  EvaluatingTeam made;
  made.admin_token = std::move(*token);
  const auto team =
      server.send("POST", "/api/v1/teams", json{{"name", team_name}}, made.admin_token);
  if (team.status != 201) return step_failed("creating the team", team);
  // The team's id becomes part of the path of the next request, so the team has to be made before
  // its client.
  made.team_id = team.json()["id"];
  const auto client = server.send(
      "POST", "/api/v1/teams/" + made.team_id + "/system-clients",
      json{{"name", "sdk"}, {"expiresAt", "2999-01-01T00:00:00Z"}, {"scopes", {"evaluate"}}},
      made.admin_token);
  if (client.status != 201) return step_failed("creating the system client", client);
  // The answer holds the token at its top level but the id inside "systemClient".
  made.client_token = client.json()["token"];
  made.client_id = client.json()["systemClient"]["id"];
  return made;
}

}  // namespace quorvel::testing
