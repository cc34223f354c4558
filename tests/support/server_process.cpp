#include "support/server_process.hpp"

namespace quorvel::testing {

ServerProcess::ServerProcess(const std::string& program, const std::string& database_url) {
  dir_.write("logging.yaml", kServerLogging);
  dir_.write("config.toml", kServerConfig);
  process_ = std::make_unique<ChildProcess>(
      ProcessOptions{.program = program,
                     .working_dir = dir_.path(),
                     .env = {{"DATABASE_URL", database_url},
                             {"QUORVEL_ENCRYPTION_KEY", kServerEncryptionKey},
                             {"QUORVEL_DISABLE_SCHEDULERS", "1"},
                             {"CINDRAL_CONFIG", std::nullopt}}});
}

bool ServerProcess::wait_for_http(std::chrono::milliseconds timeout) {
  return process_->wait_for_output(kHttpListening, timeout);
}

HttpReply ServerProcess::send(std::string_view method, std::string_view target,
                              const nlohmann::json& body, std::string_view token) {
  if (!client_) client_ = std::make_unique<HttpClient>("127.0.0.1", http_listening_port(output()));
  Headers headers{{"Content-Type", "application/json"}};
  if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
  return client_->request(method, target, headers, body.is_null() ? "" : body.dump());
}

}  // namespace quorvel::testing
