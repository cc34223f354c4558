// The SSO administration endpoints over HTTP through the whole chain: the enforcement switch
// and the replacement of a provider's group mappings, their answers, codes and check order, and
// that a refused call changes nothing, its activity included.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_admin_test {
namespace {

using nlohmann::json;

constexpr std::string_view kSettings = "/api/v1/sso/settings";

void expect_error(const HttpReply& reply, unsigned status, std::string_view error,
                  std::string_view message) {
  EXPECT_EQ(reply.status, status) << reply.body;
  const auto body = reply.json();
  EXPECT_EQ(body["error"], error) << reply.body;
  EXPECT_EQ(body["message"], message) << reply.body;
}

class SsoAdminTest : public ::testing::Test {
 protected:
  explicit SsoAdminTest(TestAppOptions options = {}) : app_(std::move(options)) {
    admin_ = app_.admin_token();
  }

  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  std::string add_provider(const std::string& slug, const std::string& mode = "authoritative") {
    const std::string id = Uuid::v4().to_string();
    app_.execute("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id, "
                 "role_sync_mode) VALUES ('" + id + "', '" + slug + "', '" + slug +
                 "', 'https://idp.example.com', 'client', '" + mode + "')");
    return id;
  }

  std::string add_role(const std::string& name) {
    return value("INSERT INTO roles (name, description) VALUES ('" + name +
                 "', 'custom') RETURNING id");
  }

  HttpReply put_mappings(const std::string& provider, const json& body,
                         std::optional<std::string> token = std::nullopt) {
    return app_.request("PUT", "/api/v1/sso/providers/" + provider + "/mappings",
                        token ? *token : admin_, body);
  }

  HttpReply put_raw(const std::string& target, const std::string& body,
                    std::optional<std::string> token = std::nullopt) {
    auto headers = bearer_header(token ? *token : admin_);
    headers.emplace_back("Content-Type", "application/json");
    return app_.client().request("PUT", target, headers, body);
  }

  std::string plain_token(const std::string& name) {
    app_.create_user(name, "plain-password");
    return app_.token(name, "plain-password");
  }

  // What the SSO tables and the activity log hold, to compare before and after a refusal.
  std::string state() {
    return value(
        "SELECT (SELECT COALESCE(string_agg(id::text || group_value || target_type || "
        "COALESCE(target_id::text, ''), ',' ORDER BY id), '') FROM sso_group_mappings) || '|' || "
        "(SELECT string_agg(enforce_sso::text, ',') FROM sso_settings) || '|' || "
        "(SELECT count(*) FROM activity_log WHERE activity_type LIKE 'sso%')");
  }

