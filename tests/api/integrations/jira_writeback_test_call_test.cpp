// The check of a Jira integration's stored write-back settings over HTTP, against a fake Jira on
// loopback: the one call it makes with the stored credential, what each answer or silence of
// Jira comes to (always 200), the settings it refuses before calling, no credential in any
// answer, record or log line, an I/O thread left free while Jira is waited for, and who may
// call.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/integrations/jira_writeback_fixture.hpp"
#include "crypto/base64.hpp"
#include "outbound/outgoing_http.hpp"
#include "support/held_port.hpp"
#include "support/integrations/fake_jira.hpp"
#include "support/log_capture.hpp"
#include "support/outbound_allow.hpp"

namespace quorvel::testing::jira_writeback_test_call_test {
namespace {

using jira_writeback_fixture::integration_path;
using jira_writeback_fixture::VariantServer;
using nlohmann::json;
using team_member_fixture::expect_error;
using team_member_fixture::ordered_keys;

constexpr char kToken[] = "ATATT3xFfGF0-cloud.token_value";
constexpr char kPat[] = "dc-personal-access-token-1";
constexpr char kEmail[] = "bot@example.com";

json outcome(bool ok, std::optional<unsigned> status, std::string message) {
  return {{"ok", ok},
          {"status", status ? json(*status) : json(nullptr)},
          {"message", std::move(message)}};
}

// A transport that holds every call until released (or 10 s at most, so that a server that
// waited for it on an I/O thread fails the test instead of hanging it), then answers that the
// time ran out.
class HeldTransport : public outbound::OutgoingHttp {
 public:
  outbound::OutgoingResult send(const outbound::OutgoingRequest& request,
                                const outbound::OutgoingLimits&) const override {
    std::unique_lock lock(mutex_);
    urls_.push_back(request.url);
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
    return std::unexpected(outbound::OutgoingFailure::Timeout);
  }
  // True once `count` calls are held.
  bool wait_for_calls(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, std::chrono::seconds(5), [&] { return urls_.size() >= count; });
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  std::vector<std::string> urls() const {
    std::lock_guard lock(mutex_);
    return urls_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  mutable std::vector<std::string> urls_;
  bool released_ = false;
};

class JiraWritebackTestCallTest : public jira_writeback_fixture::JiraWritebackApiTest {
 protected:
  void SetUp() override {
    insecure_ = std::make_unique<VariantServer>(*app_, jira_writeback_fixture::allow_insecure_http);
  }

