// What the tests of a Jira integration's write-back and of its updates share: one application
// with a team, its callers and environments, integrations made through the endpoints, outbound
// jobs written straight into the queue, the stored state a refused request must leave as it
// was, and the same application served again with other server settings.
#pragma once

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "crypto/secret_box.hpp"
#include "rest/routes.hpp"
#include "support/api_server.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::jira_writeback_fixture {

using nlohmann::json;

inline std::string integration_path(std::string_view id, std::string_view tail = {}) {
  return fmt::format("/api/v1/jira-integrations/{}{}", id, tail);
}

// The suite's application served a second time with changed shared data (no server key, no UI
// base URL, http Jira sites allowed), as a server configured that way would serve it. The
// database is the same.
class VariantServer {
 public:
  VariantServer(TestApp& app, const std::function<void(app::AppState&)>& change)
      : server_(rest::app_settings(app.state()).value(), state_of(app, change)) {}

  HttpReply request(std::string_view method, std::string_view target, std::string_view token,
                    const std::optional<json>& body = std::nullopt) {
    Headers headers = bearer_header(token);
    if (body) headers.emplace_back("Content-Type", "application/json");
    return server_.client().request(method, target, headers, body ? body->dump() : "");
  }

 private:
  static std::shared_ptr<const app::AppState> state_of(
      TestApp& app, const std::function<void(app::AppState&)>& change) {
    auto state = std::make_shared<app::AppState>(app.state());
    change(*state);
    return state;
  }

  ApiServer server_;
};

inline void allow_insecure_http(app::AppState& state) {
  auto config = std::make_shared<config::Config>(*state.config);
  config->jira.allow_insecure_http = true;
  state.config = std::move(config);
}

class JiraWritebackApiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    app_ = new TestApp();
    team_ = new Uuid(team_member_fixture::add_team(*app_, "Checkout"));
    other_team_ = new Uuid(team_member_fixture::add_team(*app_, "Catalogue"));
    production_ = new Uuid(team_member_fixture::add_environment(*app_, *team_, "production"));
    staging_ = new Uuid(team_member_fixture::add_environment(*app_, *team_, "staging"));
    foreign_ =
        new Uuid(team_member_fixture::add_environment(*app_, *other_team_, "catalogue-prod"));
    admin_ = new std::string(app_->admin_token());
    team_admin_ = new std::string(team_member_fixture::member_token(*app_, "lead", *team_, true));
    member_ = new std::string(team_member_fixture::member_token(
        *app_, "dev", *team_, false, {team_member_fixture::kApproverRole}));
    outsider_ =
        new std::string(team_member_fixture::member_token(*app_, "stranger", *other_team_, true));
  }
  static void TearDownTestSuite() {
    delete outsider_;
    delete member_;
    delete team_admin_;
    delete admin_;
    delete foreign_;
    delete staging_;
    delete production_;
    delete other_team_;
    delete team_;
    delete app_;
  }

  std::string value(const std::string& sql) { return app_->scalar(sql).value_or("<null>"); }
  std::string column(std::string_view id, std::string_view name) {
    return value(fmt::format("SELECT {}::text FROM jira_integrations WHERE id = '{}'", name, id));
  }

  // An integration of the team made through the endpoint, with the base URL given; its view.
  json create(std::string_view name,
              const std::optional<std::string>& base_url = "https://jira.example.com") {
    json body{{"name", name}, {"environmentField", "labels"}};
    if (base_url) body["jiraBaseUrl"] = *base_url;
    auto reply =
        app_->request("POST", fmt::format("/api/v1/teams/{}/jira-integrations", team_->to_string()),
                      *admin_, body);
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json()["integration"];
  }
  std::string create_id(std::string_view name,
                        const std::optional<std::string>& base_url = "https://jira.example.com") {
    return create(name, base_url)["id"];
  }

  HttpReply put_writeback(std::string_view id, const json& body,
                          const std::string* token = nullptr) {
    return app_->request("PUT", integration_path(id, "/writeback"), token ? *token : *admin_, body);
  }
  HttpReply resume(std::string_view id, const std::string* token = nullptr) {
    return app_->request("POST", integration_path(id, "/writeback/resume"),
                         token ? *token : *admin_);
  }
  HttpReply patch(std::string_view id, const json& body, const std::string* token = nullptr) {
    return app_->request("PATCH", integration_path(id), token ? *token : *admin_, body);
  }

  // Write-back switched on with a Cloud API token; the view.
  json enable_writeback(std::string_view id, std::string_view credential = "cloud-token-1") {
    auto reply = put_writeback(id, {{"enabled", true},
                                    {"comments", true},
                                    {"remoteLink", true},
                                    {"authKind", "cloud_basic"},
                                    {"accountEmail", "bot@example.com"},
                                    {"credential", credential}});
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  // Jobs of the integration named `<id>-<tag>` by dedupe key: one pending, one sent, one dead.
  void add_jobs(std::string_view id) {
    app_->execute(fmt::format(
        "INSERT INTO jira_outbound_jobs (integration_id, issue_key, kind, dedupe_key, status, "
        "last_error) VALUES ('{0}', 'OPS-1', 'comment', '{0}-pending', 'pending', 'timeout'), "
        "('{0}', 'OPS-1', 'comment', '{0}-sent', 'sent', NULL), "
        "('{0}', 'OPS-2', 'remote_link', '{0}-dead', 'dead', 'gone')",
        id));
  }
  void add_pending_job(std::string_view id, std::string_view tag) {
    app_->execute(fmt::format(
        "INSERT INTO jira_outbound_jobs (integration_id, issue_key, kind, dedupe_key) VALUES "
        "('{0}', 'OPS-3', 'comment', '{0}-{1}')",
        id, tag));
  }
  // "<tag>=<status>/<last error>" of each job of the integration, by dedupe key.
  std::string jobs(std::string_view id) {
    return value(fmt::format(
        "SELECT coalesce(string_agg(replace(dedupe_key, '{0}-', '') || '=' || status || '/' || "
        "coalesce(last_error, '-'), ' ' ORDER BY dedupe_key), '') FROM jira_outbound_jobs "
        "WHERE integration_id = '{0}'",
        id));
  }

  // The integration's records of one type, oldest first: [{actor_name, description, metadata}].
  json activities(std::string_view id, std::string_view type = "jira_integration_updated") {
    return json::parse(value(fmt::format(
        "SELECT coalesce(json_agg(json_build_object('actor_name', actor_name, 'description', "
        "description, 'metadata', metadata) ORDER BY created_at, id), '[]') FROM activity_log "
        "WHERE entity_id = '{}' AND activity_type = '{}'",
        id, type)));
  }
  json last_record(std::string_view id) {
    const auto records = activities(id);
    EXPECT_FALSE(records.empty());
    return records.empty() ? json() : records.back();
  }
  // The metadata every record of an integration made by create() carries, settings unchanged,
  // with `more` added.
  json created_record_metadata(const json& view, const json& more) {
    json metadata{{"integration_id", view["id"]},
                  {"team_id", team_->to_string()},
                  {"name", view["name"]},
                  {"actor_user_id", view["actorUserId"]},
                  {"jira_base_url", "https://jira.example.com"},
                  {"environment_field", "labels"},
                  {"environment_aliases", json::object()},
                  {"jira_approved_environment_ids", json::array()},
                  {"feature_key_field", nullptr},
                  {"enabled", true}};
    metadata.update(more);
    return metadata;
  }
  std::string all_activity_text(std::string_view id) {
    return value(fmt::format(
        "SELECT coalesce(string_agg(description || metadata::text, ' '), '') FROM activity_log "
        "WHERE entity_id = '{}'",
        id));
  }
  // The whole row, its jobs and the count of integration records: what a refusal leaves alone.
  std::string stored_state(std::string_view id) {
    return value(fmt::format("SELECT row_to_json(j)::text FROM jira_integrations j WHERE id = '{}'",
                             id)) +
           " | " + jobs(id) + " | " +
           value(
               "SELECT count(*) FROM activity_log WHERE entity_type = 'jira_integration' AND "
               "activity_type NOT LIKE 'policy_%'");
  }

  // The stored credential opened under the id given, or nothing when it does not open there.
  std::optional<std::string> open_credential(std::string_view id, const Uuid& associated) {
    const auto key = crypto::parse_encryption_key(kTestEncryptionKey);
    auto opened = crypto::open(*key, column(id, "jira_credential_enc"),
                               crypto::record_id_associated_data(associated));
    if (!opened) return std::nullopt;
    return *opened;
  }

  static TestApp* app_;
  static Uuid* team_;
  static Uuid* other_team_;
  static Uuid* production_;
  static Uuid* staging_;
  static Uuid* foreign_;
  static std::string* admin_;
  static std::string* team_admin_;
  static std::string* member_;
  static std::string* outsider_;
};

inline TestApp* JiraWritebackApiTest::app_ = nullptr;
inline Uuid* JiraWritebackApiTest::team_ = nullptr;
inline Uuid* JiraWritebackApiTest::other_team_ = nullptr;
inline Uuid* JiraWritebackApiTest::production_ = nullptr;
inline Uuid* JiraWritebackApiTest::staging_ = nullptr;
inline Uuid* JiraWritebackApiTest::foreign_ = nullptr;
inline std::string* JiraWritebackApiTest::admin_ = nullptr;
inline std::string* JiraWritebackApiTest::team_admin_ = nullptr;
inline std::string* JiraWritebackApiTest::member_ = nullptr;
inline std::string* JiraWritebackApiTest::outsider_ = nullptr;

}  // namespace quorvel::testing::jira_writeback_fixture
