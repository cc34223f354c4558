/*
 * Checks authenticated sealing of secrets, from the key's text form to the value kept in a
 * database column. A text from the environment is parsed into a key, seal() turns a plaintext and
 * associated data into Base64 text, and open() gives the plaintext back only for the same key and
 * associated data. The higher functions derive the associated data from the owning record and put
 * "aes:" in front; tests open their output with plain open() to pin that stored form. The sealing
 * tests share the fixture's two keys, while the tests of the key variable change the process
 * environment for their own duration.
 */
#include "crypto/secret_box.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <ostream>
#include <string>

#include "crypto/base64.hpp"
#include "support/encryption_keys.hpp"
#include "support/env.hpp"
#include "support/log_capture.hpp"

namespace quorvel::crypto {

// GoogleTest finds PrintTo by argument-dependent lookup, so it stands in the enum's namespace and
// outside the unnamed one below. Moved in there, it would not be found, and a failed comparison
// would print the error without its text.
void PrintTo(SecretBoxError error, std::ostream* os) { *os << error_text(error); }

namespace {

// The number alone tells test keys apart. The fixture passes 1 and 101, and every test with
// other_key_ needs those two to give different keys.
EncryptionKey make_key(std::uint8_t first) { return testing::make_test_key(first); }

// Writes a key the way the variable has to hold it, which makes this the inverse of
// parse_encryption_key(): 32 bytes become 44 characters, the last one "=".
std::string key_text(const EncryptionKey& key) {
  return base64_encode(std::span<const std::uint8_t>(key.bytes()));
}

// A signing secret as the server generates it: Base64 of 32 bytes, 44 characters.
const std::string kJwtSecret = base64_encode(std::string(32, '\x5a'));

// The AssociatedData test spells out this id's text and some of its bytes, so a new value here
// must be followed there. The second id only has to differ from it.
const Uuid kIdA = *Uuid::parse("6f1c2a8e-0b4d-4e5f-9a7b-1c2d3e4f5a6b");
const Uuid kIdB = *Uuid::parse("0a0b0c0d-1e1f-4a4b-8c8d-9e9fa0a1a2a3");

class SecretBoxTest : public ::testing::Test {
 protected:
  const EncryptionKey key_ = make_key(1);
  const EncryptionKey other_key_ = make_key(101);
};

TEST(SecretBoxErrorText, EachKindHasItsFixedText) {
  // These texts reach users of the log: the SSO key test expects the KeyInvalid text word for word
  // at the end of a warning. The last line shows that the fmt formatter gives the same text as
  // error_text().
  EXPECT_EQ(error_text(SecretBoxError::KeyNotSet), "QUORVEL_ENCRYPTION_KEY is not set");
  EXPECT_EQ(error_text(SecretBoxError::KeyInvalid),
            "QUORVEL_ENCRYPTION_KEY must be base64 encoding of exactly 32 bytes");
  EXPECT_EQ(error_text(SecretBoxError::Malformed), "encrypted value is malformed");
  EXPECT_EQ(error_text(SecretBoxError::DecryptFailed),
            "failed to decrypt value: wrong key or tampered data");
  EXPECT_EQ(error_text(SecretBoxError::EncryptFailed), "failed to encrypt value");
  EXPECT_EQ(fmt::format("{}", SecretBoxError::Malformed), "encrypted value is malformed");
}

TEST_F(SecretBoxTest, RoundTripsKeepTheExactPlaintextAndTheDocumentedLength) {
  // The explicit length of 10 keeps what follows the NUL. Without it the string would end after
  // "nul" and the row would test nothing new.
  const std::string plaintexts[] = {
      "",
      "s",
      "hunter2",
      "p\xC3\xA4sswort \xE2\x9C\x93 \xF0\x9F\x94\x91",  // multi-byte UTF-8
      std::string("nul\0inside", 10),
      std::string(10000, 'x'),
  };
  for (const auto& plaintext : plaintexts) {
    SCOPED_TRACE(plaintext.size());
    auto sealed = seal(key_, plaintext, "notification_channel_configs:email");
    ASSERT_TRUE(sealed.has_value());
    // Nonce and tag take 28 bytes together and the ciphertext is as long as the plaintext. For
    // "hunter2" that is 7 + 28 = 35 bytes, so 12 groups of up to three bytes and 48 characters.
    EXPECT_EQ(sealed->size(), base64_encoded_size(plaintext.size() + 28));
    EXPECT_TRUE(base64_decode(*sealed).has_value()) << "only canonical Base64 is stored";
    EXPECT_EQ(open(key_, *sealed, "notification_channel_configs:email"), plaintext);
  }
}

TEST_F(SecretBoxTest, EmptyPlaintextSealsToFortyCharacters) {
  auto sealed = seal(key_, "", "ad");
  ASSERT_TRUE(sealed.has_value());
  // 28 bytes are nine full groups and one byte over, so ten groups of four characters. No sealed
  // value can be shorter.
  EXPECT_EQ(sealed->size(), 40u);
  EXPECT_EQ(base64_decode(*sealed)->size(), 28u);
  EXPECT_EQ(open(key_, *sealed, "ad"), "");
}

TEST_F(SecretBoxTest, EverySealDrawsAFreshNonce) {
  auto first = seal(key_, "same secret", "ad");
  auto second = seal(key_, "same secret", "ad");
  ASSERT_TRUE(first && second);
  // Key, text and associated data are equal, so only the nonce can make the results differ. The
  // next check looks for the difference in the first kNonceSize bytes themselves, where the nonce
  // is stored.
  EXPECT_NE(*first, *second);
  EXPECT_NE(base64_decode(*first)->substr(0, kNonceSize),
            base64_decode(*second)->substr(0, kNonceSize));
  EXPECT_EQ(open(key_, *first, "ad"), "same secret");
  EXPECT_EQ(open(key_, *second, "ad"), "same secret");
}

TEST_F(SecretBoxTest, AlteringAnyByteIsDetected) {
  auto sealed = seal(key_, "smtp-password", "notification_channel_configs:email");
  ASSERT_TRUE(sealed.has_value());
  // Bits are flipped in the decoded bytes and the text is then encoded anew. It stays canonical
  // Base64, so the error comes from the tag and not from the check of the text. With 13 characters
  // of plaintext there are 13 + 28 = 41 positions, each tried with two masks.
  const std::string bytes = *base64_decode(*sealed);
  // Every position: nonce, ciphertext and tag alike; a low and a high bit.
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    for (unsigned char mask : {0x01, 0x80}) {
      std::string altered = bytes;
      altered[i] = static_cast<char>(altered[i] ^ mask);
      EXPECT_EQ(open(key_, base64_encode(altered), "notification_channel_configs:email").error(),
                SecretBoxError::DecryptFailed)
          << "byte " << i << " mask " << int(mask);
    }
  }
}

TEST_F(SecretBoxTest, OpensOnlyWithTheSameKeyAndAssociatedData) {
  // The record's id as 16 raw bytes, not as its 36-character text. Both forms name the same
  // record, yet a value sealed with one does not open with the other.
  const std::string raw_a = record_id_associated_data(kIdA);
  auto sealed = seal(key_, "credential", raw_a);
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(open(key_, *sealed, raw_a), "credential");

  EXPECT_EQ(open(other_key_, *sealed, raw_a).error(), SecretBoxError::DecryptFailed);
  // The last row is the right associated data with one zero byte more, which shows that its length
  // counts too.
  const std::string other_ad[] = {
      record_id_associated_data(kIdB),  // another record
      kIdA.to_string(),                 // the text form of the same id
      "",
      raw_a + '\0',
  };
  for (const auto& ad : other_ad) {
    EXPECT_EQ(open(key_, *sealed, ad).error(), SecretBoxError::DecryptFailed);
  }

  // And the other way round: sealed with the text form, not opened with the raw bytes.
  auto with_text = seal(key_, "credential", kIdA.to_string());
  ASSERT_TRUE(with_text.has_value());
  EXPECT_EQ(open(key_, *with_text, raw_a).error(), SecretBoxError::DecryptFailed);
}

TEST_F(SecretBoxTest, MalformedTextIsToldApartFromAFailedTag) {
  // The plaintext's length matters here: 1 + 28 = 29 bytes leave two bytes in the last group, so
  // the text ends in "=" and stripping it gives another text. With two characters, 30 bytes would
  // need no padding and the unpadded row would hold a valid value.
  auto sealed = seal(key_, "x", "ad");
  ASSERT_TRUE(sealed.has_value());
  std::string unpadded = *sealed;
  while (unpadded.ends_with('=')) unpadded.pop_back();

  // Malformed covers text that is not strict Base64 and text that decodes to fewer than 28 bytes.
  // The 27 zero bytes encode to 36 proper characters, so that row fails by its length alone.
  const std::string malformed[] = {
      base64_encode(std::string(27, '\0')),  // one byte short of nonce and tag
      "",
      "   ",
      "not base64 at all!",
      unpadded,
      "aes:" + *sealed,  // the owner's prefix is not part of the sealed value
  };
  for (const auto& text : malformed) {
    EXPECT_EQ(open(key_, text, "ad").error(), SecretBoxError::Malformed) << text;
  }
  // One byte more than in the table is just enough for a nonce and a tag around an empty
  // ciphertext, so this value gets as far as the tag and fails there.
  EXPECT_EQ(open(key_, base64_encode(std::string(28, '\0')), "ad").error(),
            SecretBoxError::DecryptFailed);
}

TEST_F(SecretBoxTest, WhiteSpaceAroundTheSealedValueIsIgnored) {
  auto sealed = seal(key_, "x", "ad");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(open(key_, *sealed + "\n", "ad"), "x");
  EXPECT_EQ(open(key_, "  " + *sealed + "\r\n", "ad"), "x");
}

TEST_F(SecretBoxTest, PlaintextThatIsNotUtf8DoesNotOpen) {
  // seal() takes any bytes, so this succeeds. On the way back key, associated data and tag all
  // fit, and the decrypted bytes themselves are refused, with the same error as a wrong key: a
  // caller cannot tell the two apart.
  auto sealed = seal(key_, "\xFF\xFE not text", "ad");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(open(key_, *sealed, "ad").error(), SecretBoxError::DecryptFailed);
}

TEST(AssociatedData, NamesTheOwningRecord) {
  EXPECT_EQ(jwt_secret_associated_data(kIdA), "jwt_secrets:6f1c2a8e-0b4d-4e5f-9a7b-1c2d3e4f5a6b");
  // 12 characters of "jwt_secrets:" and 36 of the id.
  EXPECT_EQ(jwt_secret_associated_data(kIdA).size(), 48u);
  EXPECT_EQ(notification_channel_associated_data("sms"), "notification_channel_configs:sms");
  // The raw form keeps the byte order of the text, 6f first and 6b last. Values already sealed
  // depend on that order, so it cannot change without making them unreadable.
  const std::string raw = record_id_associated_data(kIdA);
  ASSERT_EQ(raw.size(), 16u);
  EXPECT_EQ(raw.substr(0, 3), "\x6f\x1c\x2a");
  EXPECT_EQ(static_cast<unsigned char>(raw[15]), 0x6b);
  EXPECT_EQ(snapshot_key_associated_data("key-2024-01"), "key-2024-01");
}

// --- the key variable ---

TEST(EncryptionKeyParse, AcceptsOnlyStrictBase64OfThirtyTwoBytes) {
  const EncryptionKey zeros(EncryptionKey::Bytes{});
  const std::string valid = key_text(zeros);  // "AAAA...AAA=", 44 characters
  ASSERT_EQ(valid.size(), 44u);

  // A key whose text holds "+" and "/", for the URL-safe case.
  EncryptionKey::Bytes high;
  // The first three bytes, FB FF FB, encode to "+//7", so both symbols occur and the URL-safe
  // spelling is truly a different text. The assertion below guards that.
  high.fill(0xFB);
  high[1] = 0xFF;
  const std::string with_symbols = key_text(EncryptionKey(high));
  std::string url_safe = with_symbols;
  for (char& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
  ASSERT_NE(url_safe, with_symbols);

  // 32 bytes are ten groups and two bytes over, so the last three characters carry 18 bits for 16.
  // "B" stands for 1 where "A" stands for 0: a lenient decoder would still read the same key, and
  // the parser has to refuse a second spelling.
  std::string bad_bits = valid;
  bad_bits[42] = 'B';  // the two unused bits before "=" set

  struct Case {
    std::optional<std::string> raw;
    std::optional<SecretBoxError> error;  // nullopt: accepted
  };
  // Text that is blank or not valid UTF-8 counts as not set. Anything else is trimmed, of Unicode
  // blanks too, and must then decode strictly to 32 bytes; a blank in the middle is not forgiven.
  const Case cases[] = {
      {valid, std::nullopt},
      {"  " + valid + "  ", std::nullopt},
      {valid + "\n", std::nullopt},
      {"\t" + valid + "\r\n", std::nullopt},
      {"\xE3\x80\x80" + valid + "\xC2\xA0", std::nullopt},  // Unicode blanks around
      {with_symbols, std::nullopt},
      {base64_encode(std::string(31, 'k')), SecretBoxError::KeyInvalid},
      {base64_encode(std::string(33, 'k')), SecretBoxError::KeyInvalid},
      {url_safe, SecretBoxError::KeyInvalid},
      {valid.substr(0, 43), SecretBoxError::KeyInvalid},  // unpadded
      {bad_bits, SecretBoxError::KeyInvalid},
      {valid.substr(0, 20) + " " + valid.substr(20), SecretBoxError::KeyInvalid},
      {"not a key", SecretBoxError::KeyInvalid},
      {std::nullopt, SecretBoxError::KeyNotSet},
      {"", SecretBoxError::KeyNotSet},
      {"   ", SecretBoxError::KeyNotSet},
      {"\n\t\r\n", SecretBoxError::KeyNotSet},
      {"\xFF" + valid, SecretBoxError::KeyNotSet},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw.value_or("<absent>"));
    KeyState state = parse_encryption_key(c.raw);
    if (c.error) {
      ASSERT_FALSE(state.has_value());
      EXPECT_EQ(state.error(), *c.error);
      EXPECT_EQ(loaded_key(state), nullptr);
    } else {
      ASSERT_TRUE(state.has_value());
      // loaded_key() points into the state and not at a copy, so the pointer is good only as long
      // as the state lives.
      EXPECT_EQ(loaded_key(state), &*state);
    }
  }
}

TEST(EncryptionKeyParse, TheDecodedBytesAreTheKey) {
  const EncryptionKey key = make_key(7);
  KeyState parsed = parse_encryption_key(" " + key_text(key) + "\n");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->bytes(), key.bytes());