  TestApp app_;
  std::string admin_;
};

TEST_F(SsoAdminTest, TheSwitchIsReadAndSetWithItsActivity) {
  auto read = app_.request("GET", kSettings, admin_);
  ASSERT_EQ(read.status, 200) << read.body;
  EXPECT_EQ(read.header("Content-Type"), "application/json");
  EXPECT_EQ(read.body, R"({"enforceSso":false})");

  // Members other than enforceSso are ignored.
  auto on = app_.request("PUT", kSettings, admin_, json{{"enforceSso", true}, {"note", 1}});
  ASSERT_EQ(on.status, 200) << on.body;
  EXPECT_EQ(on.body, R"({"enforceSso":true})");
  EXPECT_EQ(app_.request("GET", kSettings, admin_).body, R"({"enforceSso":true})");
  EXPECT_EQ(value("SELECT description || ' by ' || actor_name || ' ' || metadata::text FROM "
                  "activity_log WHERE activity_type = 'sso_settings_updated'"),
            R"(SSO enforcement set to true by admin {"enforce_sso": true, "previous_enforce_sso": false})");

  app_.execute("DELETE FROM sso_settings");
  EXPECT_EQ(app_.request("GET", kSettings, admin_).body, R"({"enforceSso":false})");
  EXPECT_EQ(app_.request("PUT", kSettings, admin_, json{{"enforceSso", false}}).status, 200);
  EXPECT_EQ(value("SELECT count(*) FROM sso_settings"), "1");
}

TEST_F(SsoAdminTest, SwitchingOnWithoutALocalAdministratorIsRefusedAndChangesNothing) {
  // The only administrator left signs in through SSO.
  app_.execute("UPDATE users SET admin_source = 'sso' WHERE username = 'admin'");
  const std::string before = state();
  auto refused = app_.request("PUT", kSettings, admin_, json{{"enforceSso", true}});
  expect_error(refused, 409, "enforce_sso_requires_local_admin",
               "Enforcing SSO requires at least one enabled administrator who was not granted "
               "admin by SSO and has a password");
  EXPECT_EQ(state(), before);
  // Switching off needs nobody.
  EXPECT_EQ(app_.request("PUT", kSettings, admin_, json{{"enforceSso", false}}).status, 200);
}

// Under enforcement the last local administrator cannot demote or disable itself, even while an
// administrator made by SSO remains: password sign-in would be closed to everyone.
TEST_F(SsoAdminTest, UnderEnforcementTheLastLocalAdministratorStays) {
  app_.create_user("idp-admin", "idp-password-1");
  app_.execute("UPDATE users SET is_admin = TRUE, admin_source = 'sso' WHERE username = 'idp-admin'");
  ASSERT_EQ(app_.request("PUT", kSettings, admin_, json{{"enforceSso", true}}).status, 200);
  const std::string admin_id = value("SELECT id FROM users WHERE username = 'admin'");
  const std::string target = "/api/v1/users/" + admin_id;
  auto admin_row = [&] {
    return value("SELECT is_admin::text || enabled::text || COALESCE(admin_source, '') FROM users "
                 "WHERE username = 'admin'");
  };
  const std::string before = admin_row();
  for (const json& change : {json{{"isAdmin", false}}, json{{"enabled", false}},
                             json{{"isAdmin", false}, {"enabled", false}}}) {
    SCOPED_TRACE(change.dump());
    expect_error(app_.request("PATCH", target, admin_, change), 409,
                 "enforce_sso_requires_local_admin",
                 "Enforcing SSO requires at least one enabled administrator who was not granted "
                 "admin by SSO and has a password");
    EXPECT_EQ(admin_row(), before);
  }

  // Another local administrator with a password lets it go.
  app_.create_user("second", "second-password-1");
  app_.execute("UPDATE users SET is_admin = TRUE, admin_source = 'manual' WHERE username = 'second'");
  auto demoted = app_.request("PATCH", target, admin_, json{{"isAdmin", false}});
  EXPECT_EQ(demoted.status, 200) << demoted.body;
}

TEST_F(SsoAdminTest, BodiesThatDoNotDecodeAreRefusedByTheFrame) {
  const std::string before = state();
  for (const std::string body : {"{}", R"({"enforceSso": "yes"})", R"({"enforceSso": null})",
                                 "[true]", "not json"}) {
    SCOPED_TRACE(body);
    auto reply = put_raw(std::string(kSettings), body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json()["error"], "invalid_input");
  }
  const std::string provider = add_provider("corp");
  for (const std::string body :
       {R"([{"targetType": "admin"}])", R"([{"groupValue": "g"}])",
        R"([{"groupValue": "g", "targetType": "role", "targetId": 5}])",
        R"([{"groupValue": 1, "targetType": "admin"}])", R"({"groupValue": "g"})", R"(["g"])"}) {
    SCOPED_TRACE(body);
    auto reply = put_raw("/api/v1/sso/providers/" + provider + "/mappings", body);
    EXPECT_EQ(reply.status, 400) << reply.body;
    EXPECT_EQ(reply.json()["error"], "invalid_input");
  }
  EXPECT_EQ(state(), before);
}

TEST_F(SsoAdminTest, TheGuardRefusesOtherCallersBeforeTheBodyIsRead) {
  const std::string provider = add_provider("corp");
  const std::string before = state();
  struct Call {
    std::string method;
    std::string target;
    std::string body;
  };
  const std::vector<Call> calls = {
      {"GET", std::string(kSettings), ""},
      {"PUT", std::string(kSettings), R"({"enforceSso": true})"},
      {"PUT", std::string(kSettings), "{}"},
      {"PUT", "/api/v1/sso/providers/" + provider + "/mappings", "[]"},
      {"PUT", "/api/v1/sso/providers/not-a-uuid/mappings", R"([{"targetType": "admin"}])"},
  };
  int n = 0;
  for (const auto& call : calls) {
    SCOPED_TRACE(call.method + " " + call.target + " " + call.body);
    const std::string name = "plain" + std::to_string(n++);
    const auto token = plain_token(name);
    auto headers = bearer_header(token);
    headers.emplace_back("Content-Type", "application/json");
    auto reply = app_.client().request(call.method, call.target, headers, call.body);
    EXPECT_EQ(reply.status, 403) << reply.body;
    EXPECT_EQ(reply.json()["code"], "policy_denied");
    EXPECT_EQ(reply.json()["message"], "admin_access_required");
    EXPECT_EQ(value("SELECT count(*) FROM activity_log a JOIN users u ON u.id = a.actor_id WHERE "
                    "u.username = '" + name +
                    "' AND activity_type = 'policy_deny' AND metadata->>'action' = 'manage_sso'"),
              "1");
  }
  EXPECT_EQ(app_.request("GET", kSettings).status, 401);
  EXPECT_EQ(state(), before);
}

TEST_F(SsoAdminTest, ReplacingAnswersTheStoredListWithNewIds) {
  const std::string provider = add_provider("corp");
  const std::string role = add_role("Deployers");
  const std::string team =
      value("INSERT INTO teams (id, name, description) VALUES (gen_random_uuid(), 'Payments', "
            "'') RETURNING id");
  const json body = json::array({
      {{"groupValue", "  ops  "}, {"targetType", "team"}, {"targetId", team}},
      {{"groupValue", "eng"}, {"targetType", "role"}, {"targetId", role}, {"extra", true}},
      {{"groupValue", "admins"}, {"targetType", "admin"}},
      {{"groupValue", "root"}, {"targetType", "admin"}, {"targetId", nullptr}},
  });
  auto first = put_mappings(provider, body);
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.header("Content-Type"), "application/json");
  const auto answer = first.json();
  ASSERT_EQ(answer.size(), 4u);
  std::vector<std::string> rows;
  for (const auto& mapping : answer) {
    std::vector<std::string> keys;
    for (const auto& [key, _] : mapping.items()) keys.push_back(key);
    rows.push_back(mapping["groupValue"].get<std::string>() + "/" +
                   mapping["targetType"].get<std::string>() + "/" +
                   (mapping["targetId"].is_null() ? "null" : mapping["targetId"].get<std::string>()));
    EXPECT_EQ(mapping["id"].get<std::string>().size(), 36u);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{"admins/admin/null", "eng/role/" + role,
                                            "ops/team/" + team, "root/admin/null"}));
  EXPECT_EQ(first.body.find(R"({"id":)"), 1u);
  EXPECT_NE(first.body.find(R"("groupValue":"admins","targetType":"admin","targetId":null})"),
            std::string::npos);

  auto second = put_mappings(provider, body);
  ASSERT_EQ(second.status, 200);
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_NE(second.json()[i]["id"], answer[i]["id"]);
    EXPECT_EQ(second.json()[i]["groupValue"], answer[i]["groupValue"]);
  }
  EXPECT_EQ(value("SELECT count(*) FROM sso_group_mappings"), "4");
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE activity_type = "
                  "'sso_mappings_updated' AND entity_id = '" + provider +
                  "' AND metadata->>'mapping_count' = '4'"),
            "2");
}