  // An integration on the fake's site (under `context_path`) with write-back on: Cloud with
  // the account e-mail and kToken, or Data Center with kPat.
  std::string configured(std::string_view name, bool data_center = false,
                         std::string_view context_path = {}) {
    const std::string id = create_id(name, jira_.base_url() + std::string(context_path));
    json body{{"enabled", true}, {"comments", true}, {"remoteLink", false}};
    if (data_center) {
      body.update({{"authKind", "dc_pat"}, {"credential", kPat}});
    } else {
      body.update({{"authKind", "cloud_basic"}, {"accountEmail", kEmail}, {"credential", kToken}});
    }
    const auto reply = insecure_->request("PUT", integration_path(id, "/writeback"), *admin_, body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return id;
  }

  // The test as a server that allows http Jira sites answers it.
  HttpReply test_call(std::string_view id, const std::string* token = nullptr) {
    return insecure_->request("POST", integration_path(id, "/writeback/test"),
                              token ? *token : *admin_);
  }
  // The same on the suite's own server, which requires https.
  HttpReply strict_test_call(std::string_view id) {
    return app_->request("POST", integration_path(id, "/writeback/test"), *admin_);
  }

  FakeJira jira_;
  std::unique_ptr<VariantServer> insecure_;
};

TEST_F(JiraWritebackTestCallTest, OneCallAsksJiraWhoTheStoredCredentialBelongsTo) {
  const std::string basic = "Basic " + crypto::base64_encode(std::string(kEmail) + ":" + kToken);
  struct Case {
    std::string what;
    bool data_center;
    std::string context_path;
    std::string path;
    std::string authorization;
  };
  const std::vector<Case> cases = {
      {"Cloud", false, "", "/rest/api/3/myself", basic},
      {"Data Center under a context path", true, "/jira/", "/jira/rest/api/2/myself",
       std::string("Bearer ") + kPat},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = configured(fmt::format("Asked {}", ++n), c.data_center, c.context_path);
    const auto before = stored_state(id);
    const auto calls = jira_.calls().size();
    const auto reply = test_call(id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(ordered_keys(reply.body), (std::vector<std::string>{"ok", "status", "message"}));
    EXPECT_EQ(reply.json(), outcome(true, 200, "connected as Fake Jira User"));
    ASSERT_EQ(jira_.calls().size(), calls + 1);
    const auto call = jira_.calls().back();
    EXPECT_EQ(call.method, "GET");
    EXPECT_EQ(call.path, c.path);
    EXPECT_EQ(call.query, "");
    EXPECT_EQ(call.authorization, c.authorization);
    EXPECT_EQ(call.body, "");
    // Nothing is stored or recorded, and the write-back state is as it was.
    EXPECT_EQ(stored_state(id), before);
  }
}

TEST_F(JiraWritebackTestCallTest, EveryAnswerOfJiraIsReportedAsAResult) {
  const std::string id = configured("Answers");
  const std::string late_name =
      json{{"accountId", std::string(400, 'a')}, {"displayName", "Grace"}}.dump();
  const std::string cut_name =
      json{{"displayName", "Big"}, {"padding", std::string(70'000, 'p')}}.dump();
  struct Case {
    std::string what;
    FakeJiraReply reply;
    json answer;
  };
  const std::vector<Case> cases = {
      {"a name", FakeJiraReply::with_status(200, R"({"displayName":"Ada"})"),
       outcome(true, 200, "connected as Ada")},
      {"a name after 300 characters", FakeJiraReply::with_status(200, late_name),
       outcome(true, 200, "connected as Grace")},
      {"a name that is a number", FakeJiraReply::with_status(200, R"({"displayName":42})"),
       outcome(true, 200, "connected")},
      {"no name", FakeJiraReply::with_status(200, R"({"accountId":"x"})"),
       outcome(true, 200, "connected")},
      {"not JSON", FakeJiraReply::with_status(200, "<html>hello</html>"),
       outcome(true, 200, "connected")},
      {"a JSON array", FakeJiraReply::with_status(200, R"([{"displayName":"Ada"}])"),
       outcome(true, 200, "connected")},
      {"no content", FakeJiraReply::with_status(204), outcome(true, 204, "connected")},
      {"a body cut at 64 KiB", FakeJiraReply::with_status(200, cut_name),
       outcome(true, 200, "connected")},
      {"401", FakeJiraReply::with_status(401, "Unauthorized"),
       outcome(false, 401, "Jira returned 401")},
      {"403", FakeJiraReply::with_status(403, R"({"displayName":"Ada"})"),
       outcome(false, 403, "Jira returned 403")},
      {"429", FakeJiraReply::too_many("30"), outcome(false, 429, "Jira returned 429")},
      {"500", FakeJiraReply::with_status(500, "boom"), outcome(false, 500, "Jira returned 500")},
      {"a redirect, not followed", FakeJiraReply::redirect(302, "/rest/api/3/myself"),
       outcome(false, 302, "Jira returned 302")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto calls = jira_.calls().size();
    jira_.script(c.reply);
    const auto reply = test_call(id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), c.answer);
    EXPECT_EQ(jira_.calls().size(), calls + 1);
  }
}

TEST_F(JiraWritebackTestCallTest, NoAnswerIsReportedAsJiraUnreachable) {
  const std::string id = configured("Unreachable");
  // Nothing listens on the port.
  app_->execute(fmt::format(
      "UPDATE jira_integrations SET jira_base_url = 'http://127.0.0.1:{}' WHERE id = '{}'",
      unused_fixed_port(), id));
  const auto refused = test_call(id);
  ASSERT_EQ(refused.status, 200) << refused.body;
  EXPECT_EQ(refused.json(), outcome(false, std::nullopt, "could not reach Jira: connect"));

  // A site that takes the calls and never answers, until the transport gives up on them: the
  // server goes on answering other requests meanwhile. The transport's own 10 s are the client
  // tests' concern; here it holds the calls until the test lets them fail as timed out.
  auto held = std::make_shared<HeldTransport>();
  VariantServer holding(*app_, [&](app::AppState& state) {
    jira_writeback_fixture::allow_insecure_http(state);
    state.outgoing_http = held;
  });
  // As many waiting calls as the test server has I/O threads: were any of them waited for on
  // an I/O thread, no thread would be left to answer the requests below.
  constexpr std::size_t kIoThreads = 2;
  std::vector<std::future<HttpReply>> waiting;
  for (std::size_t i = 0; i < kIoThreads; ++i) {
    waiting.push_back(std::async(std::launch::async, [&] {
      return holding.request("POST", integration_path(id, "/writeback/test"), *admin_);
    }));
  }
  ASSERT_TRUE(held->wait_for_calls(kIoThreads));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(holding.request("GET", integration_path(id), *admin_).status, 200);
  }
  for (auto& call : waiting) {
    EXPECT_EQ(call.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  }
  held->release();
  for (auto& call : waiting) {
    const auto timed_out = call.get();
    ASSERT_EQ(timed_out.status, 200) << timed_out.body;
    EXPECT_EQ(timed_out.json(), outcome(false, std::nullopt, "could not reach Jira: timeout"));
  }
  for (const auto& url : held->urls()) EXPECT_TRUE(url.ends_with("/rest/api/3/myself")) << url;
}

// A stored site on an internal address gets no connection and so never the credential: the
// address is judged after the name is resolved, however the host is spelled.
TEST_F(JiraWritebackTestCallTest, AnInternalSiteIsNotConnectedTo) {
  const std::string id = configured("Internal");
  const std::string port = std::to_string(jira_.port());
  const ScopedAddressPolicy refuse_all(outbound::AddressPolicy{});
  const LogCapture log;
  const std::vector<std::pair<std::string, std::string>> sites = {
      {"http://169.254.169.254", "169.254.169.254 refused: a link-local address"},
      {"http://10.0.0.1", "10.0.0.1 refused: a private address"},
      {"http://127.0.0.1:" + port, "127.0.0.1 refused: a loopback address"},
      {"http://0x7f000001:" + port, "127.0.0.1 refused: a loopback address"},
      {"http://2130706433:" + port, "127.0.0.1 refused: a loopback address"},
      {"http://[::1]:" + port, "::1 refused: a loopback address"},
  };
  for (const auto& [site, refusal] : sites) {
    SCOPED_TRACE(site);
    app_->execute(fmt::format("UPDATE jira_integrations SET jira_base_url = '{}' WHERE id = '{}'",
                              site, id));
    const auto reply = test_call(id);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json(), outcome(false, std::nullopt, "could not reach Jira: connect"));
    EXPECT_TRUE(log.contains(spdlog::level::warn,
                             "outgoing connection to " + refusal +
                                 " (list it in [network] outbound_allow to allow it)"));
  }
  EXPECT_TRUE(jira_.calls().empty());
}

TEST_F(JiraWritebackTestCallTest, TheCredentialIsInNoAnswerRecordOrLogLine) {
  const std::string cloud = configured("Secret cloud");
  const std::string data_center = configured("Secret data center", true);
  const std::string basic_text = crypto::base64_encode(std::string(kEmail) + ":" + kToken);
  LogCapture logs;
  std::vector<std::string> bodies;
  const std::vector<std::pair<std::string, std::vector<std::string>>> integrations = {
      {cloud, {kToken, basic_text}}, {data_center, {kPat}}};
  for (const auto& [id, secrets] : integrations) {
    // Jira repeating the credential in its answer, even as the caller's name.
    jira_.script(FakeJiraReply::echo());
    const auto echoed = test_call(id);
    EXPECT_EQ(echoed.json(), outcome(true, 200, "connected")) << echoed.body;
    bodies.push_back(echoed.body);
    for (const auto& secret : secrets) {
      jira_.script(FakeJiraReply::with_status(200, json{{"displayName", "x " + secret}}.dump()));
      const auto named = test_call(id);
      EXPECT_EQ(named.json(), outcome(true, 200, "connected as x ***")) << named.body;
      bodies.push_back(named.body);
    }
    jira_.script(FakeJiraReply::with_status(401, secrets.front()));
    bodies.push_back(test_call(id).body);
  }
  // The credential the call was made with is taken out of the name.
  jira_.script(FakeJiraReply::with_status(200, json{{"displayName", kToken}}.dump()));
  EXPECT_EQ(test_call(cloud).json()["message"], "connected as ***");
  jira_.script(FakeJiraReply::with_status(200, json{{"displayName", kPat}}.dump()));
  EXPECT_EQ(test_call(data_center).json()["message"], "connected as ***");

  bodies.push_back(all_activity_text(cloud) + all_activity_text(data_center));
  for (const auto& record : logs.records()) bodies.push_back(record.message);
  for (const auto& text : bodies) {
    EXPECT_EQ(text.find(kToken), std::string::npos) << text;
    EXPECT_EQ(text.find(kPat), std::string::npos) << text;
    EXPECT_EQ(text.find(basic_text), std::string::npos) << text;
  }
}

TEST_F(JiraWritebackTestCallTest, SwitchedOffAndPausedSettingsAreTestedToo) {
  struct Case {
    std::string what;
    std::string change;
  };
  const std::vector<Case> cases = {
      {"write-back off", "writeback_enabled = FALSE"},
      {"paused", "writeback_paused_reason = 'Jira returned 401 at 2026-01-02T03:04:05Z'"},
      {"integration disabled", "enabled = FALSE"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = configured(fmt::format("Tested while {}", ++n));
    app_->execute(fmt::format("UPDATE jira_integrations SET {} WHERE id = '{}'", c.change, id));
    const auto before = stored_state(id);
    const auto calls = jira_.calls().size();
    EXPECT_EQ(test_call(id).json(), outcome(true, 200, "connected as Fake Jira User"));
    EXPECT_EQ(jira_.calls().size(), calls + 1);
    EXPECT_EQ(stored_state(id), before);
  }
}

TEST_F(JiraWritebackTestCallTest, SettingsThatCannotMakeACallAreRefusedBeforeJiraIsAsked) {
  const std::string not_configured = "write-back is not configured";
  const std::string undecryptable = "stored Jira credential cannot be decrypted";
  struct Case {
    std::string what;
    std::string change;  // SQL assignments on a configured Cloud integration
    std::string message;
    bool strict = false;  // asked of the server that requires https
  };
  const std::vector<Case> cases = {
      {"no credential", "jira_credential_enc = NULL", not_configured},
      {"no auth kind", "jira_auth_kind = NULL", not_configured},
      {"no base URL", "jira_base_url = NULL", not_configured},
      {"Cloud without an account e-mail", "jira_account_email = NULL", not_configured},
      {"a credential sealed for another integration",
       fmt::format("jira_credential_enc = (SELECT jira_credential_enc FROM jira_integrations "
                   "WHERE jira_credential_enc IS NOT NULL AND id <> '{{id}}' LIMIT 1)"),
       undecryptable},
      {"a credential that is no sealed text", "jira_credential_enc = 'not-base64!'", undecryptable},
      {"a base URL with a query", "jira_base_url = jira_base_url || '/?x=1'",
       "Jira base URL must not contain credentials, a query or a fragment"},
      {"an http site on a server requiring https", "", "Jira base URL must use https", true},
  };
  int n = 0;
  configured("Donor of a sealed credential");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string id = configured(fmt::format("Refused test {}", ++n));
    if (!c.change.empty()) {
      std::string change = c.change;
      if (const auto at = change.find("{id}"); at != std::string::npos) {
        change.replace(at, 4, id);
      }
      app_->execute(fmt::format("UPDATE jira_integrations SET {} WHERE id = '{}'", change, id));
    }
    const auto before = stored_state(id);
    const auto calls = jira_.calls().size();
    expect_error(c.strict ? strict_test_call(id) : test_call(id), 400, "invalid_input", c.message);
    EXPECT_EQ(jira_.calls().size(), calls);
    EXPECT_EQ(stored_state(id), before);
  }
  // A Data Center configuration needs no account e-mail.
  const std::string data_center = configured("Refused test data center", true);
  app_->execute(fmt::format(
      "UPDATE jira_integrations SET jira_account_email = NULL WHERE id = '{}'", data_center));
  EXPECT_EQ(test_call(data_center).json()["ok"], true);
}

TEST_F(JiraWritebackTestCallTest, WithoutAServerKeyAStoredCredentialIsRefusedFirst) {
  VariantServer keyless(*app_, [](app::AppState& state) {
    jira_writeback_fixture::allow_insecure_http(state);
    state.encryption_key = nullptr;
  });
  const std::string id = configured("Keyless test");
  const auto calls = jira_.calls().size();
  expect_error(keyless.request("POST", integration_path(id, "/writeback/test"), *admin_), 400,
               "encryption_key_missing", "QUORVEL_ENCRYPTION_KEY must be set to store this secret");
  // Even when the rest of the settings could not make a call either.
  app_->execute(
      fmt::format("UPDATE jira_integrations SET jira_base_url = NULL WHERE id = '{}'", id));
  expect_error(keyless.request("POST", integration_path(id, "/writeback/test"), *admin_), 400,
               "encryption_key_missing", "QUORVEL_ENCRYPTION_KEY must be set to store this secret");
  EXPECT_EQ(jira_.calls().size(), calls);
  // Without a stored credential the key is not needed to say what is missing.
  const std::string bare = create_id("Keyless bare", jira_.base_url());
  expect_error(keyless.request("POST", integration_path(bare, "/writeback/test"), *admin_), 400,
               "invalid_input", "write-back is not configured");
}

TEST_F(JiraWritebackTestCallTest, BadIdsUnknownIntegrationsAndStrangersAreRefused) {
  const std::string id = configured("Guarded test");
  const std::string unknown = Uuid::v4().to_string();
  const auto calls = jira_.calls().size();
  expect_error(test_call("abc"), 400, "invalid_input", "invalid integration id");
  expect_error(test_call(unknown), 404, "not_found", "Jira integration " + unknown + " not found");
  for (const auto* token : {member_, outsider_}) {
    EXPECT_EQ(test_call(id, token).status, 403);
  }
  EXPECT_EQ(app_->request("POST", integration_path(id, "/writeback/test")).status, 401);
  EXPECT_EQ(jira_.calls().size(), calls);
  // A Team Admin of the team may, and any body is ignored.
  const auto reply = insecure_->request("POST", integration_path(id, "/writeback/test"),
                                        *team_admin_, json{{"enabled", "whatever"}});
  EXPECT_EQ(reply.json(), outcome(true, 200, "connected as Fake Jira User")) << reply.body;
}

}  // namespace
}  // namespace quorvel::testing::jira_writeback_test_call_test