  // Sealed under the parsed key, opened under the original one.
  auto sealed = seal(*parsed, "secret", "ad");
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(open(key, *sealed, "ad"), "secret");
}

TEST(EncryptionKeyProcessState, IsComputedOnceAndNotReread) {
  // The state belongs to the process, and another test may have been the first to ask for it. This
  // one therefore takes whatever it finds and assumes neither a key nor its absence.
  const KeyState& first = load_encryption_key();
  const bool had_key = first.has_value();
  const auto first_status = encryption_key_status();

  // Whatever the variable held at first use, changing it now has no effect.
  testing::ScopedEnv env("QUORVEL_ENCRYPTION_KEY",
                         had_key ? "not a key" : key_text(make_key(3)).c_str());
  // The new value was chosen to turn the result round: an invalid text if a key was loaded, a
  // valid key if none was. A second reading of the variable would show in has_value(), a
  // recomputed state in the address.
  const KeyState& second = load_encryption_key();
  EXPECT_EQ(&second, &first);
  EXPECT_EQ(second.has_value(), had_key);
  EXPECT_EQ(encryption_key_status(), first_status);
  if (!had_key) {
    EXPECT_EQ(first_status.error(), first.error());
  }
}

// Unlike load_encryption_key(), this loader reads the variable at every call, so one process can
// try several values in turn. Each block has its own environment and log capture, and counts only
// its own records.
TEST(SsoSecretKey, ParsesTheVariableAndWarnsOnlyWhenItIsInvalid) {
  const EncryptionKey key = make_key(9);
  const std::string valid = key_text(key);
  const std::string warning =
      "SSO client secret storage disabled: QUORVEL_ENCRYPTION_KEY must be base64 encoding of "
      "exactly 32 bytes";
  {
    // Eight characters with one "=" hold five bytes: proper Base64 of the wrong size, hence
    // KeyInvalid and a warning.
    testing::ScopedEnv env("QUORVEL_ENCRYPTION_KEY", "c2hvcnQ=");
    testing::LogCapture logs;
    EXPECT_EQ(load_sso_secret_key(), std::nullopt);
    auto records = logs.records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_EQ(records[0].target, "cindral_backend::logic::sso_provider");
    EXPECT_EQ(records[0].message, warning);
  }
  // The cast gives all elements of the list one type; a bare nullptr beside string literals would
  // not let the compiler deduce it.
  for (const char* unset : {static_cast<const char*>(nullptr), "", "  \n"}) {
    testing::ScopedEnv env("QUORVEL_ENCRYPTION_KEY", unset);
    testing::LogCapture logs;
    EXPECT_EQ(load_sso_secret_key(), std::nullopt);
    EXPECT_TRUE(logs.records().empty());
  }
  {
    testing::ScopedEnv env("QUORVEL_ENCRYPTION_KEY", (valid + "\n").c_str());
    testing::LogCapture logs;
    auto loaded = load_sso_secret_key();
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->bytes(), key.bytes());
    EXPECT_TRUE(logs.records().empty());
  }
}

