// A sign-in through an independent OpenID provider (oidc-provider, run by Node.js on loopback):
// the server's authorize leg, the provider's own login and consent steps driven over HTTP with
// its cookies as a browser would, the server's callback handing the web UI its one-time code, the
// exchange of that code for a session, and a signed-in call with the session's token. Once with
// an RS256 and once with an ES256 signing key, each made when the provider starts.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "support/http_client.hpp"
#include "support/process.hpp"
#include "support/server_process.hpp"
#include "support/test_database.hpp"
#include "support/url_query.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_oidc_test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr auto kTimeout = 60s;
constexpr std::string_view kSlug = "e2e-idp";
constexpr std::string_view kClientId = "quorvel-e2e";
constexpr std::string_view kClientSecret = "e2e-client-secret";
constexpr std::string_view kUiBase = "http://localhost:5173";

struct Url {
  std::uint16_t port = 0;
  std::string target;  // path and query
};

// "http://127.0.0.1:<port><target>"; a bare target stays on `origin_port`.
Url split_url(const std::string& url, std::uint16_t origin_port) {
  constexpr std::string_view kLoopback = "http://127.0.0.1:";
  if (!url.starts_with(kLoopback)) return {origin_port, url};
  const auto rest = url.substr(kLoopback.size());
  const auto slash = rest.find('/');
  return {static_cast<std::uint16_t>(std::stoi(rest.substr(0, slash))),
          slash == std::string::npos ? "/" : rest.substr(slash)};
}


// What a browser keeps between the legs: a cookie jar per origin (paths are not told apart: each
// name is the latest one set), and one connection per origin.
class Browser {
 public:
  HttpReply go(std::string_view method, const Url& url, const std::string& form = {}) {
    auto& client = clients_.try_emplace(url.port, "127.0.0.1", url.port).first->second;
    Headers headers;
    std::string cookie;
    for (const auto& [name, value] : jar_[url.port])
      cookie += (cookie.empty() ? "" : "; ") + name + "=" + value;
    if (!cookie.empty()) headers.emplace_back("Cookie", cookie);
    if (!form.empty()) headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
    HttpReply reply = client.request(method, url.target, headers, form);
    for (const auto& [name, value] : reply.headers) {
      if (!text::iequals_ascii(name, "Set-Cookie")) continue;
      const auto pair = value.substr(0, value.find(';'));
      const auto eq = pair.find('=');
      const std::string cookie_name = pair.substr(0, eq);
      const std::string cookie_value = eq == std::string::npos ? "" : pair.substr(eq + 1);
      if (cookie_value.empty() || value.find("Max-Age=0") != std::string::npos) {
        jar_[url.port].erase(cookie_name);
      } else {
        jar_[url.port][cookie_name] = cookie_value;
      }
    }
    return reply;
  }

