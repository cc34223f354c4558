/*
 * Checks how access tokens are encoded, how they are validated, and how the key identifier is read
 * before any secret is chosen. Tokens come from two sources: the encoder under test, and a local
 * signer that puts a correct HMAC on any header and payload. The second lets a test reach the
 * checks behind the signature with content the encoder would not write. Time is passed in as an
 * argument, so the results do not depend on the clock. Refusals are mostly compared by kind, which
 * shows which check fired.
 */
#include "crypto/jwt.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <string>

#include "crypto/base64.hpp"
#include "crypto/hash.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::crypto::jwt_test {
namespace {

// Used as the bytes of this text, without decoding it first; the local signer passes the same
// characters to the HMAC.
const std::string kSecret = "k3Zu4hJyJ3f5yJ0cWn8XsUy6hLy4Tg3Ls6Bj7Il7Ft7=";
const Uuid kKid = Uuid::parse("0190c1f2-3a4b-4c5d-8e6f-7a8b9c0d1e2f").value();
// Lies 1800 seconds after the issue time 1700000000. The payload texts below repeat the number as
// a literal, so both must change together.
constexpr std::uint64_t kExp = 1700001800;

Timestamp at_seconds(std::int64_t seconds) { return from_unix_seconds(seconds).value(); }

Claims user_claims() {
  Claims claims;
  claims.sub = "6f1c2d3e-4a5b-4c6d-8e7f-901234567890";
  claims.username = "alice";
  claims.is_admin = true;
  claims.roles = {"Approver", "Requester"};
  claims.exp = kExp;
  claims.iat = 1700000000;
  claims.jti = "11111111-2222-4333-8444-555555555555";
  claims.iss = "quorvel";
  claims.aud = "quorvel-api";
  return claims;
}

// A token with any header and payload text, signed correctly under `secret`.
std::string sign(std::string_view header, std::string_view payload,
                 std::string_view secret = kSecret) {
  // The MAC covers the two encoded parts and the dot between them, not the raw JSON. The same
  // header and payload therefore have to be encoded in the same way for the signature to match.
  std::string input = base64url_encode(header) + "." + base64url_encode(payload);
  std::array<unsigned char, 32> mac{};
  std::size_t length = 0;
  EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr,
            reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
            reinterpret_cast<const unsigned char*>(input.data()), input.size(), mac.data(),
            mac.size(), &length);
  // HMAC-SHA-256 yields 32 bytes, which become 43 characters without padding.
  return input + "." + base64url_encode(std::span<const std::uint8_t>(mac.data(), length));
}

constexpr std::string_view kHeader =
    R"({"typ":"JWT","alg":"HS256","kid":"0190c1f2-3a4b-4c5d-8e6f-7a8b9c0d1e2f"})";

// The extra members are appended right after iat, so a non-empty argument must begin with a comma.
// An empty one gives a complete object with no issuer, audience or token type.
std::string payload_with(std::string_view members) {
  return R"({"sub":"6f1c2d3e-4a5b-4c6d-8e7f-901234567890","username":"svc","is_admin":false,)"
         R"("roles":[],"exp":1700001800,"iat":1700000000)" +
         std::string(members) + "}";
}

// Two outcomes are nested here: value() throws if the token cannot be read, while a readable token
// without a kid gives an empty optional.
std::optional<Uuid> kid_of(std::string_view token) { return read_token_key_id(token).value(); }

// Ten seconds before expiry, so that a refusal in the tests using it cannot be put down to an
// expired token.
const Timestamp kBeforeExpiry = at_seconds(kExp - 10);

TEST(Jwt, EncodesTheExactBytesOfAUserToken) {
  // Computed independently (HMAC-SHA-256 over the compact header and payload texts).
  const std::string expected =
      "eyJ0eXAiOiJKV1QiLCJhbGciOiJIUzI1NiIsImtpZCI6IjAxOTBjMWYyLTNhNGItNGM1ZC04ZTZmLTdhOGI5YzBkMWUy"
      "ZiJ9.eyJzdWIiOiI2ZjFjMmQzZS00YTViLTRjNmQtOGU3Zi05MDEyMzQ1Njc4OTAiLCJ1c2VybmFtZSI6ImFsaWNlIiw"
      "iaXNfYWRtaW4iOnRydWUsInJvbGVzIjpbIkFwcHJvdmVyIiwiUmVxdWVzdGVyIl0sImV4cCI6MTcwMDAwMTgwMCwiaWF"
      "0"
      "IjoxNzAwMDAwMDAwLCJqdGkiOiIxMTExMTExMS0yMjIyLTQzMzMtODQ0NC01NTU1NTU1NTU1NTUiLCJ0b2tlbl90eXBl"
      "I"
      "joidXNlciIsInRlYW1faWQiOm51bGwsInNjb3BlcyI6W10sImlzcyI6InF1b3J2ZWwiLCJhdWQiOiJxdW9ydmVsLWFwa"
      "S"
      "J9.50VXkvn8F1isduac3hMjqgZ3ZLuK7hO4ncxH9tRGcYY";
  // Comparing the whole token fixes the order of the members and the absence of blanks as well as
  // the values. Reordering them would keep the JSON equivalent but change the signed bytes.
  EXPECT_EQ(encode_jwt(user_claims(), {kSecret, kKid}), expected);
}

