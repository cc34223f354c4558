// What the SCIM group tests share: an application whose public base URL ends in "/", one
// provider with a SCIM token, users it provisions, groups as fixtures, and the checks of lists
// and SCIM errors.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::scim_groups_fixture {

using nlohmann::json;

inline constexpr std::string_view kGroups = "/api/v1/scim/v2/Groups";
inline constexpr std::string_view kBase = "https://flags.example.com/api/v1/scim/v2";

// The public base ends in "/": no link may carry it doubled.
inline TestAppOptions groups_options() {
  TestAppOptions options;
  options.configure = [](config::Config& config) {
    config.public_base_url = "https://flags.example.com/";
  };
  return options;
}

inline std::string percent_encoded(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) || c == '-' || c == '.' || c == '_') {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 15];
    }
  }
  return out;
}

class ScimGroupsFixture : public ::testing::Test {
 protected:
  ScimGroupsFixture() : app_(groups_options()) {
    admin_ = app_.admin_token();
    provider_ = add_provider("corp");
    token_ = issue_token(provider_);
  }

  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }

  std::string add_provider(const std::string& slug, const std::string& mode = "authoritative") {
    auto reply = app_.request("POST", "/api/v1/sso/providers", admin_,
                              json{{"slug", slug},
                                   {"displayName", slug},
                                   {"issuerUrl", "https://idp.example.com"},
                                   {"clientId", "web"},
                                   {"roleSyncMode", mode}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", std::string());
  }

  std::string issue_token(const std::string& provider) {
    auto reply = app_.request("POST", "/api/v1/sso/providers/" + provider + "/scim-tokens",
                              admin_, json{{"name", "idp"}});
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json()["token"];
  }

  HttpReply scim(std::string_view method, std::string_view target,
                 std::optional<std::string> token = std::nullopt) {
    Headers headers;
    if (token != "") headers.emplace_back("Authorization", "Bearer " + token.value_or(token_));
    return app_.client().request(method, target, headers, std::string());
  }

  json list(const std::string& query, std::optional<std::string> token = std::nullopt) {
    auto reply = scim("GET", std::string(kGroups) + (query.empty() ? "" : "?" + query), token);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/scim+json");
    return reply.json();
  }

  static std::vector<std::string> ids_of(const json& answer) {
    std::vector<std::string> ids;
    for (const auto& resource : answer["Resources"]) ids.push_back(resource["id"]);
    return ids;
  }

  // A user the provider provisioned; its id.
  std::string scim_user(const std::string& name, std::optional<std::string> token = std::nullopt) {
    Headers headers = {{"Authorization", "Bearer " + token.value_or(token_)},
                       {"Content-Type", "application/scim+json"}};
    const json body = {{"userName", name},
                       {"emails", {{{"value", name + "@corp.io"}, {"type", "work"}}}}};
    auto reply = app_.client().request("POST", "/api/v1/scim/v2/Users", headers, body.dump());
    EXPECT_EQ(reply.status, 201) << reply.body;
    return reply.json().value("id", std::string());
  }

  // Groups are fixtures here: the provider's own writes of them are tested with those writes.
  std::string add_group(const std::string& name, std::optional<std::string> external_id = {},
                        std::optional<std::string> provider = {},
                        const std::string& created = "now()") {
    return value("INSERT INTO scim_groups (id, provider_id, display_name, external_id, "
                 "created_at, updated_at) VALUES (gen_random_uuid(), '" +
                 provider.value_or(provider_) + "', " + quoted(name) + ", " +
                 (external_id ? quoted(*external_id) : "NULL") + ", " + created + ", " + created +
                 ") RETURNING id");
  }

  void join(const std::string& group, const std::string& user) {
    app_.execute("INSERT INTO scim_group_members (group_id, user_id) VALUES ('" + group + "', '" +
                 user + "')");
  }

  static std::string quoted(const std::string& text) {
    std::string out = "'";
    for (const char c : text) out += c == '\'' ? std::string("''") : std::string(1, c);
    return out + "'";
  }

  std::string last_error() {
    return value("SELECT COALESCE(last_error, 'none') FROM scim_provider_status WHERE "
                 "provider_id = '" + provider_ + "'");
  }

  void expect_scim_error(const HttpReply& reply, unsigned status,
                         std::optional<std::string> type, const std::string& detail) {
    EXPECT_EQ(reply.status, status) << reply.body;
    EXPECT_EQ(reply.header("Content-Type"), "application/scim+json");
    json expected = {{"schemas", {"urn:ietf:params:scim:api:messages:2.0:Error"}},
                     {"status", std::to_string(status)},
                     {"detail", detail}};
    if (type) expected["scimType"] = *type;
    EXPECT_EQ(reply.json(), expected) << reply.body;
  }

  TestApp app_;
  std::string admin_;
  std::string provider_;
  std::string token_;
};

}  // namespace quorvel::testing::scim_groups_fixture