// --- JWT signing secrets ---

TEST_F(SecretBoxTest, JwtSecretSealsUnderItsOwnIdOnly) {
  auto stored = seal_jwt_secret(kJwtSecret, kIdA, &key_);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->starts_with("aes:"));
  // Behind the four characters of "aes:" stands an ordinary sealed value, so plain open() can read
  // it.
  EXPECT_EQ(open(key_, stored->substr(4), jwt_secret_associated_data(kIdA)), kJwtSecret);

  EXPECT_EQ(open_jwt_secret(*stored, kIdA, &key_), kJwtSecret);
  EXPECT_EQ(open_jwt_secret(*stored, kIdB, &key_), std::nullopt);
  EXPECT_EQ(open_jwt_secret(*stored, kIdA, &other_key_), std::nullopt);
  EXPECT_EQ(open_jwt_secret(*stored, kIdA, nullptr), std::nullopt);
}

TEST_F(SecretBoxTest, JwtSecretIsNeverSealedWithoutAKey) {
  // Without a key the caller gets an error and never the clear text to store, although clear
  // values are still accepted when read.
  auto stored = seal_jwt_secret(kJwtSecret, kIdA, nullptr);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), ServiceError(ErrorKind::EncryptionKeyMissing));
}

TEST_F(SecretBoxTest, StoredJwtSecretsOpenByTheirForm) {
  // Sealed with the right key and id, so its tag holds and only the plaintext makes it unusable.
  const std::string sealed_other_secret =
      "aes:" + *seal(key_, "short", jwt_secret_associated_data(kIdA));
  struct Case {
    std::string stored;
    const EncryptionKey* key;
    std::optional<std::string> value;
  };
  // The prefix decides how a value is read. Clear text needs no key and is not trimmed, so a
  // trailing line feed spoils it. In the last row the 44 characters decode to 32 bytes, enough for
  // nonce and tag, and it is the tag that fails.
  const Case cases[] = {
      // Clear rows of older versions are still read, with or without a key.
      {kJwtSecret, &key_, kJwtSecret},
      {kJwtSecret, nullptr, kJwtSecret},
      // A value that cannot sign is unusable, clear or sealed.
      {"", &key_, std::nullopt},
      {"legacy-secret", &key_, std::nullopt},
      {kJwtSecret + "\n", &key_, std::nullopt},
      {sealed_other_secret, &key_, std::nullopt},
      {"aes:", &key_, std::nullopt},
      {"aes:" + kJwtSecret, &key_, std::nullopt},  // prefixed but not sealed
  };
  for (const auto& c : cases) {
    EXPECT_EQ(open_jwt_secret(c.stored, kIdA, c.key), c.value) << c.stored;
  }
}

