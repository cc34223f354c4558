/*
 * Builds the application inside the test process: encryption key, pool and configuration first,
 * then the wiring steps, then the application state, and last the HTTP server over that state.
 * Options take effect at the stage they concern, and once the state is frozen as const it is no
 * longer replaced. Requests go through a real loopback connection, while create_user, scalar and
 * execute reach the services or the database directly. The database helpers settle queued writes
 * first, so they see what earlier requests left behind.
 */
#include "support/test_app.hpp"

#include <pqxx/pqxx>
#include <stdexcept>
#include <utility>

#include "crypto/secret_box.hpp"
#include "database/pool.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "logic/identity/saml/idp_metadata_fetch.hpp"
#include "rest/insight/stream/stream_hub.hpp"
#include "rest/routes.hpp"

namespace quorvel::testing {

TestApp::TestApp(TestAppOptions options) {
  // Set before anything is wired, so that code reading the variable during wiring finds it. The
  // member is declared first and thus destroyed last, which keeps the variable in place while the
  // server and the pool go down.
  key_env_.emplace(crypto::kEncryptionKeyVariable.data(), options.encryption_key);
  auto pool = db::Pool::connect(database_.url(), {.max_connections = options.pool_connections});
  if (!pool) throw std::runtime_error("pool: " + pool.error().debug());
  pool_ = std::move(*pool);

  auto config = std::make_shared<config::Config>();
  // Tests sign in far more often than people do; a test of a quota sets its own.
  config->auth.login_per_minute = 1'000'000;
  config->device_login.authorize_per_minute = 1'000'000;
  config->device_login.token_per_minute = 1'000'000;
  // Runs after the raised limits, so a test's own values win, and before the configuration is
  // shared as const.
  if (options.configure) options.configure(*config);
  config_ = config;

  wiring_ = startup::wire_repositories(config_, pool_);
  // Has to be in place before the wiring calls below, which receive `wiring_` as it stands at that
  // moment.
  wiring_.tessaron = options.tessaron;
  startup::wire_services(wiring_);
  startup::wire_evaluation(wiring_);
  startup::wire_revocation_channels(wiring_);
  // Needs the services wired above, and a failure ends the construction here instead of surfacing
  // later as failed sign-ins.
  if (auto ensured = wiring_.services->jwt_secrets->ensure_active_secret(); !ensured) {
    throw std::runtime_error("ensure_active_secret: " + ensured.error().debug());
  }
  startup::wire_secret_holders(wiring_);
  startup::wire_http_state(wiring_);
  auto state = startup::build_app_state(wiring_, nullptr);
  if (!state) throw std::runtime_error("build_app_state: " + state.error());
  // From here to the move into `state_` the state is still mutable, so every replacement of a part
  // belongs in this stretch.
  if (options.notify) state->notify = std::move(options.notify);
  // Only the state's key is dropped. The signing secret was ensured earlier, with the environment
  // variable still set as the options asked.
  if (!options.sso_secret_key) state->sso_secret_key = nullptr;
  if (options.idp_metadata_time_limit) {
    state->idp_metadata = std::make_shared<const logic::IdpMetadataFetcher>(
        outbound::curl_outgoing_http(), *options.idp_metadata_time_limit);
  }
  if (options.oidc) {
    state->oidc_client = std::make_shared<const logic::OidcClient>(
        outbound::curl_outgoing_http(), [] { return std::chrono::steady_clock::now(); },
        *options.oidc);
  }
  // Either option alone replaces the hub, and the other part then takes its defaults: with only
  // `stream_limits` given, the timing is a plain StreamTiming{}.
  if (options.stream_timing || options.stream_limits) {
    state->stream_hub = std::make_shared<rest::stream::StreamHub>(rest::stream::StreamHubSettings{
        .timing = options.stream_timing.value_or(rest::stream::StreamTiming{}),
        .limits = options.stream_limits.value_or(rest::stream::StreamLimits{})});
  }
  state_ = std::make_shared<const app::AppState>(std::move(*state));

  // Goes through the user service and comes before the server exists, so the administrator is
  // there for the very first request.
  if (options.create_admin) create_user(kAdminUsername, kAdminPassword, true);
  server_ = std::make_unique<ApiServer>(rest::app_settings(*state_).value(), state_,
                                        http::ServerSettings{}, options.blocking_threads);
}

TestApp::~TestApp() {
  // The streams' loads answer on the server's I/O threads, which go with it.
  if (state_ && state_->stream_hub) state_->stream_hub->stop();
  server_.reset();
}

logic::User TestApp::create_user(std::string_view username, std::string_view password,
                                 bool is_admin, bool is_temporary_password) {
  logic::CreateUserRequest request{
      .username = std::string(username),
      .password = std::string(password),
      .first_name = "First",
      .last_name = "Last",
      .email = std::string(username) + "@example.com",
      .is_admin = is_admin,
      .is_temporary_password = is_temporary_password,
  };
  auto user = state_->users->create_user(request);
  if (!user) throw std::runtime_error("create_user: " + user.error().debug());
  return std::move(*user);
}

HttpReply TestApp::login_reply(std::string_view username, std::string_view password) {
  return request("POST", "/api/v1/auth/login", std::nullopt,
                 nlohmann::json{{"username", username}, {"password", password}});
}

nlohmann::json TestApp::login(std::string_view username, std::string_view password) {
  auto reply = login_reply(username, password);
  if (reply.status != 200) {
    throw std::runtime_error("login of " + std::string(username) + " answered " +
                             std::to_string(reply.status) + ": " + reply.body);
  }
  return reply.json();
}

std::string TestApp::token(std::string_view username, std::string_view password) {
  return login(username, password).at("token").get<std::string>();
}

// Without a body no Content-Type is sent and the text is empty. A body holding a JSON null is a
// different case: it is sent as the text "null".
HttpReply TestApp::request(std::string_view method, std::string_view target,
                           std::optional<std::string_view> bearer,
                           std::optional<nlohmann::json> body) {
  Headers headers;
  if (bearer) headers = bearer_header(*bearer);
  std::string text;
  if (body) {
    headers.emplace_back("Content-Type", "application/json");
    text = body->dump();
  }
  return client().request(method, target, headers, text);
}

// Either writer may be absent from the wiring, hence the null checks.
void TestApp::settle() {
  if (wiring_.write_behind) wiring_.write_behind->flush();
  if (wiring_.evaluation_usage) wiring_.evaluation_usage->flush();
}

// Reads the first column of the first row only. A query without rows gives nullopt just as a NULL
// does, so a caller that must tell them apart should select a count.
std::optional<std::string> TestApp::scalar(std::string_view sql) {
  settle();
  auto connection = pool_->acquire();
  if (!connection) throw std::runtime_error("acquire: " + connection.error().debug());
  auto result = connection->exec(sql);
  if (!result) throw std::runtime_error("query: " + result.error().debug());
  if (result->empty() || (*result)[0][0].is_null()) return std::nullopt;
  return (*result)[0][0].c_str();
}

// Settling first puts queued writes into the database before the statement, so that they cannot
// land afterwards and undo what the test has just set up.
void TestApp::execute(std::string_view sql) {
  settle();
  auto connection = pool_->acquire();
  if (!connection) throw std::runtime_error("acquire: " + connection.error().debug());
  if (auto result = connection->exec(sql); !result) {
    throw std::runtime_error("statement: " + result.error().debug());
  }
}

Headers bearer_header(std::string_view token) {
  return {{"Authorization", "Bearer " + std::string(token)}};
}

}  // namespace quorvel::testing
