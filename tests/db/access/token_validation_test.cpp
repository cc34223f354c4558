// Request-token validation against signing secrets stored in the real schema: which secret
// verifies a token (by its `kid`, through a rotation and its grace, or the newest active one
// without a `kid`), the token rules applied under it, and the guard's words for each refusal.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/time.hpp"
#include "crypto/base64.hpp"
#include "crypto/hash.hpp"
#include "crypto/jwt.hpp"
#include "crypto/secret_box.hpp"
#include "database/identity/jwt_secret.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/delivery/credential_cache.hpp"
#include "logic/delivery/token_validation.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "support/encryption_keys.hpp"
#include "support/log_capture.hpp"
#include "support/migrated_database.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::token_validation_test {
namespace {

using crypto::Claims;
using crypto::TokenKind;
using logic::JwtSecretLogic;
using logic::TokenRejection;
using logic::TokenRejectionKind;
using logic::validate_request_token;

// Signs tokens in the test, hands them to validate_request_token and compares the accepted claims,
// or the kind and text of the refusal. The fixture has JwtSecretLogic create a first secret and
// keeps it in active_; tests sign with it, rotate it or edit jwt_secrets by SQL, then validate
// again. Two clocks are in play: token expiry is judged at a fixed instant passed in, while a
// replaced secret's grace follows its row's deactivated_at and the real time. Most tests ask the
// secret logic directly, one goes through CredentialCache, and the last checks only log wording.
constexpr auto kGrace = std::chrono::minutes(30);
// The present for token rules. As a fixed count it makes offsets exact to the second, so a token
// with exp at kNowSeconds - 60 is exactly sixty seconds expired however long the test takes.
constexpr std::int64_t kNowSeconds = 1'900'000'000;

// Gives the same key on both calls. The kept-token test builds a second repository over rows the
// fixture's repository wrote, and it can read those secrets only with the key they were stored
// under.
crypto::EncryptionKey test_key() { return testing::make_test_key(7); }

Timestamp at_now() { return *from_unix_seconds(kNowSeconds); }

// Claims of a valid person token, fifteen minutes from expiry. No token_type is set, which
// validation takes as a user, so iss and aud have to be present. The sub is new on each call: a
// test that compares claims must keep the object it signed.
Claims person_claims() {
  Claims claims;
  claims.sub = Uuid::v4().to_string();
  claims.username = "ada";
  claims.roles = {"Viewer"};
  claims.exp = kNowSeconds + 900;
  claims.iat = kNowSeconds - 60;
  claims.jti = "j-1";
  claims.iss = std::string(crypto::kIssuer);
  claims.aud = std::string(crypto::kAudience);
  return claims;
}

// Starts from the person claims, so iss and aud are still filled in. A test of the form without
// them has to reset both itself.
Claims system_client_claims() {
  Claims claims = person_claims();
  claims.token_type = "system_client";
  claims.team_id = Uuid::v4().to_string();
  claims.scopes = {"evaluate"};
  return claims;
}

// A token whose header and payload are written by hand, for shapes the issuer never writes.
std::string sign_raw(std::string_view header, std::string_view payload, std::string_view key) {
  // The signature covers exactly this text, dot included, so the same string is both signed and
  // sent.
  std::string input = crypto::base64url_encode(header) + "." + crypto::base64url_encode(payload);
  // A SHA-256 digest is 32 bytes long, and the whole array is encoded below.
  std::array<unsigned char, 32> mac{};
  std::size_t length = 0;
  // HMAC-SHA256 is used whatever algorithm the header names. That lets a test pair a sound
  // signature with a wrong alg. A null result means OpenSSL failed and is recorded as a test
  // failure.
  EXPECT_NE(EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, key.data(), key.size(),
                      reinterpret_cast<const unsigned char*>(input.data()), input.size(),
                      mac.data(), mac.size(), &length),
            nullptr);
  return input + "." +
         crypto::base64url_encode(
             std::string_view(reinterpret_cast<const char*>(mac.data()), mac.size()));
}

