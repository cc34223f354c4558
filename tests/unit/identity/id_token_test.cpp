// The checks of an ID token against the keys, issuer and client of a provider discovered from
// the fake provider: each refusal with its text, the accepted algorithms, the choice of key and
// the forced re-read of the keys when a token names one the cache lacks.
#include "logic/identity/oidc/id_token.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "support/integrations/fake_oidc_provider.hpp"

namespace quorvel::testing::id_token_test {
namespace {

using namespace std::chrono_literals;
using logic::OidcClient;
using Json = nlohmann::json;

// Sets up a discovered provider that the tests can vary one part at a time. The fake provider
// signs the tokens, the client reads its keys over HTTP, and entry_ keeps the metadata and keys
// found at the start. Both clocks stand still unless a test moves them, so limits can be tested to
// the second.
class IdTokenTest : public ::testing::Test {
 protected:
  // The keys must be published before discovery, since the entry that discovery returns already
  // carries them. A failed discovery throws from value() here, so no test runs with an empty
  // entry_.
  IdTokenTest() {
    idp_.publish_keys();
    provider_.issuer_url = idp_.issuer();
    provider_.client_id = idp_.client().client_id;
    entry_ = client_.discover(provider_.issuer_url).value();
  }

  // "" when the token passes, else the error's text (its kind checked to be IdToken).
  std::string verdict(const std::string& token) { return verdict(token, *entry_); }
  // Expects the nonce "nonce-1" and judges at the frozen at_, so a token made with another nonce
  // is refused. An error of another kind, such as a failed key download, fails the test here even
  // if its text would match.
  std::string verdict(const std::string& token, const logic::DiscoveredProvider& entry) {
    const auto result =
        logic::validate_id_token(client_, provider_, entry, token, "nonce-1", at_);
    if (result) return "";
    EXPECT_EQ(result.error().kind, logic::OidcErrorKind::IdToken) << result.error().text;
    return result.error().text;
  }
  std::string verdict_of(const IdTokenRecipe& recipe) {
    return verdict(idp_.make_id_token(recipe, "nonce-1"));
  }
  // Leaves kid unset, which lets the fake provider name its own fitting key; an empty kid, as some
  // cases give, means a token without one. The claims given here change the token's usual ones,
  // and a null stands for a claim that is absent.
  IdTokenRecipe with_claims(Json claims, std::string alg = "RS256") const {
    return IdTokenRecipe{.alg = std::move(alg), .kid = std::nullopt, .claims = std::move(claims)};
  }
  // Swaps the keys alone. The metadata is shared with entry_, so the accepted algorithms stay the
  // same and a changed verdict comes from the keys.
  logic::DiscoveredProvider entry_with(std::vector<logic::OidcSigningKey> keys) const {
    return {.metadata = entry_->metadata,
            .keys = std::make_shared<const std::vector<logic::OidcSigningKey>>(std::move(keys)),
            .fetched_at = entry_->fetched_at};
  }
  // Takes alg from the argument and not from the JWK, so a test can mark a key for one algorithm
  // or leave it open. A missing kid or crv becomes an empty optional, while a JWK without kty
  // throws.
  static logic::OidcSigningKey signing_key(const Json& jwk,
                                           std::optional<std::string> alg = std::nullopt) {
    return {.kty = jwk.at("kty").get<std::string>(),
            .kid = jwk.contains("kid") ? std::optional(jwk.at("kid").get<std::string>())
                                       : std::nullopt,
            .alg = std::move(alg),
            .crv = jwk.contains("crv") ? std::optional(jwk.at("crv").get<std::string>())
                                       : std::nullopt,
            .jwk = jwk};
  }

