// Argon2id password hashes in PHC string form.
#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

#include "crypto/base64.hpp"
#include "crypto/password.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::crypto::password_test {
namespace {

// A hash made once for the whole file: each one costs about 19 MiB and a noticeable moment.
const std::string& stored_hash() {
  static const std::string hash = *hash_password("correct horse battery");
  return hash;
}

TEST(PasswordHashTest, NewHashesUseArgon2idWithTheConfiguredParameters) {
  const std::string& phc = stored_hash();
  // 16 salt bytes are 22 Base64 characters, 32 hash bytes are 43, both without padding.
  static const std::regex kShape(
      R"(^\$argon2id\$v=19\$m=19456,t=2,p=1\$[A-Za-z0-9+/]{22}\$[A-Za-z0-9+/]{43}$)");
  EXPECT_TRUE(std::regex_match(phc, kShape)) << phc;

  const auto parsed = parse_password_hash(phc);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->variant, Argon2Variant::Id);
  EXPECT_EQ(parsed->version, 0x13u);
  EXPECT_EQ(parsed->memory_kib, 19456u);
  EXPECT_EQ(parsed->passes, 2u);
  EXPECT_EQ(parsed->lanes, 1u);
  EXPECT_EQ(parsed->salt.size(), 16u);
  EXPECT_EQ(parsed->hash.size(), 32u);
}

TEST(PasswordHashTest, EveryHashGetsItsOwnSalt) {
  const auto again = hash_password("correct horse battery");
  ASSERT_TRUE(again);
  EXPECT_NE(*again, stored_hash());
  EXPECT_NE(parse_password_hash(*again)->salt, parse_password_hash(stored_hash())->salt);
}

TEST(PasswordHashTest, VerifiesTheRightPasswordOnly) {
  const auto parsed = parse_password_hash(stored_hash());
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(verify_password("correct horse battery", *parsed));
  for (std::string_view wrong :
       {"correct horse batter", "Correct horse battery", "correct horse battery ", ""}) {
    EXPECT_FALSE(verify_password(wrong, *parsed)) << wrong;
  }
}

TEST(PasswordHashTest, VerificationTakesTheParametersFromTheStoredString) {
  // Password "password" and salt "somesalt" hashed with other parameters than ours.
  const auto parsed = parse_password_hash(
      "$argon2id$v=19$m=65536,t=2,p=1$c29tZXNhbHQ$CTFhFdXPJO1aFaMaO6Mm5c8y7cJHAph8ArZWb2GRPPc");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->memory_kib, 65536u);
  EXPECT_TRUE(verify_password("password", *parsed));
  EXPECT_FALSE(verify_password("passwore", *parsed));

  // The first published version (v=16), which a missing version field also means.
  for (std::string_view text :
       {"$argon2i$v=16$m=65536,t=2,p=1$c29tZXNhbHQ$9sTbSlTio3Biev89thdrlKKiCaYsjjYVJxGAL3swxpQ",
        "$argon2i$m=65536,t=2,p=1$c29tZXNhbHQ$9sTbSlTio3Biev89thdrlKKiCaYsjjYVJxGAL3swxpQ"}) {
    const auto legacy = parse_password_hash(text);
    ASSERT_TRUE(legacy) << text;
    EXPECT_EQ(legacy->version, 0x10u);
    EXPECT_EQ(legacy->variant, Argon2Variant::I);
    EXPECT_TRUE(verify_password("password", *legacy)) << text;
  }

  // Two lanes and a 24-byte output.
  const auto two_lanes = parse_password_hash(
      "$argon2d$v=19$m=64,t=1,p=2$c29tZXNhbHQ$z8g9X81pGFxHbJDeT5bmTXm4AdPCNXb6");
  ASSERT_TRUE(two_lanes);
  EXPECT_EQ(two_lanes->lanes, 2u);
  EXPECT_TRUE(verify_password("password", *two_lanes));
}

TEST(PasswordHashTest, MalformedStoredHashesDoNotParse) {
  const std::string good = stored_hash();
  const auto salt_start = good.find('$', good.find("p=1")) + 1;
  const std::string salt_and_hash = good.substr(salt_start);
  for (const std::string& malformed : {
           std::string(),
           std::string("not a hash"),
           std::string("plain-text-password"),
           std::string("$2b$12$abcdefghijklmnopqrstuvCDEFGHIJKLMNOPQRSTUVWXYZ012345"),  // bcrypt
           "$scrypt$v=19$m=19456,t=2,p=1$" + salt_and_hash,
           "$argon2id$v=20$m=19456,t=2,p=1$" + salt_and_hash,
           "$argon2id$v=19$t=2,m=19456,p=1$" + salt_and_hash,
           "$argon2id$v=19$m=19456,t=2$" + salt_and_hash,
           "$argon2id$v=19$m=19456,t=0,p=1$" + salt_and_hash,
           "$argon2id$v=19$m=19456,t=2,p=0$" + salt_and_hash,
           "$argon2id$v=19$m=4,t=2,p=1$" + salt_and_hash,
           "$argon2id$v=19$m=019456,t=2,p=1$" + salt_and_hash,
           "$argon2id$v=19$m=99999999999,t=2,p=1$" + salt_and_hash,
           "$argon2id$v=19$m=19456,t=2,p=1$" + salt_and_hash.substr(0, salt_and_hash.find('$')),
           good + "$",
           good + "$extra",
           good + "=",
           good.substr(0, good.size() - 1) + "*",
           "$argon2id$v=19$m=19456,t=2,p=1$c2FsdA$" + salt_and_hash.substr(23),  // 4-byte salt
       }) {
    EXPECT_FALSE(parse_password_hash(malformed)) << malformed;
  }
}

TEST(PasswordHashTest, NoMoreComputationsRunAtOnceThanTheBoundAllows) {
  // Cheap parameters: what counts is how many run together, not how long each takes.
  const PhcHash cheap{.variant = Argon2Variant::Id,
                      .version = kArgon2Version,
                      .memory_kib = 2048,
                      .passes = 1,
                      .lanes = 1,
                      .salt = std::string(16, 's'),
                      .hash = std::string(32, 'h')};
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < 4 * argon2_concurrency(); ++i) {
    threads.emplace_back([&] {
      for (int round = 0; round < 5; ++round) EXPECT_FALSE(verify_password("guess", cheap));
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_GE(argon2_peak_concurrency(), 1u);
  EXPECT_LE(argon2_peak_concurrency(), argon2_concurrency());
}

}  // namespace
}  // namespace quorvel::crypto::password_test
