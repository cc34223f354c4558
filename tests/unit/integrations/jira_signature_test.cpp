// The proofs an inbound Jira delivery may carry: which header value counts as the presented
// secret, the secret against its stored digest, Jira's HMAC signature over the exact body bytes
// under the sealed native webhook secret, the one-time warning about a secret that cannot be
// opened, and the single refusal.
#include "logic/integrations/jira/jira_signature.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "rest/error.hpp"
#include "support/encryption_keys.hpp"
#include "support/log_capture.hpp"

namespace quorvel::logic::jira_signature_test {
namespace {

using testing::LogCapture;
using testing::make_test_key;

// The shared secret in plain text. A stored integration holds just its SHA-256 digest, so the
// tests present this value and the check has to hash it before comparing.
constexpr std::string_view kSecret = "inb0und-Secret_value";
// The HMAC key, kept different from kSecret so that a case passing on its signature cannot have
// passed on the shared secret instead.
constexpr std::string_view kNativeSecret = "native-webhook-secret";
// Written without spaces after colons and commas, because one case below sends the same JSON with
// spaces and expects the signature to stop matching.
constexpr std::string_view kBody = R"({"webhookEvent":"jira:issue_updated","issue":{"key":"P-1"}})";

// Writes the high four bits of a byte first and then the low four, so 0x5b becomes "5b" and the 32
// bytes of an HMAC-SHA256 become 64 digits. The upper flag changes the letters alone, not the
// value they stand for.
std::string hex(const crypto::HmacSha256& bytes, bool upper = false) {
  const std::string_view digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xC3 shifts to 12. As a negative char it
  // would give an index outside the digit table.
  for (unsigned char byte : bytes) {
    out += digits[byte >> 4];
    out += digits[byte & 0x0F];
  }
  return out;
}

// Builds a complete header value: the seven characters "sha256=" and 64 lower-case digits, 71 in
// all. The cases below that cut or extend a signature count on these lengths.
std::string signature(std::string_view body, std::string_view secret = kNativeSecret) {
  return "sha256=" + hex(crypto::hmac_sha256(secret, body).value());
}

// One key object for the whole test program. It is static because integration() seals under it by
// default and the tests pass its address to the checks, so both must see the same key for as long
// as the tests run.
const crypto::EncryptionKey& server_key() {
  static const crypto::EncryptionKey key = make_test_key(7);
  return key;
}

// An integration whose native webhook secret is `native` sealed under `key` for `sealed_for`
// (its own id unless said otherwise); none: no native secret.
db::JiraIntegration integration(std::optional<std::string_view> native = kNativeSecret,
                                const crypto::EncryptionKey& key = server_key(),
                                std::optional<Uuid> sealed_for = std::nullopt) {
  db::JiraIntegration stored;
  // Set before the sealing below, which falls back on this id. A new id for each call also keeps
  // the once-per-integration warning of one case from hiding that of another.
  stored.id = Uuid::v4();
  stored.secret_hash = crypto::sha256_hex(kSecret);
  if (native) {
    // The record id goes into the seal as associated data, so the value opens only when the same
    // id is given again. Passing another id as sealed_for therefore yields a secret that the right
    // key still cannot open.
    stored.native_webhook_secret_enc =
        crypto::seal(key, *native,
                     crypto::record_id_associated_data(sealed_for.value_or(stored.id)))
            .value();
  }
  return stored;
}

// --- the presented secret ---------------------------------------------------------------------

struct SecretCase {
  // Becomes part of the test's name through the lambda at the end of the suite, so it must be
  // unique and hold just letters, digits and underscores, or GoogleTest rejects the suite.
  std::string name;
  // An empty optional means the header was not sent, which is a different case from a header sent
  // with an empty value.
  std::optional<std::string> authorization;
  std::optional<std::string> jira_secret;
  // The secret expected to be taken from the headers, right or wrong, since extraction does not
  // judge it. Empty when the headers present none.
  std::optional<std::string> candidate;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SecretCase. Failures then show the case name instead of the raw bytes of the struct.
void PrintTo(const SecretCase& c, std::ostream* out) { *out << c.name; }

class PresentedSecretTest : public ::testing::TestWithParam<SecretCase> {};

TEST_P(PresentedSecretTest, IsReadFromTheHeaderThatCounts) {
  const SecretCase& c = GetParam();
  JiraInboundHead head;
  // Assigned only when the case has a value, so an absent header stays as a default-constructed
  // head leaves it.
  if (c.authorization) head.authorization = *c.authorization;
  if (c.jira_secret) head.jira_secret = *c.jira_secret;

  EXPECT_EQ(extract_inbound_secret(head), c.candidate);
}

// A usable Bearer value decides alone, even a wrong one; otherwise the secret header is read.
// Spaces and tabs are trimmed twice: " \tBearer \t abc \t" becomes "Bearer \t abc", and what
// follows the scheme becomes "abc". "Bearer " trims to a bare scheme and so counts as no Bearer.
// The scheme is case-sensitive and needs a space after it, not a tab. A control byte or a byte
// outside ASCII discards the whole header rather than just that byte, and a secret header that is
// blank after trimming presents nothing.
INSTANTIATE_TEST_SUITE_P(
    Headers, PresentedSecretTest,
    ::testing::Values(
        SecretCase{"NoHeaders", std::nullopt, std::nullopt, std::nullopt},
        SecretCase{"Bearer", "Bearer abc", std::nullopt, "abc"},
        SecretCase{"BearerWinsOverSecretHeader", "Bearer wrong", "right", "wrong"},
        SecretCase{"BearerTrimmedOutsideAndInside", " \tBearer \t abc \t", std::nullopt, "abc"},
        SecretCase{"BearerKeepsInnerSpaces", "Bearer a b", std::nullopt, "a b"},
        SecretCase{"LowerCaseSchemeIsNoBearer", "bearer abc", "right", "right"},
        SecretCase{"BasicIsNoBearer", "Basic dXNlcjpwdw==", "right", "right"},
        SecretCase{"SchemeWithoutValueIsNoBearer", "Bearer ", "right", "right"},
        SecretCase{"SchemeWithTabIsNoBearer", "Bearer\tabc", "right", "right"},
        SecretCase{"AuthorizationWithByteOutsideAscii", "Bearer ab\xc3\xa9", "right", "right"},
        SecretCase{"AuthorizationWithControlByte", "Bearer ab\x01", "right", "right"},
        SecretCase{"SecretHeaderTrimmed", std::nullopt, " \t right\t ", "right"},
        SecretCase{"SecretHeaderBlank", std::nullopt, " \t ", std::nullopt},
        SecretCase{"SecretHeaderEmpty", std::nullopt, "", std::nullopt},
        SecretCase{"SecretHeaderWithByteOutsideAscii", std::nullopt, "right\xc3\xa9", std::nullopt},
        SecretCase{"SecretHeaderWithDelete", std::nullopt, "right\x7f", std::nullopt}),
    [](const auto& info) { return info.param.name; });

TEST(InboundSecretTest, MatchesOnlyTheDigestOfThePresentedSecret) {
  const std::string stored = crypto::sha256_hex(kSecret);
  EXPECT_TRUE(verify_inbound_secret(std::string(kSecret), stored));
  EXPECT_FALSE(verify_inbound_secret(std::nullopt, stored));
  EXPECT_FALSE(verify_inbound_secret(std::string(kSecret) + "x", stored));
  // An empty secret is refused like any other wrong one, because its digest differs from the
  // stored one.
  EXPECT_FALSE(verify_inbound_secret(std::string(), stored));
  // The stored digest is lower-case hex; the same digest in upper case is another text.
  std::string upper = stored;
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_FALSE(verify_inbound_secret(std::string(kSecret), upper));
  // The first 63 of the 64 digits agree, so this fails if the comparison stops at the end of the
  // shorter text.
  EXPECT_FALSE(verify_inbound_secret(std::string(kSecret), stored.substr(0, 63)));
  // An integration with an empty stored digest must accept no secret, not every secret.
  EXPECT_FALSE(verify_inbound_secret(std::string(kSecret), ""));
}

// --- the whole check --------------------------------------------------------------------------

struct AuthCase {
  std::string name;
  std::optional<std::string> authorization;
  std::optional<std::string> jira_secret;
  std::optional<std::string> hub_signature;
  // The bytes handed to the check. A case that overrides the body but keeps kSigned presents a
  // signature made over different bytes.
  std::string body = std::string(kBody);
  bool with_native_secret = true;
  // Refusal is the default, so a case that leaves this out expects the delivery to be turned away.
  bool accepted = false;
};

void PrintTo(const AuthCase& c, std::ostream* out) { *out << c.name; }

class InboundAuthenticationTest : public ::testing::TestWithParam<AuthCase> {};

TEST_P(InboundAuthenticationTest, AcceptsEitherProofAlone) {
  const AuthCase& c = GetParam();
  // Passing std::nullopt explicitly leaves the native secret unset, whereas calling without
  // arguments seals kNativeSecret.
  const auto stored = c.with_native_secret ? integration() : integration(std::nullopt);
  JiraInboundHead head;
  if (c.authorization) head.authorization = *c.authorization;
  if (c.jira_secret) head.jira_secret = *c.jira_secret;
  if (c.hub_signature) head.hub_signature = *c.hub_signature;

  // The key goes in as a pointer because a server may run without one; later tests pass null for
  // that.
  EXPECT_EQ(authenticate_inbound_delivery(head, stored, c.body, &server_key()), c.accepted);
}

// These strings are initialised at program start from top to bottom, so kDigits has to stay below
// kSigned, which it is cut from.
const std::string kBearer = "Bearer " + std::string(kSecret);
const std::string kSigned = signature(kBody);
// Drops the seven characters of "sha256=" and leaves the 64 hex digits.
const std::string kDigits = kSigned.substr(7);
// The length is given because a constructor reading a C string would stop at the NUL. It counts 13
// bytes of JSON, the NUL and 13 more, 27 together, and must change with the literal.
const std::string kBodyWithNul = std::string("{\"key\":\"P-1\"}\0{\"key\":\"P-2\"}", 27);

// Either proof is enough: a wrong Bearer hides the right secret header but not a valid signature,
// and a wrong signature does not spoil a right secret. The signature's prefix must be exactly
// "sha256=", while its digits may be in either case. Exactly 64 are required: kSigned.substr(0,
// 70) leaves 7 + 63 characters, and adding "g" restores the length but not a hex digit. For the
// body with a NUL, signing just the 13 bytes before it is refused, which shows that the check
// reads on to the end.
INSTANTIATE_TEST_SUITE_P(
    Proofs, InboundAuthenticationTest,
    ::testing::Values(
        AuthCase{.name = "NothingPresented"},
        AuthCase{.name = "BearerSecret", .authorization = kBearer, .accepted = true},
        AuthCase{.name = "BearerSecretWithWrongSignature",
                 .authorization = kBearer,
                 .hub_signature = "sha256=" + std::string(64, '0'),
                 .accepted = true},
        AuthCase{.name = "LowerCaseSchemeFallsBackToSecretHeader",
                 .authorization = "bearer " + std::string(kSecret),
                 .jira_secret = std::string(kSecret),
                 .accepted = true},
        AuthCase{.name = "LowerCaseSchemeAlone", .authorization = "bearer " + std::string(kSecret)},
        AuthCase{.name = "BasicWithSecretHeader",
                 .authorization = "Basic dXNlcjpwdw==",
                 .jira_secret = std::string(kSecret),
                 .accepted = true},
        AuthCase{.name = "WrongBearerHidesRightSecretHeader",
                 .authorization = "Bearer wrong",
                 .jira_secret = std::string(kSecret)},
        AuthCase{.name = "WrongBearerWithValidSignature",
                 .authorization = "Bearer wrong",
                 .hub_signature = kSigned,
                 .accepted = true},
        AuthCase{.name = "SecretHeaderWithSpacesAndTabs",
                 .jira_secret = "\t " + std::string(kSecret) + " \t",
                 .accepted = true},
        AuthCase{.name = "WrongSecretHeader", .jira_secret = "wrong"},
        AuthCase{.name = "ValidSignature", .hub_signature = kSigned, .accepted = true},
        AuthCase{.name = "SignatureInUpperCaseHex",
                 .hub_signature = "sha256=" + hex(crypto::hmac_sha256(kNativeSecret, kBody).value(),
                                                  /*upper=*/true),
                 .accepted = true},
        AuthCase{
            .name = "SignatureTrimmed", .hub_signature = " \t" + kSigned + "\t ", .accepted = true},
        AuthCase{.name = "SignaturePrefixInUpperCase", .hub_signature = "SHA256=" + kDigits},
        AuthCase{.name = "SignatureOtherAlgorithm", .hub_signature = "sha1=" + kDigits},
        AuthCase{.name = "Signature63Digits", .hub_signature = kSigned.substr(0, 70)},
        AuthCase{.name = "Signature65Digits", .hub_signature = kSigned + "0"},
        AuthCase{.name = "SignatureWithNonHexDigit", .hub_signature = kSigned.substr(0, 70) + "g"},
        AuthCase{.name = "SignatureWithByteOutsideAscii", .hub_signature = kSigned + "\xc3\xa9"},
        AuthCase{.name = "SignatureWithoutPrefix", .hub_signature = kDigits},
        // The signature covers the bytes as received: the same JSON spelt otherwise differs.
        AuthCase{.name = "SignatureOverOtherSpellingOfTheBody",
                 .hub_signature = kSigned,
                 .body = R"({"webhookEvent": "jira:issue_updated", "issue": {"key": "P-1"}})"},
        AuthCase{.name = "SignatureOverTruncatedBody",
                 .hub_signature = kSigned,
                 .body = std::string(kBody.substr(0, kBody.size() - 1))},
        // Every byte counts, a NUL byte and what follows it too.
        AuthCase{.name = "SignatureOverBodyWithNulByte",
                 .hub_signature = signature(kBodyWithNul),
                 .body = kBodyWithNul,
                 .accepted = true},
        AuthCase{.name = "SignatureOverBodyUpToItsNulByte",
                 .hub_signature = signature(kBodyWithNul.substr(0, kBodyWithNul.find('\0'))),
                 .body = kBodyWithNul},
        AuthCase{.name = "SignatureOverEmptyBody",
                 .hub_signature = signature(""),
                 .body = "",
                 .accepted = true},
        AuthCase{.name = "SignatureUnderAnotherSecret", .hub_signature = signature(kBody, "other")},
        AuthCase{.name = "SignatureWithoutNativeSecret",
                 .hub_signature = kSigned,
                 .with_native_secret = false},
        AuthCase{.name = "SecretWithoutNativeSecret",
                 .jira_secret = std::string(kSecret),
                 .with_native_secret = false,
                 .accepted = true}),
    [](const auto& info) { return info.param.name; });

// RFC 4231, test case 2: a known answer, so that the signature is the standard HMAC and not
// merely one that agrees with itself.
TEST(NativeSignatureTest, IsTheStandardHmacSha256) {
  // The test vector's key is sealed like any native secret, so the known answer is checked through
  // the opening of the secret as well as the HMAC.
  const auto stored = integration("Jefe");
  JiraInboundHead head{
      .hub_signature = "sha256=5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"};
  EXPECT_TRUE(verify_native_signature(head, stored, "what do ya want for nothing?", &server_key()));
  // One changed character, "!" for "?", must be enough to break the match.
  EXPECT_FALSE(
      verify_native_signature(head, stored, "what do ya want for nothing!", &server_key()));
}

TEST(NativeSignatureTest, KeyLongerThanTheBlockIsHashedFirst) {
  // 100 bytes, above the 64-byte block of SHA-256, so that HMAC has to shorten the key.
  const std::string long_secret(100, 'k');
  const auto stored = integration(long_secret);
  // Under HMAC a key over 64 bytes acts as its SHA-256 digest.
  std::string digest_bytes;
  const std::string digest_hex = crypto::sha256_hex(long_secret);
  for (std::size_t i = 0; i < digest_hex.size(); i += 2) {
    // Turns each pair of hex digits back into one raw byte, for example "6b" into 107, which gives
    // a key of 32 bytes. Signing with the 64-character hex text instead would be using another
    // key.
    digest_bytes += static_cast<char>(std::stoi(digest_hex.substr(i, 2), nullptr, 16));
  }
  // Signed under the 32-byte digest but verified under the 100-byte secret, so the two agree only
  // if the check hashes the long key first.
  const std::string header = signature(kBody, digest_bytes);
  const JiraInboundHead head{.hub_signature = header};
  EXPECT_TRUE(verify_native_signature(head, stored, kBody, &server_key()));
}

// Counts a record only if level, target and the full message with this id all match, so other log
// lines and warnings about other integrations do not disturb the count. A change to the wording of
// the warning has to be made here too.
std::size_t unreadable_warnings(const LogCapture& logs, const Uuid& id) {
  std::size_t count = 0;
  for (const auto& record : logs.records()) {
    if (record.level == spdlog::level::warn && record.target == kJiraEventsLogTarget &&
        record.message ==
            "Jira integration " + id.to_string() + ": native webhook secret cannot be decrypted") {
      ++count;
    }
  }
  return count;
}

// Without the server key, under another key, or sealed for another record the secret does not
// open: signed deliveries are refused, the shared secret still works, and the warning is written
// once per integration however many deliveries come.
TEST(NativeSignatureTest, UnreadableSecretRefusesSignaturesAndWarnsOncePerIntegration) {
  struct Case {
    std::string name;
    db::JiraIntegration stored;
    // Null stands for a server that has no encryption key configured.
    const crypto::EncryptionKey* key;
  };
  static const crypto::EncryptionKey other_key = make_test_key(99);
  std::vector<Case> cases;
  cases.push_back({"NoServerKey", integration(), nullptr});
  cases.push_back({"OtherKey", integration(kNativeSecret, other_key), &server_key()});
  // The key is right here; just the record id bound into the seal differs from the id the
  // integration carries.
  cases.push_back({"SealedForOtherRecord", integration(kNativeSecret, server_key(), Uuid::v4()),
                   &server_key()});
  auto garbled = integration();
  garbled.native_webhook_secret_enc = "not base64!";
  cases.push_back({"NotBase64", garbled, &server_key()});
  auto short_value = integration();
  // Valid base64, but it decodes to three bytes, too few to hold a nonce and a tag. This reaches
  // the length check that the previous case fails to get to.
  short_value.native_webhook_secret_enc = "AAAA";
  cases.push_back({"ShorterThanNonceAndTag", short_value, &server_key()});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    const JiraInboundHead signed_head{.hub_signature = kSigned};
    // The signature itself is correct, so the refusal can come only from the secret that does not
    // open. The second call repeats it to show that the warning does not come again.
    EXPECT_FALSE(verify_native_signature(signed_head, c.stored, kBody, c.key));
    EXPECT_FALSE(verify_native_signature(signed_head, c.stored, kBody, c.key));
    // A malformed signature header still meets the unreadable secret first.
    EXPECT_FALSE(verify_native_signature({.hub_signature = "sha256=zz"}, c.stored, kBody, c.key));
    // Three refused deliveries came before this line, and one warning is expected from them.
    EXPECT_EQ(unreadable_warnings(logs, c.stored.id), 1u);

    // Carries the shared secret beside a signature that cannot be checked; the delivery must still
    // be accepted on the secret.
    const JiraInboundHead both{.jira_secret = kSecret, .hub_signature = kSigned};
    EXPECT_TRUE(authenticate_inbound_delivery(both, c.stored, kBody, c.key));
  }
}

// A missing header or a missing secret is no sign of an unreadable one.
TEST(NativeSignatureTest, NothingToOpenWarnsNothing) {
  LogCapture logs;
  const auto without_secret = integration(std::nullopt);
  // With a null key, any attempt to open a secret would fail and warn. The absence of a warning
  // therefore shows that the check stopped earlier, here because the integration has no native
  // secret.
  EXPECT_FALSE(verify_native_signature({.hub_signature = kSigned}, without_secret, kBody, nullptr));
  const auto with_secret = integration();
  // Here a secret is stored but no signature was sent, so the header has to be looked at before
  // the secret is opened.
  EXPECT_FALSE(verify_native_signature({}, with_secret, kBody, nullptr));
  EXPECT_EQ(unreadable_warnings(logs, without_secret.id), 0u);
  EXPECT_EQ(unreadable_warnings(logs, with_secret.id), 0u);
}

TEST(InboundRefusalTest, IsOne401WithoutCodeOrDetails) {
  const rest::ApiError refusal = rest::ApiError::from(refuse_inbound_delivery());
  EXPECT_EQ(refusal.status_code(), 401u);
  EXPECT_EQ(refusal.error_name(), "unauthorized");
  // One message covers both an unknown integration and a wrong secret, so the sender cannot learn
  // from it which integrations exist.
  EXPECT_EQ(refusal.message(), "unknown integration or wrong secret");
  EXPECT_EQ(refusal.code(), std::nullopt);
  EXPECT_EQ(refusal.details(), std::nullopt);
}

}  // namespace
}  // namespace quorvel::logic::jira_signature_test