  FakeOidcProvider idp_;
  // Declared before client_, whose clock function reads it through this on each call: adding to
  // steady_ moves the client's time on without waiting.
  std::chrono::steady_clock::time_point steady_ = std::chrono::steady_clock::now();
  OidcClient client_{outbound::curl_outgoing_http(), [this] { return steady_; }};
  db::SsoProvider provider_;
  std::shared_ptr<const logic::DiscoveredProvider> entry_;
  // The wall-clock time at which tokens are judged, separate from steady_, which times the
  // client's key refreshes. Moving one leaves the other alone.
  Timestamp at_ = now();
  // Initialised from at_, so it must stay declared after it. The claims count from this value,
  // which keeps an offset such as 61 seconds exact however long the test runs.
  std::int64_t now_ = to_unix_seconds(at_);
};

TEST_F(IdTokenTest, EveryCheckRefusesWithItsText) {
  const std::string client = provider_.client_id;
  struct Case {
    const char* name;
    IdTokenRecipe recipe;
    std::string text;  // "" passes
  };
  // The time claims get a minute's leeway: exp 59 seconds ago passes and 61 fails, nbf behaves
  // alike in the other direction, and iat passes at 60 seconds ahead but not at 61. A wrong type
  // is reported differently by claim: a text iat counts as missing, while a text exp or a numeric
  // aud makes the token unverifiable. The largest exp, 2^64 - 1, fits an unsigned 64-bit integer
  // but not a signed one.
  const std::vector<Case> cases = {
      {"RS256", with_claims({}), ""},
      {"PS256", with_claims({}, "PS256"), ""},
      {"ES256", with_claims({}, "ES256"), ""},
      {"no kid: any fitting key", {.alg = "RS256", .kid = "", .claims = {}}, ""},
      {"alg none is no algorithm the header may name", with_claims({}, "none"),
       "malformed token header"},
      {"HS256 under the client secret", with_claims({}, "HS256"),
       "signature algorithm HS256 is not accepted"},
      {"a kid the keys lack", {.alg = "RS256", .kid = "rsa-9", .claims = {}},
       "no matching signing key"},
      {"an RSA kid for an ES256 token", {.alg = "ES256", .kid = "rsa-1", .claims = {}},
       "no matching signing key"},
      {"another issuer", with_claims({{"iss", "https://elsewhere.example.com"}}),
       "issuer mismatch"},
      {"another audience", with_claims({{"aud", "other-client"}}), "audience mismatch"},
      {"the client among others", with_claims({{"aud", {"other", client}}}),
       "azp required with several audiences"},
      {"the client among others, azp given", with_claims({{"aud", {"other", client}}, {"azp", client}}),
       ""},
      {"a one-entry audience list", with_claims({{"aud", {client}}}), ""},
      {"azp of another client", with_claims({{"azp", "other"}}), "azp mismatch"},
      {"expired 59 seconds ago", with_claims({{"exp", now_ - 59}}), ""},
      {"expired 61 seconds ago", with_claims({{"exp", now_ - 61}}), "token expired"},
      {"valid in 59 seconds", with_claims({{"nbf", now_ + 59}}), ""},
      {"valid in 61 seconds", with_claims({{"nbf", now_ + 61}}), "token not yet valid"},
      {"no exp", with_claims({{"exp", nullptr}}), "missing exp"},
      {"no iss", with_claims({{"iss", nullptr}}), "missing iss"},
      {"no aud", with_claims({{"aud", nullptr}}), "missing aud"},
      {"no sub", with_claims({{"sub", nullptr}}), "missing sub"},
      {"exp as a text", with_claims({{"exp", "tomorrow"}}), "token could not be verified"},
      {"aud as a number", with_claims({{"aud", 7}}), "token could not be verified"},
      {"exp beyond 64 bits", with_claims({{"exp", 18446744073709551615ull}}),
       "token could not be verified"},
      {"no iat", with_claims({{"iat", nullptr}}), "missing iat"},
      {"a fractional iat", with_claims({{"iat", 1.5}}), "missing iat"},
      {"iat as a text", with_claims({{"iat", std::to_string(now_)}}), "missing iat"},
      {"iat 60 seconds ahead", with_claims({{"iat", now_ + 60}}), ""},
      {"iat 61 seconds ahead", with_claims({{"iat", now_ + 61}}), "iat is in the future"},
      {"an ancient iat", with_claims({{"iat", 0}}), ""},
      {"another nonce", with_claims({{"nonce", "nonce-2"}}), "nonce mismatch"},
      {"a longer nonce", with_claims({{"nonce", "nonce-10"}}), "nonce mismatch"},
      {"no nonce", with_claims({{"nonce", nullptr}}), "nonce mismatch"},
      {"a numeric nonce", with_claims({{"nonce", 1}}), "nonce mismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict_of(c.recipe), c.text);
  }
  // verdict() throws the claims away, so the call is made once more to see that a passing token
  // hands its claims back.
  const auto claims = logic::validate_id_token(client_, provider_, *entry_,
                                               idp_.make_id_token(with_claims({}), "nonce-1"),
                                               "nonce-1", at_);
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->at("sub"), "fake-user-1");
  EXPECT_EQ(claims->at("email"), "fake.user@example.com");
}

TEST_F(IdTokenTest, ABrokenTokenIsRefusedBeforeAnyKeyIsTried) {
  const std::string good = idp_.make_id_token(with_claims({}), "nonce-1");
  // A compact token is header.payload.signature, so it is cut at its last two dots. Neither dot is
  // kept in the parts, and the cases below put them back.
  const auto last = good.rfind('.');
  const auto middle = good.rfind('.', last - 1);
  const std::string header = good.substr(0, middle);
  const std::string payload = good.substr(middle + 1, last - middle - 1);
  const std::string signature = good.substr(last + 1);
  std::string flipped = signature;
  // Swaps one character for another of the base64url alphabet, so the signature still decodes and
  // fails as a signature. The position is away from the end, where a last character can hold bits
  // that decoding ignores.
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  // Encodes a JSON value as a token part without signing it, enough for tokens that must fail at
  // the header or at the signature.
  const auto part = [](const Json& value) { return crypto::base64url_encode(value.dump()); };
  struct Case {
    const char* name;
    std::string token;
    std::string text;
  };
  // The texts show the order of the checks. A header that cannot be read, or names an unknown
  // algorithm such as XS256, is malformed; RS512 is known but not accepted. The replaced payload
  // lacks exp and iss too, yet the answer is "invalid signature", so the signature is checked
  // before the claims.
  for (const auto& c : std::vector<Case>{
           {"no dots", "abc", "malformed token header"},
           {"one dot", header + "." + payload, "malformed token header"},
           {"a padded header", header + "=." + payload + "." + signature, "malformed token header"},
           {"a header that is no object", part(Json::array()) + "." + payload + "." + signature,
            "malformed token header"},
           {"an unknown alg", part({{"alg", "XS256"}}) + "." + payload + "." + signature,
            "malformed token header"},
           {"a numeric kid", part({{"alg", "RS256"}, {"kid", 1}}) + "." + payload + "." + signature,
            "malformed token header"},
           {"RS512", part({{"alg", "RS512"}}) + "." + payload + "." + signature,
            "signature algorithm RS512 is not accepted"},
           {"another signature", header + "." + payload + "." + flipped, "invalid signature"},
           {"another payload", header + "." + part({{"sub", "intruder"}}) + "." + signature,
            "invalid signature"},
           {"a signature that is no base64url", header + "." + payload + ".***",
            "token could not be verified"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(verdict(c.token), c.text);
  }
  // A payload that is signed but is no claims object.
  const std::string list = sign_compact_jws({{"alg", "RS256"}, {"kid", "rsa-1"}}, Json::array(),
                                            &idp_.rsa_key());
  // The signature holds here, so the refusal comes from reading the payload, an empty array, as
  // claims.
  EXPECT_EQ(verdict(list), "token could not be verified");
}

TEST_F(IdTokenTest, TheDocumentDecidesTheAcceptedAlgorithms) {
  struct Case {
    std::vector<std::string> listed;
    std::vector<std::string> accepted;
  };
  // The result keeps its own order, RS256, ES256, PS256, whatever order the provider lists. An
  // empty list falls back to RS256, but a list with nothing usable gives no algorithm at all, not
  // the fallback. Names are compared with their case, so "rs256" does not count.
  for (const auto& c : std::vector<Case>{
           {{}, {"RS256"}},
           {{"RS512"}, {}},
           {{"PS256", "ES256", "RS256", "HS256", "none"}, {"RS256", "ES256", "PS256"}},
           {{"rs256", "ES384", "EdDSA"}, {}},
       }) {
    logic::ProviderMetadata metadata;
    metadata.id_token_signing_alg_values_supported = c.listed;
    EXPECT_EQ(logic::accepted_id_token_algorithms(metadata), c.accepted);
  }
  // A provider that lists no algorithms gets RS256 only.
  auto metadata = *entry_->metadata;
  metadata.id_token_signing_alg_values_supported.clear();
  // Keeps the discovered keys, the EC key among them, so the ES256 token below can fail on its
  // algorithm alone.
  logic::DiscoveredProvider silent{
      .metadata = std::make_shared<const logic::ProviderMetadata>(metadata),
      .keys = entry_->keys,
      .fetched_at = entry_->fetched_at};
  EXPECT_EQ(verdict(idp_.make_id_token(with_claims({}, "ES256"), "nonce-1"), silent),
            "signature algorithm ES256 is not accepted");
  EXPECT_EQ(verdict(idp_.make_id_token(with_claims({}), "nonce-1"), silent), "");
}

TEST_F(IdTokenTest, OnlyKeysThatFitTheAlgorithmAreCandidates) {
  const Json rsa = idp_.rsa_key().public_jwk();
  const Json ec = idp_.ec_key().public_jwk();
  struct Case {
    logic::OidcSigningKey key;
    const char* alg;
    bool fits;
  };
  auto p384 = signing_key(ec);
  // Changes the crv field but leaves the JWK inside as it was, so the refusals below come from
  // that field.
  p384.crv = "P-384";
  // A key fits when its type suits the algorithm and its own alg, if it has one, is the very same.
  // The unmarked RSA key therefore serves both RS256 and PS256, but the one marked RS256 does not
  // serve PS256. RS512 and HS256 fit no key here, although the RSA type alone would suit RS512.
  for (const auto& c : std::vector<Case>{
           {signing_key(rsa), "RS256", true},
           {signing_key(rsa), "PS256", true},
           {signing_key(rsa), "ES256", false},
           {signing_key(rsa, "RS256"), "PS256", false},
           {signing_key(rsa, "PS256"), "PS256", true},
           {signing_key(ec), "ES256", true},
           {signing_key(ec, "ES384"), "ES256", false},
           {p384, "ES256", false},
           {signing_key(ec), "RS256", false},
           {signing_key(rsa), "RS512", false},
           {signing_key(rsa), "HS256", false},
       }) {
    EXPECT_EQ(logic::key_fits_signing_algorithm(c.key, c.alg), c.fits)
        << c.key.kty << " " << c.key.alg.value_or("-") << " " << c.alg;
  }
  // The kid and the fit must both hold: the first call meets both, the second has the right kid
  // with the wrong algorithm, and the third has the right algorithm with an unknown kid.
  EXPECT_TRUE(logic::has_key_for_kid({signing_key(rsa)}, "rsa-1", "RS256"));
  EXPECT_FALSE(logic::has_key_for_kid({signing_key(rsa)}, "rsa-1", "ES256"));
  EXPECT_FALSE(logic::has_key_for_kid({signing_key(rsa)}, "rsa-2", "RS256"));

  // The forced refresh used up, so that the keys given here are the ones that decide.
  ASSERT_TRUE(client_.allow_forced_key_refresh(provider_.issuer_url));
  // A key marked RS256 is not used for a PS256 token, even under its kid.
  EXPECT_EQ(verdict(idp_.make_id_token(with_claims({}, "PS256"), "nonce-1"),
                    entry_with({signing_key(rsa, "RS256")})),
            "no matching signing key");
  // A P-384 key is never a candidate.
  EXPECT_EQ(verdict(idp_.make_id_token(with_claims({}, "ES256"), "nonce-1"), entry_with({p384})),
            "no matching signing key");
  EXPECT_EQ(verdict(idp_.make_id_token(with_claims({}), "nonce-1"), entry_with({})),
            "no matching signing key");
}

TEST_F(IdTokenTest, WithoutKidEveryFittingKeyIsTriedInTurn) {
  // Another RSA key of the same kind, so it is a candidate for the token but cannot verify its
  // signature.
  const FakeSigningKey stranger("RSA", "stranger");
  // Takes the JWK by value, so erasing kid leaves the caller's key as it was; signing_key() then
  // gives an empty kid.
  auto nameless = [](Json jwk) {
    jwk.erase("kid");
    return jwk;
  };
  const IdTokenRecipe no_kid{.alg = "RS256", .kid = "", .claims = {}};
  const std::string token = idp_.make_id_token(no_kid, "nonce-1");
  // The second key's success is enough; the first one's refusal alone is the verdict.
  EXPECT_EQ(verdict(token, entry_with({signing_key(nameless(stranger.public_jwk())),
                                        signing_key(nameless(idp_.rsa_key().public_jwk()))})),
            "");
  // Alone, the wrong key was a real candidate and was tried, hence "invalid signature" and not "no
  // matching signing key".
  EXPECT_EQ(verdict(token, entry_with({signing_key(nameless(stranger.public_jwk()))})),
            "invalid signature");
  // A key without kid never matches a token that names one (the forced refresh used up, so
  // that these keys decide).
  ASSERT_TRUE(client_.allow_forced_key_refresh(provider_.issuer_url));
  EXPECT_EQ(verdict(idp_.make_id_token(with_claims({}), "nonce-1"),
                    entry_with({signing_key(nameless(idp_.rsa_key().public_jwk()))})),
            "no matching signing key");
  // A candidate whose key cannot be built leaves the first failure standing.
  auto broken = signing_key(nameless(idp_.rsa_key().public_jwk()));
  // "AA" decodes to a single zero byte, and no RSA key can be built on a modulus of zero. Type and
  // algorithm still fit, so the key remains a candidate and fails only when it is used.
  broken.jwk["n"] = "AA";
  EXPECT_EQ(verdict(token, entry_with({broken})), "signature verification failed");
}

TEST_F(IdTokenTest, AnUnknownKidForcesOneKeyDownloadPerMinute) {
  // The provider now signs with rsa-2 and publishes it, while the client still caches the entry
  // with rsa-1 from the constructor.
  idp_.rotate_keys();
  idp_.publish_keys();
  // Counted after discovery has read the keys, so the differences below are forced downloads
  // alone.
  const auto jwks_before = idp_.hits("/jwks");
  // The cached keys know only rsa-1: the token's rsa-2 makes the keys read again.
  EXPECT_EQ(verdict_of(with_claims({})), "");
  EXPECT_EQ(idp_.hits("/jwks"), jwks_before + 1);
  // The replaced entry keeps its age and serves the next logins from the cache.
  const auto replaced = client_.discover(provider_.issuer_url).value();
  // Compares pointers: the refresh put a new entry into the cache, while entry_ still holds the
  // old one unchanged.
  EXPECT_NE(replaced, entry_);
  // Keeping the old time means that a forced key refresh does not prolong the life of the cached
  // metadata.
  EXPECT_EQ(replaced->fetched_at, entry_->fetched_at);
  EXPECT_EQ(replaced->keys->front().kid, "rsa-2");
  // The one request is the constructor's; neither the forced refresh nor the second discover()
  // read the document again.
  EXPECT_EQ(idp_.hits("/.well-known/openid-configuration"), 1u);

  // Another unknown kid within the minute: no download, the cached keys decide.
  steady_ += 59s;
  EXPECT_EQ(verdict_of({.alg = "RS256", .kid = "rsa-7", .claims = {}}),
            "no matching signing key");
  // The count has not moved, so the refusal came from the cached keys. The 59 seconds and the one
  // added below make the full minute after which a forced download is allowed again.
  EXPECT_EQ(idp_.hits("/jwks"), jwks_before + 1);
  // A minute on, a download that fails ends the login as a discovery failure.
  steady_ += 1s;
  idp_.script("/jwks", {.status = 500});
  // Called directly because verdict() insists on an IdToken error, and this one comes from the
  // download. The failure is passed on and does not fall back to the cached keys, which would have
  // given "no matching signing key".
  const auto failed = logic::validate_id_token(
      client_, provider_, *replaced, idp_.make_id_token({.alg = "RS256", .kid = "rsa-7"}, "n"),
      "n", at_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "discovery failed: JWKS: HTTP 500");
}

TEST_F(IdTokenTest, TheAuthorizedPartyAndTheComparisonsFollowTheirRules) {
  struct Case {
    Json claims;
    std::optional<std::string> refusal;
  };
  // With several audiences an azp that is no string counts as absent, so 5 gives the "required"
  // text and not a mismatch. A list of one entry is treated like a plain string. The client is
  // compared with its case, so "C" is not "c".
  for (const auto& c : std::vector<Case>{
           {{{"aud", "c"}}, std::nullopt},
           {{{"aud", {"c"}}}, std::nullopt},
           {{{"aud", {"c", "d"}}}, "azp required with several audiences"},
           {{{"aud", {"c", "d"}}, {"azp", 5}}, "azp required with several audiences"},
           {{{"aud", {"c", "d"}}, {"azp", "c"}}, std::nullopt},
           {{{"aud", "c"}, {"azp", "C"}}, "azp mismatch"},
       }) {
    EXPECT_EQ(logic::check_authorized_party(c.claims, "c"), c.refusal) << c.claims.dump();
  }
  // Two empty texts are equal, and a text is not equal to a longer one that begins with it, which
  // is what refuses "nonce-10" above.
  EXPECT_TRUE(logic::constant_time_eq("", ""));
  EXPECT_TRUE(logic::constant_time_eq("abc", "abc"));
  EXPECT_FALSE(logic::constant_time_eq("abc", "abd"));
  EXPECT_FALSE(logic::constant_time_eq("abc", "abcd"));
  EXPECT_EQ(logic::claim_as_i64(Json(-5)), -5);
  EXPECT_EQ(logic::claim_as_i64(Json(9223372036854775807ll)), 9223372036854775807ll);
  // 2^63 is one more than the largest signed 64-bit value, so it gives no value and does not wrap
  // to a negative one.
  EXPECT_EQ(logic::claim_as_i64(Json(9223372036854775808ull)), std::nullopt);
  // A whole number stored as floating point is still refused, and so are texts and booleans:
  // nothing is converted. That is how the fractional and text iat come to be reported as missing.
  EXPECT_EQ(logic::claim_as_i64(Json(2.0)), std::nullopt);
  EXPECT_EQ(logic::claim_as_i64(Json("5")), std::nullopt);
  EXPECT_EQ(logic::claim_as_i64(Json(true)), std::nullopt);
}

}  // namespace
}  // namespace quorvel::testing::id_token_test
