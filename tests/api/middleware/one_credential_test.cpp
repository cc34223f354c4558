// A request names one credential on every surface that takes one in a header: two fields that
// name different ones (a credential field given twice, or an SDK key in X-API-Key and another
// in a bearer Authorization) are refused in either order with exactly the answer a wrong
// credential gets there, so that a proxy or limiter in front, reading the other field, never
// meters or blocks a different credential than the one served. The same credential given twice
// passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "api/team_member_fixture.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::one_credential_test {
namespace {

using nlohmann::json;

// What of an answer a caller can tell apart: its status, body and fields, without the date.
struct Answer {
  unsigned status = 0;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  explicit Answer(const HttpReply& reply) : status(reply.status), body(reply.body) {
    for (const auto& [name, value] : reply.headers) {
      if (!text::iequals_ascii(name, "date")) headers.emplace_back(text::to_lower_ascii(name), value);
    }
    std::ranges::sort(headers);
  }
  bool operator==(const Answer&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Answer& answer) {
  out << answer.status << " " << answer.body;
  for (const auto& [name, value] : answer.headers) out << "\n  " << name << ": " << value;
  return out;
}

// One surface: a request it serves, and a credential of its own form that names nothing.
struct Surface {
  std::string name;
  std::string method;
  std::string target;
  std::string body;  // JSON, when not empty
  std::pair<std::string, std::string> guessed;
};

class OneCredentialTest : public ::testing::Test {
 protected:
  OneCredentialTest() : admin_(app_.admin_token()) {
    team_ = team_member_fixture::add_team(app_, "Shop");
    environment_ = team_member_fixture::add_environment(app_, team_, "Production");

    sdk_key_ = add_sdk_client("server");
    other_sdk_key_ = add_sdk_client("other server");

    auto system = app_.request(
        "POST", "/api/v1/teams/" + team_.to_string() + "/system-clients", admin_,
        json{{"name", "ci-bot"},
             {"expiresAt", format_rfc3339(now() + std::chrono::hours(24), Rfc3339Style::Z)}});
    EXPECT_EQ(system.status, 201) << system.body;
    system_token_ = system.json().value("token", "");

    const std::string provider = Uuid::v4().to_string();
    app_.execute("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) "
                 "VALUES ('" + provider + "', 'corp', 'corp', 'https://idp.example.com', 'c')");
    auto scim = app_.request("POST", "/api/v1/sso/providers/" + provider + "/scim-tokens", admin_,
                             json{{"name", "idp"}});
    EXPECT_EQ(scim.status, 201) << scim.body;
    scim_token_ = scim.json().value("token", "");
  }

  // A Backend client of the team; its key.
  std::string add_sdk_client(std::string_view name) {
    auto client = app_.request("POST", "/api/v1/teams/" + team_.to_string() + "/clients", admin_,
                               json{{"name", name},
                                    {"environmentId", environment_.to_string()},
                                    {"clientType", "BACKEND"}});
    EXPECT_EQ(client.status, 201) << client.body;
    return client.json().value("apiKey", "");
  }

  Answer send(const Surface& surface, const Headers& fields) {
    Headers headers = fields;
    if (!surface.body.empty()) headers.emplace_back("Content-Type", "application/json");
    return Answer(app_.client().request(surface.method, surface.target, headers, surface.body));
  }

  TestApp app_;
  std::string admin_;
  Uuid team_;
  Uuid environment_;
  std::string sdk_key_;
  std::string other_sdk_key_;
  std::string system_token_;
  std::string scim_token_;
};

TEST_F(OneCredentialTest, TwoDifferentCredentialsAreAnsweredAsAWrongOneInEitherOrder) {
  using Field = std::pair<std::string, std::string>;
  const auto bearer = [](const std::string& token) -> Field {
    return {"Authorization", "Bearer " + token};
  };
  const auto api_key = [](const std::string& key) -> Field { return {"X-API-Key", key}; };
  const Field basic = {"Authorization", "Basic dXNlcjpwYXNz"};
  const std::string guessed_jwt = admin_.substr(0, admin_.size() - 2) + "xx";
  const std::string guessed_key(48, 'Q');
  const std::string guessed_scim = "qvscim_" + std::string(43, 'Q');

  const Surface person{"a person's token", "GET", "/api/v1/teams", "", bearer(guessed_jwt)};
  const Surface system{"a system client's token", "GET", "/api/v1/developer/ofrep-status", "",
                       bearer(guessed_jwt)};
  const Surface ofrep{"an SDK key", "POST", "/ofrep/v1/evaluate/flags",
                      json{{"context", {{"targetingKey", "user-1"}}}}.dump(),
                      api_key(guessed_key)};
  const Surface scim{"a SCIM token", "GET", "/api/v1/scim/v2/Users", "", bearer(guessed_scim)};

  struct Case {
    const Surface& surface;
    Field valid;
    Field other;  // names another credential, valid or not, or none in a credential's field
  };
  const std::vector<Case> cases = {
      {person, bearer(admin_), bearer(guessed_jwt)},
      {person, bearer(admin_), bearer(system_token_)},
      {person, bearer(admin_), basic},
      {system, bearer(system_token_), bearer(guessed_jwt)},
      {system, bearer(system_token_), bearer(admin_)},
      {ofrep, api_key(sdk_key_), api_key(guessed_key)},
      {ofrep, api_key(sdk_key_), api_key(other_sdk_key_)},
      {ofrep, bearer(sdk_key_), bearer(guessed_key)},
      {ofrep, bearer(sdk_key_), basic},
      {ofrep, api_key(sdk_key_), bearer(guessed_key)},
      {ofrep, api_key(sdk_key_), bearer(other_sdk_key_)},
      {ofrep, bearer(sdk_key_), api_key(guessed_key)},
      {ofrep, api_key(sdk_key_), {"Authorization", "Bearer " + sdk_key_ + "x"}},
      {scim, bearer(scim_token_), bearer(guessed_scim)},
      {scim, bearer(scim_token_), {"Authorization", guessed_scim}},
      {scim, bearer(scim_token_), basic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.surface.name + ": " + c.valid.first + " with " + c.other.first + ": " +
                 c.other.second);
    ASSERT_EQ(send(c.surface, {c.valid}).status, 200u);
    // The answer a wrong credential gets, alone.
    const Answer refused = send(c.surface, {c.surface.guessed});
    ASSERT_NE(refused.status, 200u) << refused;

    EXPECT_EQ(send(c.surface, {c.valid, c.other}), refused) << "the valid one first";
    EXPECT_EQ(send(c.surface, {c.other, c.valid}), refused) << "the valid one last";
    // The same credential twice is one credential.
    EXPECT_EQ(send(c.surface, {c.valid, c.valid}).status, 200u);
  }

  // An SDK key given in both of its fields, whatever the case of the scheme, is one key.
  EXPECT_EQ(send(ofrep, {api_key(sdk_key_), bearer(sdk_key_)}).status, 200u);
  EXPECT_EQ(send(ofrep, {{"Authorization", "bearer " + sdk_key_}, api_key(sdk_key_)}).status,
            200u);
  // An Authorization of another scheme names no SDK key: beside X-API-Key it is no second one.
  EXPECT_EQ(send(ofrep, {api_key(sdk_key_), basic}).status, 200u);
  EXPECT_EQ(send(ofrep, {basic, api_key(sdk_key_), basic}).status, 200u);
}

}  // namespace
}  // namespace quorvel::testing::one_credential_test
