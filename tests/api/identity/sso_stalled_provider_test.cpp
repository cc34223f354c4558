// Sign-ins against an identity provider that takes connections and never answers, with the
// production sizes of the blocking pool and the database pool: a crowd of unauthenticated
// authorize requests must neither hold up the other callers (password login, teams, SCIM) nor
// wait longer than one fetch; the provider is asked once for all of them.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/uuid.hpp"
#include "logic/identity/oidc/oidc_client.hpp"
#include "support/eventually.hpp"
#include "support/integrations/loopback_http_server.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_stalled_provider_test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kFetchLimit = 4s;
// More than the server has blocking workers.
constexpr std::size_t kAuthorizes = BlockingPool::kDefaultThreads + 32;
constexpr std::string_view kUi = "https://ui.example.com";

TestAppOptions production_sizes() {
  TestAppOptions options;
  options.pool_connections = 5;
  options.blocking_threads = BlockingPool::kDefaultThreads;
  options.oidc = logic::OidcClientOptions{.request_time_limit = kFetchLimit};
  options.configure = [](config::Config& config) {
    config.allowed_origin = std::string(kUi);
    // The crowd comes from one address; the per-address quota is not what is under test.
    config.auth.sso_authorize_per_minute = 1'000'000;
  };
  return options;
}

class SsoStalledProviderTest : public ::testing::Test {
 protected:
  SsoStalledProviderTest() {
    admin_ = app_.admin_token();
    app_.create_user("alice", "alice-password-1");
    app_.execute("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id, "
                 "enabled) VALUES ('" + Uuid::v4().to_string() + "', 'stalled', 'Stalled', '" +
                 stalled_.base_url() + "', 'quorvel-client', TRUE)");
    const std::string scim_provider = Uuid::v4().to_string();
    app_.execute("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) "
                 "VALUES ('" + scim_provider + "', 'corp', 'Corp', 'https://idp.example.com', "
                 "'client')");
    auto issued = app_.request("POST", "/api/v1/sso/providers/" + scim_provider + "/scim-tokens",
                               admin_, nlohmann::json{{"name", "idp"}});
    EXPECT_EQ(issued.status, 201) << issued.body;
    scim_token_ = issued.json().value("token", "");
  }

  std::size_t fetches() const { return fetches_.load(); }

  std::atomic<std::size_t> fetches_{0};
  LoopbackHttpServer stalled_{[this](const LoopbackRequest&) {
    ++fetches_;
    return LoopbackReply{.stall = true};
  }};
  TestApp app_{production_sizes()};
  std::string admin_;
  std::string scim_token_;
};

TEST_F(SsoStalledProviderTest, ACrowdOfAuthorizesNeitherHoldsUpOtherCallersNorOutwaitsOneFetch) {
  struct Authorize {
    unsigned status = 0;
    std::string location;
    Clock::duration took{};
  };
  std::vector<Authorize> answers(kAuthorizes);
  std::vector<std::thread> crowd;
  for (auto& answer : answers) {
    crowd.emplace_back([this, &answer] {
      const auto started = Clock::now();
      const auto reply = app_.request("GET", "/api/v1/auth/sso/stalled/authorize");
      answer = {reply.status, reply.header("Location").value_or(""), Clock::now() - started};
    });
  }
  EXPECT_TRUE(eventually([&] { return fetches() > 0; }, 3s));
  // Let the rest of the crowd arrive.
  std::this_thread::sleep_for(200ms);

  // Behaviour, not a timing figure: each of these is answered long before the fetch ends.
  struct Other {
    std::string name;
    std::function<HttpReply()> call;
    unsigned status;
  };
  const std::vector<Other> others = {
      {"password login", [&] { return app_.login_reply("alice", "alice-password-1"); }, 200},
      {"teams", [&] { return app_.request("GET", "/api/v1/teams", admin_); }, 200},
      {"SCIM users",
       [&] {
         return app_.client().get("/api/v1/scim/v2/Users",
                                  {{"Authorization", "Bearer " + scim_token_}});
       },
       200},
      {"public providers", [&] { return app_.request("GET", "/api/v1/auth/sso/providers"); }, 200},
      {"provider administration",
       [&] { return app_.request("GET", "/api/v1/sso/providers", admin_); }, 200},
  };
  for (const auto& other : others) {
    SCOPED_TRACE(other.name);
    const auto started = Clock::now();
    const auto reply = other.call();
    EXPECT_EQ(reply.status, other.status) << reply.body;
    EXPECT_LT(Clock::now() - started, 2s);
  }

  for (auto& thread : crowd) thread.join();
  const std::string refused = std::string(kUi) + "/login?ssoError=sso_provider_error";
  Clock::duration slowest{};
  std::size_t misdirected = 0;
  for (const auto& answer : answers) {
    slowest = std::max(slowest, answer.took);
    if (answer.status != 302u || answer.location != refused) ++misdirected;
  }
  EXPECT_EQ(misdirected, 0u) << answers.front().status << " " << answers.front().location;
  EXPECT_LE(slowest, kFetchLimit + 1s);
  // One fetch for the whole crowd, and its failure is answered from memory for a while.
  EXPECT_EQ(fetches(), 1u);
  const auto started = Clock::now();
  const auto again = app_.request("GET", "/api/v1/auth/sso/stalled/authorize");
  EXPECT_EQ(again.header("Location"), refused);
  EXPECT_LT(Clock::now() - started, 2s);
  EXPECT_EQ(fetches(), 1u);
}

}  // namespace
}  // namespace quorvel::testing::sso_stalled_provider_test
