// What a newcomer does with a fresh installation: start the server on an empty database, learn
// that no administrator exists, create one, sign in, create a colleague, list, change and
// disable that colleague, and see the colleague's session end.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/test_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::newcomer_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Walks one server process through a single chain of requests, each step using what the last one
// returned: the port from the output, then the administrator's token, then the colleague's id and
// token. Steps whose results are needed later use ASSERT, so a failure stops the chain there. The
// final refusal means something only because the same request, with the same token, succeeded
// earlier.
constexpr auto kTimeout = 60s;
constexpr const char* kListening = kHttpListening;

// Holds no token of its own: the caller passes one with each request, so a single object can act
// as nobody, as the administrator and as the colleague in turn.
class Session {
 public:
  explicit Session(std::uint16_t port) : client_("127.0.0.1", port) {}

  // An empty token leaves out the Authorization header, and a missing body leaves out the content
  // type and sends an empty string. An empty JSON object still counts as a body and goes out as
  // "{}".
  HttpReply send(std::string_view method, std::string_view target,
                 std::optional<json> body = std::nullopt, std::string_view token = {}) {
    Headers headers;
    if (!token.empty()) headers.emplace_back("Authorization", "Bearer " + std::string(token));
    if (body) headers.emplace_back("Content-Type", "application/json");
    return client_.request(method, target, headers, body ? body->dump() : "");
  }

 private:
  HttpClient client_;
};

TEST(Newcomer, FromAnEmptyDatabaseToAColleagueWhoseSessionEnds) {
  TestDatabase database;
  // Declared before the server, so it is destroyed after it: the working directory outlasts the
  // process that runs in it.
  TempDir dir;
  dir.write("logging.yaml", kServerLogging);
  dir.write("config.toml", kServerConfig);
  ChildProcess server(ProcessOptions{.program = QUORVEL_SERVER_BINARY,
                                     .working_dir = dir.path(),
                                     .env = {{"DATABASE_URL", database.url()},
                                             {"QUORVEL_ENCRYPTION_KEY", kServerEncryptionKey},
                                             {"CINDRAL_CONFIG", std::nullopt}}});
  ASSERT_TRUE(server.wait_for_output(kListening, kTimeout)) << server.output();
  // The port is parsed from the server's output, so this must follow the wait for the listening
  // line.
  Session http(http_listening_port(server.output()));

  auto status = http.send("GET", "/api/v1/auth/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["adminConfigured"], false);

  const json admin{{"username", "root"},
                   {"password", "root-password"},
                   {"firstName", "Grace"},
                   {"lastName", "Hopper"},
                   {"email", "root@example.com"}};
  // Sent without a token, as there is no account yet that could sign in.
  ASSERT_EQ(http.send("POST", "/api/v1/admins", admin).status, 201);
  EXPECT_EQ(http.send("GET", "/api/v1/auth/status").json()["adminConfigured"], true);

  auto login = http.send("POST", "/api/v1/auth/login",
                         json{{"username", "root"}, {"password", "root-password"}});
  ASSERT_EQ(login.status, 200) << login.body;
  const std::string admin_token = login.json()["token"];

  // With isTemporaryPassword false, ada can use her session straight away, without changing the
  // password first.
  const json colleague{{"username", "ada"},          {"password", "ada-password"},
                       {"firstName", "Ada"},         {"lastName", "Lovelace"},
                       {"email", "ada@example.com"}, {"isTemporaryPassword", false}};
  auto created = http.send("POST", "/api/v1/users", colleague, admin_token);
  ASSERT_EQ(created.status, 201) << created.body;
  const std::string ada_id = created.json()["id"];

  auto listed = http.send("GET", "/api/v1/users", std::nullopt, admin_token);
  ASSERT_EQ(listed.status, 200);
  // The total is 2 because root, made through the admins endpoint, is counted along with ada.
  EXPECT_EQ(listed.json()["meta"]["total"], 2);

  auto ada_login = http.send("POST", "/api/v1/auth/login",
                             json{{"username", "ada"}, {"password", "ada-password"}});
  ASSERT_EQ(ada_login.status, 200) << ada_login.body;
  const std::string ada_token = ada_login.json()["token"];
  // Shows that the token works before the account is disabled, which gives the 401 below something
  // to be compared with.
  EXPECT_EQ(http.send("GET", "/api/v1/users/" + ada_id, std::nullopt, ada_token).status, 200);

  auto renamed =
      http.send("PATCH", "/api/v1/users/" + ada_id, json{{"lastName", "Byron"}}, admin_token);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["lastName"], "Byron");

  auto disabled =
      http.send("PATCH", "/api/v1/users/" + ada_id, json{{"enabled", false}}, admin_token);
  ASSERT_EQ(disabled.status, 200) << disabled.body;
  // Ada's token was issued before the change and she has not signed out, so the refusal shows that
  // disabling an account also ends sessions already open.
  auto refused = http.send("GET", "/api/v1/users/" + ada_id, std::nullopt, ada_token);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.json()["error"], "log_in_required");
}

}  // namespace
}  // namespace quorvel::testing::newcomer_test