TEST_F(SsoAdminTest, TheChecksComeInTheirOrderAndARefusalChangesNothing) {
  const std::string provider = add_provider("corp");
  ASSERT_EQ(put_mappings(provider, json::array({{{"groupValue", "kept"}, {"targetType", "admin"}}}))
                .status,
            200);
  const std::string before = state();
  const std::string missing = Uuid::v4().to_string();
  const json bad_target = {{"groupValue", "g"}, {"targetType", "role"}, {"targetId", "nope"}};
  json thousand_and_one = json::array();
  for (int i = 0; i < 1001; ++i) {
    thousand_and_one.push_back({{"groupValue", "g" + std::to_string(i)}, {"targetType", "admin"}});
  }
  json one_bad_target = thousand_and_one;
  one_bad_target[1000] = bad_target;

  struct Case {
    std::string name;
    std::string provider;
    json body;
    unsigned status;
    std::string error;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"path id", "not-a-uuid", json::array(), 400, "invalid_input", "invalid provider id"},
      {"target id before the provider", missing, json::array({bad_target}), 400, "invalid_input",
       "invalid targetId"},
      {"an empty target id of an admin item", provider,
       json::array({{{"groupValue", "g"}, {"targetType", "admin"}, {"targetId", ""}}}), 400,
       "invalid_input", "invalid targetId"},
      {"target id before the limit", provider, one_bad_target, 400, "invalid_input",
       "invalid targetId"},
      {"missing provider", missing, json::array(), 404, "not_found",
       "Record not found for id " + missing},
      {"1001 items", provider, thousand_and_one, 400, "invalid_input",
       "at most 1000 mappings are allowed"},
      {"unknown role", provider,
       json::array({{{"groupValue", "g"}, {"targetType", "role"}, {"targetId", missing}}}), 400,
       "invalid_input", "role " + missing + " does not exist"},
      {"target type", provider, json::array({{{"groupValue", "g"}, {"targetType", "ADMIN"}}}),
       400, "invalid_input", "targetType must be one of role, team, admin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(put_mappings(c.provider, c.body), c.status, c.error, c.message);
    EXPECT_EQ(state(), before);
  }

  // The four forms of a UUID name the same provider.
  const std::string plain = value("SELECT replace('" + provider + "', '-', '')");
  for (const std::string& form :
       {provider, plain, "{" + provider + "}", "urn:uuid:" + provider, value("SELECT upper('" + provider + "')")}) {
    SCOPED_TRACE(form);
    EXPECT_EQ(put_mappings(form, json::array()).status, 200);
  }
}