// Appends to the payload object just before its closing brace, so members must be empty or begin
// with a comma: ,"iss":"quorvel" ends up after "iat":1. The base text has neither iss nor aud,
// which leaves their presence to the caller.
std::string payload_text(std::string_view members) {
  return R"({"sub":"u","username":"ada","is_admin":false,"roles":[],"exp":)" +
         std::to_string(kNowSeconds + 900) + R"(,"iat":1)" + std::string(members) + "}";
}

class TokenValidationTest : public ::testing::Test {
 protected:
  // A failed assertion here ends the set-up, and the test body is then not run. The steps depend
  // on each other: the secret logic needs the pool, and the active secret can be read only once
  // one is sure to exist.
  void SetUp() override {
    auto pool = db::Pool::connect(db_.url());
    ASSERT_TRUE(pool) << pool.error().message();
    pool_ = *pool;
    logic_.emplace(db::JwtSecretRepository(pool_, test_key()), kGrace);
    ASSERT_TRUE(logic_->ensure_active_secret());
    auto active = logic_->get_active_secret();
    ASSERT_TRUE(active);
    active_ = *active;
  }

  // The assertion leaves only this helper. After a failed statement the test is marked failed but
  // carries on with its next line.
  void run(std::string_view sql) { ASSERT_TRUE(pool_->exec(sql)) << sql; }

  // Replaces the active secret; answers the new one (the old stays in `active_` until then).
  crypto::SigningSecret rotate() {
    // The rotation has to be committed before a test validates, because validation reads over the
    // pool and would not see the open transaction's rows. The new secret is only returned, not
    // kept in the fixture, so a test that signs with it must hold on to the result.
    auto tx = pool_->begin();
    EXPECT_TRUE(tx);
    auto rotated = logic_->rotate_secret_in_tx(*tx, std::nullopt);
    EXPECT_TRUE(rotated);
    EXPECT_TRUE(tx->commit());
    return crypto::SigningSecret{*rotated->secret.secret, rotated->secret.id};
  }

  // The token's kid is the secret's id, which is what lets validation find the row again. If
  // encoding fails, the failure is recorded and an empty token is returned, so the caller goes on
  // without reading a missing value.
  static std::string sign(const Claims& claims, const crypto::SigningSecret& secret) {
    auto token = crypto::encode_jwt(claims, secret);
    EXPECT_TRUE(token);
    return token.value_or("");
  }

  std::expected<logic::ValidatedToken, TokenRejection> check(std::string_view token,
                                                             Timestamp at = at_now()) const {
    return validate_request_token(token, *logic_, at);
  }

  // For tokens that must be refused. An accepted one is recorded as a failure and answered with a
  // made-up refusal whose text is "accepted", since reading error() from a result that holds a
  // value is not allowed.
  TokenRejection rejected(std::string_view token, Timestamp at = at_now()) const {
    auto result = check(token, at);
    EXPECT_FALSE(result) << "accepted";
    return result ? TokenRejection{TokenRejectionKind::DecodeFailed, "accepted", {}, {}}
                  : result.error();
  }

  // Declared first so that it is destroyed last: the secret logic and the pool are gone before the
  // database they use.
  testing::MigratedDatabase db_;
  std::shared_ptr<db::Pool> pool_;
  std::optional<JwtSecretLogic> logic_;
  crypto::SigningSecret active_;
};

TEST_F(TokenValidationTest, TheActiveSecretVerifiesPersonAndSystemClientTokens) {
  const Claims person = person_claims();
  auto accepted = check(sign(person, active_));
  ASSERT_TRUE(accepted) << accepted.error().error;
  // Compares the whole claims object, so a field lost or changed between encoding and decoding
  // fails here.
  EXPECT_EQ(accepted->claims, person);
  EXPECT_EQ(accepted->kind, TokenKind::User);
  EXPECT_EQ(accepted->kid, active_.id);

  // A system client may leave out both iss and aud. The same omission in a person token is
  // refused, as the table of issuer and audience cases shows.
  Claims client = system_client_claims();
  client.iss.reset();
  client.aud.reset();
  auto machine = check(sign(client, active_));
  ASSERT_TRUE(machine) << machine.error().error;
  EXPECT_EQ(machine->kind, TokenKind::SystemClient);
  EXPECT_EQ(machine->claims.team_id, client.team_id);
  EXPECT_EQ(machine->claims.scopes, client.scopes);
}