TEST(Jwt, AbsentOptionalsAreNullOrLeftOut) {
  Claims claims = user_claims();
  claims.jti.reset();
  claims.iss.reset();
  claims.aud.reset();
  claims.roles.clear();
  const std::string token = encode_jwt(claims, {kSecret, kKid}).value();
  // Takes the text between the first and the last dot, which is the payload, and decodes it for a
  // literal comparison. An absent jti is written as null, whereas absent iss and aud are left out
  // entirely; team_id and scopes appear although the claims did not set them.
  const auto payload =
      base64url_decode(token.substr(token.find('.') + 1, token.rfind('.') - token.find('.') - 1));
  EXPECT_EQ(payload,
            R"({"sub":"6f1c2d3e-4a5b-4c6d-8e7f-901234567890","username":"alice","is_admin":true,)"
            R"("roles":[],"exp":1700001800,"iat":1700000000,"jti":null,"token_type":"user",)"
            R"("team_id":null,"scopes":[]})");
}

TEST(Jwt, RefusesToSignTextThatIsNotUtf8) {
  Claims claims = user_claims();
  // The byte 0xff cannot occur in valid UTF-8, so encoding must report a failure instead of
  // producing a token.
  claims.username = "\xff";
  EXPECT_FALSE(encode_jwt(claims, {kSecret, kKid}).has_value());
}

TEST(Jwt, ValidatesAndDecodesItsOwnToken) {
  const std::string token = encode_jwt(user_claims(), {kSecret, kKid}).value();
  // The whole set of claims is compared, so a member lost or altered between encoding and decoding
  // fails here.
  EXPECT_EQ(validate_access_token(token, kSecret, kBeforeExpiry), user_claims());
  EXPECT_EQ(kid_of(token), std::optional<Uuid>(kKid));
}

TEST(Jwt, RefusesAnyChangeToTheSignedText) {
  const std::string token = encode_jwt(user_claims(), {kSecret, kKid}).value();
  // Promote alice to a different user name while keeping the signature.
  Claims forged = user_claims();
  forged.username = "mallory";
  const std::string other = encode_jwt(forged, {kSecret, kKid}).value();
  // Joins the header and payload naming mallory to the signature made for alice. Both halves are
  // well formed, so the mismatch shows up in the MAC.
  const std::string spliced = other.substr(0, other.rfind('.')) + token.substr(token.rfind('.'));
  std::string flipped = token;
  // The last of the 43 characters carries four bits of the MAC and two unused ones. Both A
  // (000000) and Q (010000) leave the unused bits zero, so the text still decodes and the changed
  // MAC is what gets refused. The choice between them ensures that the character really changes.
  flipped.back() = flipped.back() == 'A' ? 'Q' : 'A';

  // The third text keeps the final dot but has an empty signature. The fourth has 45 signature
  // characters, eleven groups of four and a lone one, which cannot be decoded. Both must be
  // reported as a bad signature, like a wrong MAC.
  const std::string tampered[] = {spliced, flipped, token.substr(0, token.rfind('.') + 1),
                                  token + "AA"};
  for (const auto& text : tampered) {
    auto outcome = validate_access_token(text, kSecret, kBeforeExpiry);
    ASSERT_FALSE(outcome.has_value()) << text;
    EXPECT_EQ(outcome.error().kind, TokenErrorKind::InvalidSignature) << text;
  }
  // Signed by another secret (the one a wrong `kid` would select).
  auto wrong_secret = validate_access_token(token, kSecret + "x", kBeforeExpiry);
  ASSERT_FALSE(wrong_secret.has_value());
  EXPECT_EQ(wrong_secret.error().kind, TokenErrorKind::InvalidSignature);
}