// --- notification channel secrets ---

TEST_F(SecretBoxTest, ChannelSecretsRoundTripAsCompactSortedJson) {
  const std::map<std::string, std::string> fields = {{"providerAuthToken", "tok"},
                                                     {"password", "p\xC3\xA4ss"}};
  auto stored = seal_secret_value("sms", fields, &key_);
  ASSERT_TRUE(stored.has_value());
  ASSERT_TRUE(stored->starts_with("aes:"));
  EXPECT_EQ(open(key_, stored->substr(4), "notification_channel_configs:sms"),
            "{\"password\":\"p\xC3\xA4ss\",\"providerAuthToken\":\"tok\"}");

  ChannelSecrets opened = open_sealed_secret(*stored, "sms", &key_);
  ASSERT_EQ(opened.state, ChannelSecrets::State::Opened);
  EXPECT_EQ(opened.fields, nlohmann::json(fields));
}

TEST_F(SecretBoxTest, ChannelSecretsThatCannotBeReadAreUnreadable) {
  // This has to equal what open_sealed_secret() builds for "email". Otherwise the rows sealed by
  // hand would fail at the tag and say nothing about their JSON; the "blanks around" row, which
  // opens, proves the match.
  const std::string ad = "notification_channel_configs:email";
  const std::string sealed_email = *seal_secret_value("email", {{"password", "p"}}, &key_);
  using State = ChannelSecrets::State;
  struct Case {
    std::string name;
    std::optional<std::string> stored;
    const EncryptionKey* key;
    State state;
  };
  // Only a NULL column is Absent, with or without a key, while an empty string is Unreadable. A
  // text that decrypts must also be exactly one JSON object.
  const Case cases[] = {
      {"NULL", std::nullopt, &key_, State::Absent},
      {"NULL without key", std::nullopt, nullptr, State::Absent},
      {"sealed", sealed_email, &key_, State::Opened},
      {"no key", sealed_email, nullptr, State::Unreadable},
      {"other key", sealed_email, &other_key_, State::Unreadable},
      {"without prefix", sealed_email.substr(4), &key_, State::Unreadable},
      {"clear JSON", "{\"password\":\"p\"}", &key_, State::Unreadable},
      {"empty", "", &key_, State::Unreadable},
      {"array", "aes:" + *seal(key_, "[\"p\"]", ad), &key_, State::Unreadable},
      {"string", "aes:" + *seal(key_, "\"p\"", ad), &key_, State::Unreadable},
      {"not JSON", "aes:" + *seal(key_, "password=p", ad), &key_, State::Unreadable},
      {"two objects", "aes:" + *seal(key_, "{} {}", ad), &key_, State::Unreadable},
      {"blanks around", "aes:" + *seal(key_, " {\"a\":\"b\"}\n", ad), &key_, State::Opened},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> stored;
    if (c.stored) stored = *c.stored;
    ChannelSecrets result = open_sealed_secret(stored, "email", c.key);
    EXPECT_EQ(result.state, c.state);
    // In both other states the fields are an empty object and not a JSON null, so a caller can
    // look up a field without asking for the state first.
    if (c.state != State::Opened) {
      EXPECT_EQ(result.fields, nlohmann::json::object());
    }
  }
  // Sealed for one channel, read as another.
  EXPECT_EQ(open_sealed_secret(sealed_email, "sms", &key_).state, State::Unreadable);
}

TEST_F(SecretBoxTest, ChannelSecretsAreNeverStoredInClear) {
  auto no_key = seal_secret_value("email", {{"password", "p"}}, nullptr);
  ASSERT_FALSE(no_key.has_value());
  EXPECT_EQ(no_key.error(), ServiceError(ErrorKind::EncryptionKeyMissing));

  const ServiceError failed =
      ServiceError::invalid_input("Failed to encrypt notification channel secrets");
  // An array is not a set of named fields, and \xFF is not UTF-8, which JSON text must be. Both
  // give one error, distinct from that of a missing key.
  EXPECT_EQ(seal_secret_value("email", nlohmann::json::array(), &key_).error(), failed);
  EXPECT_EQ(seal_secret_value("email", {{"password", "\xFF"}}, &key_).error(), failed);
}

}  // namespace
}  // namespace quorvel::crypto