TEST_F(TokenValidationTest, ARotatedSecretVerifiesItsTokensOnlyForTheGrace) {
  const std::string old_token = sign(person_claims(), active_);
  const crypto::SigningSecret fresh = rotate();

  EXPECT_TRUE(check(old_token));
  EXPECT_TRUE(check(sign(person_claims(), fresh)));

  // Moves the deactivation back in time instead of waiting. With a grace of 30 minutes, 29 minutes
  // is still inside and 31, set further down, is outside. The condition touches only the replaced
  // secret, so the fresh one stays active.
  run("UPDATE jwt_secrets SET deactivated_at = now() - interval '29 minutes' "
      "WHERE is_active = false");
  EXPECT_TRUE(check(old_token));

  run("UPDATE jwt_secrets SET deactivated_at = now() - interval '31 minutes' "
      "WHERE is_active = false");
  const TokenRejection late = rejected(old_token);
  // The kind is NoUsableSecret and not DecodeFailed, because without a secret for the kid the
  // signature is never judged. The kid is still reported, as it comes from the token's header.
  EXPECT_EQ(late.kind, TokenRejectionKind::NoUsableSecret);
  EXPECT_EQ(late.kid, active_.id);
  EXPECT_TRUE(check(sign(person_claims(), fresh)));
}

TEST_F(TokenValidationTest, SecretsThatVerifyNothingGiveNoUsableSecret) {
  // A kid that names no row.
  crypto::SigningSecret stranger{active_.value, Uuid::v4()};
  // The token is signed with the active secret's own value, so only the unknown kid can be the
  // reason. A kid that finds nothing does not fall back to the active secret.
  const TokenRejection unknown = rejected(sign(person_claims(), stranger));
  EXPECT_EQ(unknown.kind, TokenRejectionKind::NoUsableSecret);
  EXPECT_EQ(unknown.kid, stranger.id);

  // A secret revoked inside its grace.
  const std::string old_token = sign(person_claims(), active_);
  // Rotating first makes the old secret inactive, which is what the next statement selects by. Its
  // grace has only just begun, so the refusal can come only from the revocation.
  rotate();
  run("UPDATE jwt_secrets SET revoked_at = now() WHERE is_active = false");
  EXPECT_EQ(rejected(old_token).kind, TokenRejectionKind::NoUsableSecret);
}

TEST_F(TokenValidationTest, WithoutKidTheNewestActiveSecretVerifies) {
  const std::string header = R"({"typ":"JWT","alg":"HS256"})";
  // With no token_type the token counts as a user's, so it needs both iss and aud to get past the
  // claim rules.
  const std::string payload = payload_text(R"(,"iss":"quorvel","aud":"quorvel-api")");
  const std::string old_token = sign_raw(header, payload, active_.value);

  auto accepted = check(old_token);
  ASSERT_TRUE(accepted) << accepted.error().error;
  EXPECT_EQ(accepted->kid, std::nullopt);

  // After a rotation only the new secret verifies tokens without kid, grace or not.
  const crypto::SigningSecret fresh = rotate();
  const TokenRejection stale = rejected(old_token);
  // Here a secret was found, the new one, and the signature does not match it. That makes it
  // DecodeFailed, unlike the case below where no secret is left to try.
  EXPECT_EQ(stale.kind, TokenRejectionKind::DecodeFailed);
  EXPECT_EQ(stale.error, "invalid signature");
  EXPECT_TRUE(check(sign_raw(header, payload, fresh.value)));

  // With no active secret left there is nothing to verify with.
  run("UPDATE jwt_secrets SET is_active = false, deactivated_at = now()");
  // The fresh secret was deactivated a moment ago and so is within its grace, yet that helps only
  // tokens that name it by kid.
  const TokenRejection none = rejected(sign_raw(header, payload, fresh.value));
  EXPECT_EQ(none.kind, TokenRejectionKind::NoUsableSecret);
  EXPECT_EQ(none.kid, std::nullopt);
}