TEST(Jwt, AcceptsHs256Only) {
  // These tokens carry a correct HMAC-SHA-256, so the header alone causes the refusal. A missing
  // or null alg counts as a wrong algorithm, and the name is case-sensitive.
  const std::string headers[] = {
      R"({"typ":"JWT","alg":"none"})",  R"({"typ":"JWT","alg":"HS384"})",
      R"({"typ":"JWT","alg":"hs256"})", R"({"typ":"JWT"})",
      R"({"typ":"JWT","alg":null})",
  };
  const std::string payload = payload_with(R"(,"iss":"quorvel","aud":"quorvel-api")");
  for (const auto& header : headers) {
    auto outcome = validate_access_token(sign(header, payload), kSecret, kBeforeExpiry);
    ASSERT_FALSE(outcome.has_value()) << header;
    EXPECT_EQ(outcome.error().kind, TokenErrorKind::InvalidAlgorithm) << header;
  }
  // An unsigned token ("alg":"none" with an empty signature) is refused before anything else.
  const std::string unsigned_token =
      base64url_encode(R"({"alg":"none"})") + "." + base64url_encode(payload) + ".";
  EXPECT_FALSE(validate_access_token(unsigned_token, kSecret, kBeforeExpiry).has_value());
}

TEST(Jwt, AllowsSixtySecondsOfClockSkewPastExpiry) {
  const std::string token = encode_jwt(user_claims(), {kSecret, kKid}).value();
  EXPECT_TRUE(validate_access_token(token, kSecret, at_seconds(kExp + 59)).has_value());
  // The allowance includes its last second: expiry plus 60 still passes, and plus 61 is refused as
  // expired.
  EXPECT_TRUE(validate_access_token(token, kSecret, at_seconds(kExp + 60)).has_value());
  auto expired = validate_access_token(token, kSecret, at_seconds(kExp + 61));
  ASSERT_FALSE(expired.has_value());
  EXPECT_EQ(expired.error().kind, TokenErrorKind::Expired);
}

// One row of the issuer and audience table. The name becomes part of the test's name, so it must
// be unique and use just letters, digits and underscores. The members are spliced into the payload
// and need their leading comma.
struct IssuerAudienceCase {
  std::string name;
  std::string members;
  std::optional<TokenErrorKind> refusal;  // nothing: accepted
};

class IssuerAndAudience : public ::testing::TestWithParam<IssuerAudienceCase> {};

TEST_P(IssuerAndAudience, FollowTheTwoPassRule) {
  const auto& param = GetParam();
  auto outcome =
      validate_access_token(sign(kHeader, payload_with(param.members)), kSecret, kBeforeExpiry);
  if (!param.refusal) {
    // The error is read just when the expectation fails, so a successful outcome is not asked for
    // one.
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message;
  } else {
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, *param.refusal) << outcome.error().message;
  }
}

