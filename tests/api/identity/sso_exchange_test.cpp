// The SSO code exchange over HTTP: a browser code and a command-line code with its verifier
// become a session; every refusal of the code, the verifier, the user or the provider is the
// one 401; a bad body is the frame's.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"
#include "database/identity/sso/sso_login_code.hpp"
#include "logic/identity/oidc/oidc_authorize.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_exchange_test {
namespace {

// Runs the exchange endpoint against a whole application and its database. Each test seeds login
// codes straight into the code table, with no identity provider taking part, posts them over HTTP,
// and then checks both the answer and the rows left behind. The database check matters because a
// refusal can either use the code up or never reach it, and the answer alone does not show which.
// One application, provider and user are shared within a test; cases that damage a user or
// provider create their own.
constexpr std::string_view kExchange = "/api/v1/auth/sso/exchange";
constexpr std::string_view kPassword = "sso-exchange-password-1";

class SsoExchangeTest : public ::testing::Test {
 protected:
  // Columns not named here, such as the enabled switch, keep their schema defaults. The slug is
  // joined into the SQL as plain text, so it must not contain a single quote.
  Uuid add_provider(const std::string& slug) {
    const Uuid id = Uuid::v4();
    app_.execute("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) "
                 "VALUES ('" + id.to_string() + "', '" + slug +
                 "', 'IdP', 'https://idp.example.com', 'client')");
    return id;
  }

  // A code as the sign-in issues it, with the command-line tool's challenge when given.
  std::string seed_code(const Uuid& user, std::optional<std::string> challenge = std::nullopt,
                        std::optional<Uuid> provider = std::nullopt) {
    // Only the hash is stored; the plain code exists nowhere but in the returned string, so every
    // later lookup has to hash it again.
    const std::string code = crypto::generate_random_token();
    const db::SsoLoginCodeRepository codes(app_.pool());
    const auto stored = codes.insert_code({.code_hash = crypto::sha256_hex(code),
                                           .user_id = user,
                                           .provider_id = provider.value_or(provider_)});
    EXPECT_TRUE(stored.has_value());
    // The challenge is written by a second statement that finds the row by its hash, so the insert
    // has to come first.
    if (challenge) {
      EXPECT_TRUE(db::set_login_code_challenge(*app_.pool(), stored->code_hash, *challenge));
    }
    return code;
  }

  // Sent without a bearer token, since the caller has no session before the exchange.
  HttpReply exchange(const nlohmann::json& body) {
    return app_.request("POST", kExchange, std::nullopt, body);
  }

  // Compares the body as text, so key order and the two null fields count as well. A failed ASSERT
  // leaves only this helper; the calling test carries on.
  static void expect_invalid_code(const HttpReply& reply) {
    ASSERT_EQ(reply.status, 401u) << reply.body;
    EXPECT_EQ(reply.body,
              R"({"error":"invalid_sso_code","message":"SSO login code is invalid or expired",)"
              R"("code":null,"details":null})");
  }

  // Gives "true" or "false" for a stored code and "gone" when no row has its hash, so a deleted
  // code cannot be mistaken for an unused one.
  std::string used_at(const std::string& code) {
    return app_
        .scalar("SELECT (used_at IS NOT NULL)::text FROM sso_login_codes WHERE code_hash = '" +
                crypto::sha256_hex(code) + "'")
        .value_or("gone");
  }

  // Must stay the first member: the initialisers of the provider and the user below already run
  // against the application.
  TestApp app_;
  Uuid provider_ = add_provider("okta");
  logic::User user_ = app_.create_user("sam", kPassword);
};

TEST_F(SsoExchangeTest, ABrowserCodeBecomesASessionOnce) {
  const std::string code = seed_code(user_.id);

  // A browser code has no challenge: a verifier sent with it is ignored.
  const auto reply = exchange({{"code", code}, {"codeVerifier", "anything"}, {"extra", 1}});

  ASSERT_EQ(reply.status, 200u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  // The ordered variant keeps the keys as they were sent; the plain json type would sort them and
  // the check of their order would mean nothing.
  const auto body = nlohmann::ordered_json::parse(reply.body);
  std::vector<std::string> keys;
  for (const auto& item : body.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"user", "token", "isTemporary", "refreshToken",
                                            "expiresIn"}));
  EXPECT_EQ(body["user"]["id"], user_.id.to_string());
  EXPECT_EQ(body["user"]["username"], "sam");
  EXPECT_TRUE(body["user"]["lastLogin"].is_string());
  // The session row holds the token's hash, so the token from the answer is hashed before it is
  // looked up.
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM jwt_tokens WHERE user_id = '" +
                        user_.id.to_string() + "' AND token_hash = '" +
                        crypto::sha256_hex(body["token"].get<std::string>()) + "'"),
            "1");
  EXPECT_EQ(app_.scalar("SELECT metadata->>'method' || '/' || (metadata->>'provider') FROM "
                        "activity_log WHERE activity_type = 'user_logged_in' AND entity_id = '" +
                        user_.id.to_string() + "'"),
            "sso/okta");
  // A used code stays in the table with its time of use set; it is not deleted.
  EXPECT_EQ(used_at(code), "true");

  // The same code again.
  expect_invalid_code(exchange({{"code", code}}));
}