TEST_F(TokenValidationTest, ExpiryAllowsSixtySecondsOfLeeway) {
  Claims claims = person_claims();
  // The leeway includes its end: 59 and 60 seconds past exp are accepted, 61 is the first refused.
  claims.exp = kNowSeconds - 59;
  EXPECT_TRUE(check(sign(claims, active_)));
  claims.exp = kNowSeconds - 60;
  EXPECT_TRUE(check(sign(claims, active_)));
  claims.exp = kNowSeconds - 61;
  const TokenRejection expired = rejected(sign(claims, active_));
  EXPECT_EQ(expired.kind, TokenRejectionKind::DecodeFailed);
  EXPECT_EQ(expired.error, "token expired");
}

// A thread keeps the tokens it validated; a kept token must still be refused once it has
// expired, once its secret is revoked, and, without a kid, once another secret is the newest.
TEST_F(TokenValidationTest, AKeptTokenIsCheckedAgainAgainstItsSecretAndTheClock) {
  // A second logic object over the same rows, held by shared pointer as the cache takes it. It
  // needs the fixture's key and grace to reach the same verdicts.
  const auto secrets =
      std::make_shared<const JwtSecretLogic>(db::JwtSecretRepository(pool_, test_key()), kGrace);
  // Without a change feed the cache reads every secret from the database.
  const logic::CredentialCache credentials(pool_, nullptr, secrets);
  // Copies the token out so that results compare like those of check(). The first star opens the
  // result and the second follows the pointer inside it. Both returns name the same type because a
  // lambda's return type must be the same on each path.
  const auto validate = [&](std::string_view token, Timestamp at = at_now()) {
    auto validated = validate_request_token(token, credentials, at);
    if (!validated)
      return std::expected<logic::ValidatedToken, TokenRejection>(
          std::unexpected(std::move(validated.error())));
    return std::expected<logic::ValidatedToken, TokenRejection>(**validated);
  };

  Claims claims = person_claims();
  // Ten seconds of life plus the sixty of leeway keep the token good up to kNowSeconds + 70, so
  // the check at 71 below is the first second it must be refused.
  claims.exp = kNowSeconds + 10;
  const std::string token = sign(claims, active_);
  ASSERT_TRUE(validate(token));
  // The second call meets a token already validated on this thread, and has to give the same
  // claims, kid and digest as a full validation.
  auto again = validate(token);
  ASSERT_TRUE(again) << again.error().error;
  EXPECT_EQ(again->claims, claims);
  EXPECT_EQ(again->kid, active_.id);
  // The digest the session and system-client rows are found by, kept with the token.
  EXPECT_EQ(again->token_hash, crypto::sha256_hex(token));

  // A token of the same length that differs in one byte is not the kept one, wherever the byte
  // lies (the kept tokens are compared a word at a time, with the last few bytes on their own);
  // nor is the token cut short or with a byte more.
  for (const std::size_t at :
       {std::size_t{0}, token.size() / 2, token.size() - 10, token.size() - 2}) {
    SCOPED_TRACE(at);
    std::string altered = token;
    // Picks a different character that is still in the base64url alphabet, so the length and the
    // character set stay as they were.
    altered[at] = altered[at] == 'A' ? 'B' : 'A';
    const auto forged = validate(altered);
    ASSERT_FALSE(forged);
    // Both of these positions lie in the signature, whose 32 bytes take 43 characters. A change
    // nearer the front may already spoil the header or payload, so there only the refusal itself
    // is checked.
    if (at >= token.size() - 10) {
      EXPECT_EQ(forged.error().error, "invalid signature");
    }
  }
  EXPECT_FALSE(validate(token.substr(0, token.size() - 1)));
  EXPECT_FALSE(validate(token + "A"));

  const auto late = validate(token, *from_unix_seconds(kNowSeconds + 71));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().error, "token expired");
  // Being refused at a later time does not spoil the token for an earlier one: expiry is judged
  // from the time given on each call.
  EXPECT_TRUE(validate(token));

  const std::string header = R"({"typ":"JWT","alg":"HS256"})";
  const std::string payload = payload_text(R"(,"iss":"quorvel","aud":"quorvel-api")");
  const std::string without_kid = sign_raw(header, payload, active_.value);
  ASSERT_TRUE(validate(without_kid));

  rotate();
  // The same old secret signed both tokens. The one without a kid is now held against the new
  // secret and fails, while the one naming its kid still passes.
  const auto stale = validate(without_kid);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().error, "invalid signature");
  EXPECT_TRUE(validate(token));  // its kid's secret is within the grace

  run("UPDATE jwt_secrets SET revoked_at = now() WHERE is_active = false");
  const auto revoked = validate(token);
  ASSERT_FALSE(revoked);
  EXPECT_EQ(revoked.error().kind, TokenRejectionKind::NoUsableSecret);
}