// Issuer and audience must both be present and match. The exception is a system_client token that
// has neither; with one of them it is refused, as is a user token or one without a type that lacks
// both. A wrong issuer is reported ahead of a missing audience. An audience given as an array is a
// decoding error even if it contains the right name, and a far-future nbf has no effect.
INSTANTIATE_TEST_SUITE_P(
    Jwt, IssuerAndAudience,
    ::testing::Values(
        IssuerAudienceCase{"both", R"(,"iss":"quorvel","aud":"quorvel-api")", std::nullopt},
        IssuerAudienceCase{"neither_system_client", R"(,"token_type":"system_client")",
                           std::nullopt},
        IssuerAudienceCase{"neither_user", R"(,"token_type":"user")", TokenErrorKind::MissingClaim},
        IssuerAudienceCase{"neither_no_type", "", TokenErrorKind::MissingClaim},
        IssuerAudienceCase{"issuer_only_system_client",
                           R"(,"iss":"quorvel","token_type":"system_client")",
                           TokenErrorKind::MissingClaim},
        IssuerAudienceCase{"audience_only", R"(,"aud":"quorvel-api","token_type":"system_client")",
                           TokenErrorKind::MissingClaim},
        IssuerAudienceCase{"other_issuer_no_audience",
                           R"(,"iss":"someone","token_type":"system_client")",
                           TokenErrorKind::InvalidIssuer},
        IssuerAudienceCase{"other_issuer", R"(,"iss":"someone","aud":"quorvel-api")",
                           TokenErrorKind::InvalidIssuer},
        IssuerAudienceCase{"other_audience", R"(,"iss":"quorvel","aud":"other")",
                           TokenErrorKind::InvalidAudience},
        IssuerAudienceCase{"audience_array", R"(,"iss":"quorvel","aud":["quorvel-api"])",
                           TokenErrorKind::InvalidClaims},
        IssuerAudienceCase{"extra_members_ignored",
                           R"(,"iss":"quorvel","aud":"quorvel-api","nbf":99999999999)",
                           std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(Jwt, RefusesPayloadsThatDoNotDecodeIntoClaims) {
  // In order, the faults are a fractional expiry, a negative one, null roles, a missing subject, a
  // repeated subject and a payload that is no object. The first five carry the right issuer and
  // audience, so those checks cannot explain the refusal.
  const std::string bad_payloads[] = {
      R"({"sub":"x","username":"u","is_admin":false,"roles":[],"exp":1700001800.5,"iat":1,)"
      R"("iss":"quorvel","aud":"quorvel-api"})",
      R"({"sub":"x","username":"u","is_admin":false,"roles":[],"exp":-1,"iat":1,)"
      R"("iss":"quorvel","aud":"quorvel-api"})",
      R"({"sub":"x","username":"u","is_admin":false,"roles":null,"exp":1700001800,"iat":1,)"
      R"("iss":"quorvel","aud":"quorvel-api"})",
      R"({"username":"u","is_admin":false,"roles":[],"exp":1700001800,"iat":1,)"
      R"("iss":"quorvel","aud":"quorvel-api"})",
      R"({"sub":"x","sub":"y","username":"u","is_admin":false,"roles":[],"exp":1700001800,)"
      R"("iat":1,"iss":"quorvel","aud":"quorvel-api"})",
      R"([1,2])",
  };
  for (const auto& payload : bad_payloads) {
    EXPECT_FALSE(validate_access_token(sign(kHeader, payload), kSecret, kBeforeExpiry).has_value())
        << payload;
  }
  // Index 3 is the payload without a subject, so inserting rows before it would break this check.
  // The message must name the missing field.
  auto missing = validate_access_token(sign(kHeader, bad_payloads[3]), kSecret, kBeforeExpiry);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message, "missing field `sub`");
  // Without `exp` the token is refused for that, not given a second pass.
  auto no_exp = validate_access_token(
      sign(kHeader, R"({"sub":"x","username":"u","is_admin":false,"roles":[],"iat":1,)"
                    R"("token_type":"system_client"})"),
      kSecret, kBeforeExpiry);
  ASSERT_FALSE(no_exp.has_value());
  // Apart from the expiry, this payload has the shape that lets a system_client token omit issuer
  // and audience, so the missing claim reported here is exp.
  EXPECT_EQ(no_exp.error().kind, TokenErrorKind::MissingClaim);
}

TEST(Jwt, ReadsTheKeyIdWithoutVerifying) {
  const std::string payload = payload_with("");
  // The token is signed with an unrelated secret, yet its key identifier is still returned.
  // Reading it has to work first because it selects the secret for validation, so the result
  // proves nothing about the token's origin.
  EXPECT_EQ(kid_of(sign(kHeader, payload, "any secret")), std::optional<Uuid>(kKid));
  // A header without kid is a successful read with nothing in it, distinct from the refusals
  // below.
  EXPECT_EQ(kid_of(sign(R"({"alg":"HS256"})", payload)), std::optional<Uuid>());
  // Upper-case hexadecimal still names the same secret.
  EXPECT_EQ(
      kid_of(sign(R"({"alg":"HS256","kid":"0190C1F2-3A4B-4C5D-8E6F-7A8B9C0D1E2F"})", payload)),
      std::optional<Uuid>(kKid));

  // The faults are a kid that is no UUID, a kid that is no string, too few parts, a header outside
  // the base64url alphabet and a header that decodes to something other than JSON. A present but
  // unusable kid is thus an error and is not treated as absent.
  const std::string refused[] = {
      sign(R"({"alg":"HS256","kid":"not-a-uuid"})", payload),
      sign(R"({"alg":"HS256","kid":42})", payload),
      "no-dots-at-all",
      "one.dot",
      "%%%." + base64url_encode(payload) + ".sig",
      base64url_encode("not json") + ".e30.sig",
  };
  for (const auto& token : refused) {
    EXPECT_FALSE(read_token_key_id(token).has_value()) << token;
  }
}

TEST(Jwt, TellsTokenKindsApartExactly) {
  EXPECT_EQ(parse_token_type("user"), TokenKind::User);
  EXPECT_EQ(parse_token_type("system_client"), TokenKind::SystemClient);
  // The match is case-sensitive, and unknown text maps to a value of its own instead of falling
  // back to a user token.
  EXPECT_EQ(parse_token_type("User"), TokenKind::Unsupported);
  EXPECT_EQ(parse_token_type(""), TokenKind::Unsupported);
}

TEST(Sha256Hex, WritesLowerCaseHex) {
  // Each digest byte takes two digits, so the text has 64 characters. The sixth byte, 01, shows
  // that a leading zero is kept.
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

}  // namespace
}  // namespace quorvel::crypto::jwt_test