  std::optional<std::string> cookie(std::uint16_t port, const std::string& name) {
    const auto found = jar_[port].find(name);
    if (found == jar_[port].end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::uint16_t, HttpClient> clients_;
  std::map<std::uint16_t, std::map<std::string, std::string>> jar_;
};

class SsoOidcSignIn : public ::testing::TestWithParam<std::string> {};

TEST_P(SsoOidcSignIn, APersonSignsInThroughTheProviderAndCallsTheApi) {
  const std::string alg = GetParam();
  TestDatabase database;
  ServerProcess server(
      QUORVEL_SERVER_BINARY, database.url(),
      ServerOptions{.extra_config = "[network]\noutbound_allow = [\"127.0.0.1\"]\n",
                    .env = {{"QUORVEL_SSO_E2E_IDP_CLIENT_SECRET", std::string(kClientSecret)}}});
  ASSERT_TRUE(server.wait_for_http(kTimeout)) << server.output();
  // A server in use: its first administrator exists.
  ASSERT_TRUE(sign_in_first_admin(server).has_value());
  const std::uint16_t server_port = http_listening_port(server.output());
  const std::string callback =
      fmt::format("http://127.0.0.1:{}/api/v1/auth/sso/{}/callback", server_port, kSlug);

  ChildProcess idp(ProcessOptions{
      .program = "/usr/bin/env",
      .args = {"node", std::string(QUORVEL_NODE_CLIENT_DIR) + "/oidc_provider.mjs", alg, callback,
               std::string(kClientId), std::string(kClientSecret)},
      .working_dir = QUORVEL_NODE_CLIENT_DIR,
      .env = {}});
  ASSERT_TRUE(idp.wait_for_output("listening http://127.0.0.1:", kTimeout))
      << idp.output() << "\n(the provider's package comes from scripts/setup: npm ci in "
      << QUORVEL_NODE_CLIENT_DIR << ")";
  const std::string listening = idp.output().substr(idp.output().find("listening ") + 10);
  const std::string issuer = listening.substr(0, listening.find('\n'));

  // The provider as an administrator would register it; its secret comes from the environment.
  auto pool = db::Pool::connect(database.url());
  ASSERT_TRUE(pool.has_value()) << pool.error().debug();
  ASSERT_TRUE((*pool)
                  ->exec(fmt::format(
                      "INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id, "
                      "role_sync_mode, enabled) VALUES ('{}', '{}', 'E2E IdP', '{}', '{}', 'off', "
                      "TRUE)",
                      Uuid::v4().to_string(), kSlug, issuer, kClientId))
                  .has_value());

  Browser browser;
  // The server's authorize leg: the state cookie, and off to the provider.
  auto reply = browser.go(
      "GET", {server_port, fmt::format("/api/v1/auth/sso/{}/authorize?redirect=%2Fflags", kSlug)});
  ASSERT_EQ(reply.status, 302u) << reply.body << server.output();
  ASSERT_TRUE(browser.cookie(server_port, "quorvel_sso_state").has_value());
  std::string location = reply.header("Location").value_or("");
  ASSERT_TRUE(location.starts_with(issuer)) << location;
  const std::uint16_t idp_port = split_url(location, 0).port;

  // The provider's own legs: login, then consent, each a page and a form posted back.
  reply = browser.go("GET", split_url(location, idp_port));
  for (const std::string_view step : {"login", "consent"}) {
    SCOPED_TRACE(step);
    ASSERT_EQ(reply.status, 303u) << reply.body << idp.output();
    location = reply.header("Location").value_or("");
    reply = browser.go("GET", split_url(location, idp_port));
    ASSERT_EQ(reply.status, 200u) << reply.body << idp.output();
    ASSERT_EQ(reply.json().at("prompt").get<std::string>(), step);
    const std::string uid = reply.json().at("uid");
    reply = browser.go("POST",
                       {idp_port, fmt::format("/interaction/{}/{}", uid,
                                              step == "login" ? "login" : "confirm")},
                       "login=fay");
    ASSERT_EQ(reply.status, 303u) << reply.body << idp.output();
    reply = browser.go("GET", split_url(reply.header("Location").value_or(""), idp_port));
  }
  // Back to the server's callback with the code and the state.
  ASSERT_EQ(reply.status, 303u) << reply.body << idp.output();
  location = reply.header("Location").value_or("");
  ASSERT_TRUE(location.starts_with(callback + "?")) << location;

  reply = browser.go("GET", split_url(location, server_port));
  ASSERT_EQ(reply.status, 302u) << reply.body;
  EXPECT_EQ(reply.header("Cache-Control"), "no-store");
  EXPECT_FALSE(browser.cookie(server_port, "quorvel_sso_state").has_value());
  location = reply.header("Location").value_or("");
  ASSERT_TRUE(location.starts_with(std::string(kUiBase) + "/auth/sso/complete?"))
      << location << "\n" << server.output() << idp.output();
  EXPECT_EQ(query_value(location, "redirect"), "/flags");
  const auto code = query_value(location, "code");
  ASSERT_TRUE(code.has_value()) << location;

  // The account was provisioned with the e-mail that the provider gives only at userinfo (its
  // ID tokens carry no profile claims in this flow).
  const auto account =
      (*pool)->exec("SELECT u.email FROM users u JOIN user_identities i ON i.user_id = u.id "
                    "WHERE i.subject = 'fay' AND u.auth_source = 'sso'");
  ASSERT_TRUE(account.has_value()) << account.error().debug();
  ASSERT_EQ(account->size(), 1u);
  EXPECT_EQ((*account)[0][0].as<std::string>(), "fay@example.com");

  // The one-time code becomes a session, once.
  const auto exchanged = server.send("POST", "/api/v1/auth/sso/exchange", json{{"code", *code}});
  ASSERT_EQ(exchanged.status, 200u) << exchanged.body << server.output();
  const auto session = exchanged.json();
  EXPECT_EQ(session.at("user").at("email"), "fay@example.com");
  EXPECT_EQ(server.send("POST", "/api/v1/auth/sso/exchange", json{{"code", *code}}).status, 401u);

  // A signed-in call with the issued token.
  const std::string user_id = session.at("user").at("id");
  const auto me = server.send("GET", "/api/v1/users/" + user_id, nullptr,
                              session.at("token").get<std::string>());
  EXPECT_EQ(me.status, 200u) << me.body;
  EXPECT_EQ(me.json().value("email", ""), "fay@example.com");
  EXPECT_EQ(server.send("GET", "/api/v1/users/" + user_id).status, 401u);
}

INSTANTIATE_TEST_SUITE_P(Keys, SsoOidcSignIn, ::testing::Values("RS256", "ES256"));

}  // namespace
}  // namespace quorvel::testing::sso_oidc_test