TEST_F(TokenValidationTest, AnyChangeToTheSignedTextIsRefused) {
  const std::string token = sign(person_claims(), active_);
  const auto first_dot = token.find('.');
  const auto second_dot = token.find('.', first_dot + 1);

  const std::string forged_payload = crypto::base64url_encode(
      R"({"sub":"x","username":"ada","is_admin":true,"roles":[],"exp":)" +
      std::to_string(kNowSeconds + 900) + R"(,"iat":1,"iss":"quorvel","aud":"quorvel-api"})");
  // Keeps the header with its dot and everything from the second dot on, so the original signature
  // now stands behind a payload that claims is_admin.
  const std::string tampered =
      token.substr(0, first_dot + 1) + forged_payload + token.substr(second_dot);
  TokenRejection refused = rejected(tampered);
  EXPECT_EQ(refused.kind, TokenRejectionKind::DecodeFailed);
  EXPECT_EQ(refused.error, "invalid signature");

  // The right kid with another key.
  refused = rejected(sign(person_claims(), crypto::SigningSecret{"not the secret", active_.id}));
  EXPECT_EQ(refused.error, "invalid signature");

  // A correct signature under another algorithm name.
  const std::string hs384 =
      sign_raw(R"({"typ":"JWT","alg":"HS384","kid":")" + active_.id.to_string() + R"("})",
               payload_text(R"(,"iss":"quorvel","aud":"quorvel-api")"), active_.value);
  refused = rejected(hs384);
  EXPECT_EQ(refused.kind, TokenRejectionKind::DecodeFailed);
  EXPECT_EQ(refused.error, "invalid algorithm");
}

// The name becomes part of the test's name, so it must be unique in the table and use only
// letters, digits and underscores.
struct IssuerAudienceCase {
  const char* name;
  const char* members;                 // appended to the payload
  std::optional<std::string> refusal;  // the error text, none when accepted
};

class TokenIssuerAudienceTest : public TokenValidationTest,
                                public ::testing::WithParamInterface<IssuerAudienceCase> {};

TEST_P(TokenIssuerAudienceTest, FollowsTheTwoPassRule) {
  const IssuerAudienceCase& c = GetParam();
  const std::string header =
      R"({"typ":"JWT","alg":"HS256","kid":")" + active_.id.to_string() + R"("})";
  // Header and signature are good in each case, which leaves the appended members to decide the
  // result.
  auto result = check(sign_raw(header, payload_text(c.members), active_.value));
  if (!c.refusal) {
    EXPECT_TRUE(result) << result.error().error;
    return;
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, TokenRejectionKind::DecodeFailed);
  EXPECT_EQ(result.error().error, *c.refusal);
}

