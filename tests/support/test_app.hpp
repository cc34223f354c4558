// The whole HTTP application over a fresh migrated database, wired as start-up wires it (with
// the guards in the chain and a signing secret ensured), served on a loopback port. For api
// tests of endpoints that need sign-in, users and the real chain.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "app/app_state.hpp"
#include "config/config.hpp"
#include "logic/identity/oidc/oidc_client.hpp"
#include "logic/identity/user.hpp"
#include "logic/judgment/client.hpp"
#include "rest/insight/stream/stream_hub.hpp"
#include "startup/wiring.hpp"
#include "support/api_server.hpp"
#include "support/env.hpp"
#include "support/http_client.hpp"
#include "support/migrated_database.hpp"

namespace quorvel::testing {

// A valid server encryption key the fixture sets for its lifetime (unless told otherwise).
inline constexpr std::string_view kTestEncryptionKey =
    "dGVzdC1lbmNyeXB0aW9uLWtleS0wMTIzNDU2Nzg5YWI=";

struct TestAppOptions {
  // Changes to the built-in configuration before the application is wired.
  std::function<void(config::Config&)> configure;
  // nullopt: QUORVEL_ENCRYPTION_KEY unset for the fixture's lifetime.
  std::optional<std::string> encryption_key = std::string(kTestEncryptionKey);
  // false: the application holds no key for SSO client secrets, as when the variable is unset
  // at start-up; the signing secret the fixture ensures is still sealed with the key above.
  bool sso_secret_key = true;
  // Creates "admin" / kAdminPassword, so that the bootstrap admin guard lets requests through.
  bool create_admin = true;
  // Replaces the application's notification sender (to capture what would be sent).
  logic::NotificationSender notify;
  // The sizes of the database pool and of the server's blocking pool; tests of contention
  // choose production's (5 and BlockingPool::kDefaultThreads).
  std::size_t pool_connections = 10;
  std::size_t blocking_threads = 8;
  // The periods of the dashboard streams' timers, for tests that cannot wait seconds.
  std::optional<rest::stream::StreamTiming> stream_timing;
  // The bounds of a dashboard stream, for tests that reach them with little.
  std::optional<rest::stream::StreamLimits> stream_limits;
  // The AI judgment client, as start-up builds one when a service key is set; null: none, so
  // AI judgments are unavailable.
  std::shared_ptr<const logic::judgment::TessaronClient> tessaron;
  // The total time limit of IdP metadata downloads, for tests of a stalled download.
  std::optional<std::chrono::milliseconds> idp_metadata_time_limit;
  // The OIDC client's settings (its request time limit, for tests of a stalled provider).
  std::optional<logic::OidcClientOptions> oidc;
};

class TestApp {
 public:
  static constexpr std::string_view kAdminUsername = "admin";
  static constexpr std::string_view kAdminPassword = "admin-password-1";

  explicit TestApp(TestAppOptions options = {});
  ~TestApp();
  TestApp(const TestApp&) = delete;
  TestApp& operator=(const TestApp&) = delete;

  MigratedDatabase& database() { return database_; }
  const std::shared_ptr<db::Pool>& pool() const { return pool_; }
  const app::AppState& state() const { return *state_; }
  startup::Wiring& wiring() { return wiring_; }
  const config::Config& config() const { return *config_; }
  ApiServer& server() { return *server_; }
  HttpClient client() const { return server_->client(); }

  // A local account created through the user service (no HTTP). Throws on failure.
  logic::User create_user(std::string_view username, std::string_view password,
                          bool is_admin = false, bool is_temporary_password = false);

  // POST /api/v1/auth/login; the reply as it came.
  HttpReply login_reply(std::string_view username, std::string_view password);
  // The login answer's JSON; throws unless the answer is 200.
  nlohmann::json login(std::string_view username, std::string_view password);
  // The access token of a fresh login.
  std::string token(std::string_view username, std::string_view password);
  std::string admin_token() { return token(kAdminUsername, kAdminPassword); }

  // Sends a request with an optional bearer token and JSON body (Content-Type set).
  HttpReply request(std::string_view method, std::string_view target,
                    std::optional<std::string_view> bearer = std::nullopt,
                    std::optional<nlohmann::json> body = std::nullopt);

  // Stores what the requests so far handed to the write-behind writer (policy records,
  // last-used times), as a reader that must see all of them does first.
  void settle();

  // A single value of a query, as text (NULL as nullopt), once settled. Throws on a database
  // error.
  std::optional<std::string> scalar(std::string_view sql);
  // Runs a statement once settled; throws on a database error.
  void execute(std::string_view sql);

 private:
  std::optional<ScopedEnv> key_env_;
  MigratedDatabase database_;
  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<const config::Config> config_;
  startup::Wiring wiring_;
  std::shared_ptr<const app::AppState> state_;
  std::unique_ptr<ApiServer> server_;
};

// {"Authorization", "Bearer <token>"}.
Headers bearer_header(std::string_view token);

}  // namespace quorvel::testing