TEST_F(SsoExchangeTest, ACommandLineCodeWantsTheVerifierOfItsChallenge) {
  const std::string verifier = crypto::generate_random_token();
  const std::string challenge = logic::pkce_challenge(verifier);
  std::string wrong = verifier;
  // Turns a final "A" into "B" and any other final character into "A", so the result always
  // differs from the verifier while keeping its length.
  wrong.back() = wrong.back() == 'A' ? 'B' : 'A';
  struct Case {
    std::string name;
    nlohmann::json verifier;  // null: the key is sent as null; absent: a discarded value
    bool omit = false;
    bool accepted = false;
  };
  const std::vector<Case> cases = {
      {"no verifier", nullptr, true},
      {"null verifier", nullptr},
      {"verifier one character off", wrong},
      {"the challenge itself", challenge},
      {"the right verifier", verifier, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a fresh code, because even a refused exchange uses one up.
    const std::string code = seed_code(user_.id, challenge);
    nlohmann::json body = {{"code", code}};
    // Two ways of giving no verifier are told apart here: with omit the key is absent, otherwise a
    // nullptr is sent as an explicit JSON null.
    if (!c.omit) body["codeVerifier"] = c.verifier;
    const auto reply = exchange(body);
    if (c.accepted) {
      EXPECT_EQ(reply.status, 200u) << reply.body;
    } else {
      expect_invalid_code(reply);
      // The refusal used the code up: the right verifier now comes too late.
      expect_invalid_code(exchange({{"code", code}, {"codeVerifier", verifier}}));
    }
    EXPECT_EQ(used_at(code), "true");
  }
}

TEST_F(SsoExchangeTest, EveryOtherRefusalIsTheSameAnswer) {
  // Never gets a code, so any session found for this user at the end would have gone to the wrong
  // person.
  const logic::User other = app_.create_user("other", kPassword);
  struct Case {
    std::string name;
    std::string sql;  // run after the code is issued; {user} and {provider} stand for the ids
    bool accepted = false;
  };
  // The first statement has no WHERE and expires every code in the table; that is harmless, as
  // each later case issues its own afterwards.
  const std::vector<Case> cases = {
      {"expired a second ago",
       "UPDATE sso_login_codes SET expires_at = now() - interval '1 second'"},
      {"user disabled since", "UPDATE users SET enabled = FALSE WHERE id = '{user}'"},
      {"user deleted since", "DELETE FROM users WHERE id = '{user}'"},
      {"provider deleted since", "DELETE FROM sso_providers WHERE id = '{provider}'"},
      // The provider's switch plays no part in the exchange.
      {"provider disabled since", "UPDATE sso_providers SET enabled = FALSE WHERE id = "
                                  "'{provider}'",
       true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Makes the names unique per case: user0 with idp0, user1 with idp1 and so on. Sharing them
    // would let one case's deletion decide the next.
    const std::string tag = std::to_string(n++);
    const logic::User user = app_.create_user("user" + tag, kPassword);
    const Uuid provider = add_provider("idp" + tag);
    const std::string code = seed_code(user.id, std::nullopt, provider);
    std::string sql = c.sql;
    // Replaces the first occurrence of each placeholder, which is enough because no statement
    // holds one twice. In "user disabled since", {user} becomes the id and the search for
    // {provider} finds nothing.
    for (const auto& [name, value] : {std::pair{std::string("{user}"), user.id.to_string()},
                                      std::pair{std::string("{provider}"), provider.to_string()}}) {
      if (const auto at = sql.find(name); at != std::string::npos)
        sql.replace(at, name.size(), value);
    }
    // Has to run between issuing and exchanging: the cases are about what changed while the code
    // was waiting.
    app_.execute(sql);
    const auto reply = exchange({{"code", code}});
    if (c.accepted) {
      EXPECT_EQ(reply.status, 200u) << reply.body;
    } else {
      expect_invalid_code(reply);
    }
  }
  // An empty code, one of blanks and one never issued.
  for (const std::string code : {"", " ", "never-issued"}) expect_invalid_code(exchange({{"code", code}}));
  EXPECT_EQ(app_.scalar("SELECT count(*) FROM jwt_tokens WHERE user_id = '" +
                        other.id.to_string() + "'"),
            "0");
}

TEST_F(SsoExchangeTest, ABodyOfTheWrongShapeIsTheFramesRefusal) {
  // A valid code goes into some of the bodies, so that only their shape can be the reason for
  // refusing them.
  const std::string code = seed_code(user_.id);
  struct Case {
    std::string name;
    std::string body;
    unsigned status;
    std::string error;
  };
  // The last body is 17 * 1024 = 17408 letters plus 11 characters of JSON, 17419 bytes in all,
  // against a limit of 16384.
  const std::vector<Case> cases = {
      {"not JSON", "code=abc", 400, "invalid_input"},
      {"no code", R"({"codeVerifier":"v"})", 400, "invalid_input"},
      {"code of another type", R"({"code":5})", 400, "invalid_input"},
      {"verifier of another type", R"({"code":")" + code + R"(","codeVerifier":7})", 400,
       "invalid_input"},
      {"code given twice", R"({"code":")" + code + R"(","code":")" + code + R"("})", 400,
       "invalid_input"},
      {"over 16 KiB", R"({"code":")" + std::string(17 * 1024, 'c') + R"("})", 413,
       "payload_too_large"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Sends the text through the raw client, since a json value can hold neither broken JSON nor
    // the same key twice.
    const auto reply = app_.client().request(
        "POST", kExchange, {{"Content-Type", "application/json"}}, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json()["error"], c.error) << reply.body;
  }
  // None of them reached the code.
  EXPECT_EQ(used_at(code), "false");
  // The code still works after all the refusals, which confirms through the endpoint what the
  // column says.
  EXPECT_EQ(exchange({{"code", code}}).status, 200u);
}

}  // namespace
}  // namespace quorvel::testing::sso_exchange_test