// Without iss and aud only a system client passes, and an explicit null counts as absent. Once
// either is given, both are required, even from a system client: iss alone gives "missing required
// claim: aud". A wrong issuer is reported ahead of a missing audience, as OtherIssuerNoAudience
// shows.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokenIssuerAudienceTest,
    ::testing::Values(
        IssuerAudienceCase{"BothPersonToken", R"(,"iss":"quorvel","aud":"quorvel-api")",
                           std::nullopt},
        IssuerAudienceCase{"NeitherSystemClient", R"(,"token_type":"system_client")", std::nullopt},
        IssuerAudienceCase{"NeitherUser", R"(,"token_type":"user")", "missing required claim: iss"},
        IssuerAudienceCase{"NeitherNoTokenType", "", "missing required claim: iss"},
        IssuerAudienceCase{"NullsSystemClient",
                           R"(,"iss":null,"aud":null,"token_type":"system_client")", std::nullopt},
        IssuerAudienceCase{"IssuerOnlyUser", R"(,"iss":"quorvel")", "missing required claim: aud"},
        IssuerAudienceCase{"IssuerOnlySystemClient",
                           R"(,"iss":"quorvel","token_type":"system_client")",
                           "missing required claim: aud"},
        IssuerAudienceCase{"AudienceOnlySystemClient",
                           R"(,"aud":"quorvel-api","token_type":"system_client")",
                           "missing required claim: iss"},
        IssuerAudienceCase{"OtherIssuerNoAudience",
                           R"(,"iss":"someone","token_type":"system_client")", "invalid issuer"},
        IssuerAudienceCase{"OtherIssuer", R"(,"iss":"someone","aud":"quorvel-api")",
                           "invalid issuer"},
        IssuerAudienceCase{"OtherAudience", R"(,"iss":"quorvel","aud":"other-api")",
                           "invalid audience"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(TokenValidationTest, AnArrayAudienceIsRefusedAsClaims) {
  // Kept apart from the table: the decoder's wording, not ours, is the text.
  const std::string header =
      R"({"typ":"JWT","alg":"HS256","kid":")" + active_.id.to_string() + R"("})";
  const TokenRejection refused = rejected(
      sign_raw(header, payload_text(R"(,"iss":"quorvel","aud":["quorvel-api"])"), active_.value));
  EXPECT_EQ(refused.kind, TokenRejectionKind::DecodeFailed);
  EXPECT_FALSE(refused.error.empty());
}

TEST_F(TokenValidationTest, UnreadableHeadersAreRefusedBeforeAnySecretIsRead) {
  // Without the table every read of a secret would fail; these never get that far.
  run("DROP TABLE jwt_secrets CASCADE");
  // Signed with the real secret, so the fault is the kid alone, which is not a UUID.
  const std::string bad_kid =
      sign_raw(R"({"alg":"HS256","kid":"key-1"})", payload_text(""), active_.value);
  for (const std::string& token :
       {bad_kid, std::string("only.one"), std::string("none"), std::string("!!!.e30.sig")}) {
    const TokenRejection refused = rejected(token);
    // SecretUnavailable here would mean that a secret had been looked up before the header was
    // judged.
    EXPECT_EQ(refused.kind, TokenRejectionKind::HeaderRejected) << token;
    EXPECT_FALSE(refused.error.empty()) << token;
  }
}

TEST_F(TokenValidationTest, AStoreFailureIsTheSecretsUnavailableNotABadToken) {
  const std::string token = sign(person_claims(), active_);
  run("DROP TABLE jwt_secrets CASCADE");
  const TokenRejection refused = rejected(token);
  // A good token must not be reported as bad because the store failed. The kind stays separate and
  // the underlying error travels along in service_error.
  EXPECT_EQ(refused.kind, TokenRejectionKind::SecretUnavailable);
  ASSERT_TRUE(refused.service_error);
  EXPECT_EQ(refused.service_error->kind(), ErrorKind::DatabaseError);
  EXPECT_EQ(refused.error, refused.service_error->debug());
  EXPECT_EQ(refused.kid, active_.id);
}

TEST_F(TokenValidationTest, AnUnknownTokenTypeIsRefusedAfterValidation) {
  Claims claims = person_claims();
  // The comparison is case-sensitive. Signature, issuer and audience are all good, so the token
  // type is the only ground left, and the refusal's text is the claim's bare value.
  claims.token_type = "System_Client";
  const TokenRejection refused = rejected(sign(claims, active_));
  EXPECT_EQ(refused.kind, TokenRejectionKind::UnsupportedTokenType);
  EXPECT_EQ(refused.error, "System_Client");
}

// Restores an environment variable when the test ends.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before the change, because setenv may invalidate the pointer that
    // getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // Unsets a variable that was not set before, rather than leaving it empty. Nested guards on one
  // name unwind in reverse order, so the inner one puts back the outer one's value first.
  ~ScopedEnv() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; string literals do.
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(TokenValidationTest, EachRefusalIsLoggedInItsOwnWordsAndLevel) {
  const Uuid kid = Uuid::parse("3f2504e0-4f89-41d3-9a0c-0305e82c3301").value();
  const ServiceError store_down = ServiceError::invalid_input("down");
  struct Case {
    TokenRejection rejection;
    spdlog::level::level_enum level;
    std::string message;
  };
  // Only a store failure is logged as an error and only an unknown token type as a warning; the
  // other refusals are debug. Just the store failure names the IP and the path, and a kid is
  // written as Some(...) or None.
  const std::vector<Case> cases = {
      {{TokenRejectionKind::HeaderRejected, "kid: bad", std::nullopt, std::nullopt},
       spdlog::level::debug,
       "JWT header rejected: kid: bad"},
      {{TokenRejectionKind::SecretUnavailable, store_down.debug(), kid, store_down},
       spdlog::level::err,
       "Failed to get JWT secret from database - Pod: pod-7, IP: unknown, Error: " +
           store_down.debug() + ", Path: /api/v1/features"},
      {{TokenRejectionKind::NoUsableSecret, "", kid, std::nullopt},
       spdlog::level::debug,
       "No usable JWT secret for kid Some(3f2504e0-4f89-41d3-9a0c-0305e82c3301)"},
      {{TokenRejectionKind::NoUsableSecret, "", std::nullopt, std::nullopt},
       spdlog::level::debug,
       "No usable JWT secret for kid None"},
      {{TokenRejectionKind::DecodeFailed, "token expired", kid, std::nullopt},
       spdlog::level::debug,
       "JWT decode failed - Pod: pod-7, Error: token expired"},
      {{TokenRejectionKind::UnsupportedTokenType, "robot", kid, std::nullopt},
       spdlog::level::warn,
       "JWT token has unsupported token_type claim: robot"},
  };
  ScopedEnv pod("HOSTNAME", "pod-7");
  ScopedEnv ip("POD_IP", nullptr);
  for (const Case& c : cases) {
    // A new capture for each case, so the single record expected below belongs to this refusal.
    testing::LogCapture logs;
    logic::log_token_rejection(c.rejection, "/api/v1/features");
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << c.message;
    EXPECT_EQ(records[0].level, c.level) << c.message;
    EXPECT_EQ(records[0].target, logic::kTokenGuardLogTarget) << c.message;
    EXPECT_EQ(records[0].message, c.message);
  }

  // Overrides the guards above to show that the environment is read when the message is built: the
  // pod turns from pod-7 to unknown within one process.
  ScopedEnv no_pod("HOSTNAME", nullptr);
  ScopedEnv some_ip("POD_IP", "10.0.0.9");
  EXPECT_EQ(logic::token_rejection_message(cases[1].rejection, "/x"),
            "Failed to get JWT secret from database - Pod: unknown, IP: 10.0.0.9, Error: " +
                store_down.debug() + ", Path: /x");
}

}  // namespace
}  // namespace quorvel::token_validation_test