TEST_F(SsoAdminTest, AThousandItemsAreAccepted) {
  const std::string provider = add_provider("corp");
  const std::string role = add_role("Deployers");
  json thousand = json::array();
  for (int i = 0; i < 1000; ++i) {
    thousand.push_back(
        {{"groupValue", "group " + std::to_string(i)}, {"targetType", "role"}, {"targetId", role}});
  }
  auto reply = put_mappings(provider, thousand);
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
  EXPECT_EQ(reply.json().size(), 1000u);
}

class SsoAdminContentionTest : public SsoAdminTest {
 protected:
  // The production pool: five connections, and as many handler threads as production has.
  SsoAdminContentionTest()
      : SsoAdminTest({.pool_connections = 5, .blocking_threads = BlockingPool::kDefaultThreads}) {}
};

// Each replacement holds one connection for its transaction and checks its roles on it, so
// more concurrent replacements than the pool has connections all finish.
TEST_F(SsoAdminContentionTest, EightConcurrentReplacementsOfAThousandRoleMappingsAreAllAnswered) {
  std::vector<std::string> roles;
  for (int i = 0; i < 10; ++i) roles.push_back(add_role("role " + std::to_string(i)));
  constexpr int kCalls = 8;
  std::vector<std::string> providers;
  std::vector<json> bodies;
  for (int p = 0; p < kCalls; ++p) {
    providers.push_back(add_provider("idp" + std::to_string(p)));
    json body = json::array();
    for (int i = 0; i < 1000; ++i) {
      body.push_back({{"groupValue", "group " + std::to_string(i / 10)},
                      {"targetType", "role"},
                      {"targetId", roles[i % 10]}});
    }
    bodies.push_back(std::move(body));
  }
  std::vector<unsigned> statuses(kCalls);
  std::vector<std::thread> callers;
  for (int p = 0; p < kCalls; ++p) {
    callers.emplace_back([&, p] { statuses[p] = put_mappings(providers[p], bodies[p]).status; });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(statuses, std::vector<unsigned>(kCalls, 200));
  EXPECT_EQ(value("SELECT count(*) FROM sso_group_mappings"), std::to_string(kCalls * 1000));
}

}  // namespace
}  // namespace quorvel::testing::sso_admin_test
