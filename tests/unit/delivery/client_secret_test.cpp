// The SDK client secret check and the API keys it is checked against.
#include "logic/delivery/client_secret.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <set>
#include <string>

#include "crypto/hash.hpp"
#include "database/delivery/client.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::client_secret_test {
namespace {

using logic::ClientSecretCheck;
using logic::verify_client_secret;

// A view over a literal, which is why the cases below copy it into strings before changing or
// storing it.
constexpr std::string_view kKey = "Zq3xY7pLk2Vb9NwT4mRc8HdJ6sFa1GeU5oIy0KtP3nQz7BvW";

// Sets only the digest and the flag and leaves the other fields at their defaults.
db::SdkClient client_with(std::string api_key_hash, bool enabled) {
  db::SdkClient client;
  client.api_key_hash = std::move(api_key_hash);
  client.enabled = enabled;
  return client;
}

// The lambda takes an unsigned char because std::toupper is undefined for negative values other
// than EOF, which a plain char may hold.
std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return text;
}

// The secret is hashed and compared with the stored digest. The enabled flag only chooses between
// the two matched results, so a wrong key for a disabled client is a plain Mismatch and does not
// reveal that the client is disabled.
TEST(ClientSecretTest, MatchesTheDigestOfTheKeyAndOnlyThenLooksAtTheEnabledFlag) {
  const std::string digest = crypto::sha256_hex(kKey);
  std::string last_digit_changed = digest;
  // The replacement differs from the original whatever the digit is: '0' becomes '1' and anything
  // else becomes '0'. The result is still 64 hex digits, so only its content can cause the
  // mismatch.
  last_digit_changed.back() = last_digit_changed.back() == '0' ? '1' : '0';
  std::string first_digit_changed = digest;
  first_digit_changed.front() = first_digit_changed.front() == '0' ? '1' : '0';

  struct Case {
    std::string_view name;
    std::string stored;
    bool enabled;
    std::string secret;
    ClientSecretCheck expected;
  };
  // The changed first and last digits show that both ends are compared. The 63-digit and 65-digit
  // forms show that a shared prefix is not enough. The upper-case form shows that the comparison
  // is by exact character, not by hex value.
  const Case cases[] = {
      {"right key, enabled", digest, true, std::string(kKey), ClientSecretCheck::MatchedEnabled},
      {"right key, disabled", digest, false, std::string(kKey), ClientSecretCheck::MatchedDisabled},
      {"wrong key, disabled", digest, false, std::string(kKey.substr(1)),
       ClientSecretCheck::Mismatch},
      {"key with a trailing space", digest, true, std::string(kKey) + " ",
       ClientSecretCheck::Mismatch},
      {"the stored digest itself as the secret", digest, true, digest, ClientSecretCheck::Mismatch},
      {"stored digest differs in its last digit", last_digit_changed, true, std::string(kKey),
       ClientSecretCheck::Mismatch},
      {"stored digest differs in its first digit", first_digit_changed, true, std::string(kKey),
       ClientSecretCheck::Mismatch},
      {"stored digest in upper case", upper(digest), true, std::string(kKey),
       ClientSecretCheck::Mismatch},
      {"stored digest cut short", digest.substr(0, 63), true, std::string(kKey),
       ClientSecretCheck::Mismatch},
      {"stored digest with a digit more", digest + "0", true, std::string(kKey),
       ClientSecretCheck::Mismatch},
      {"nothing stored", "", true, "", ClientSecretCheck::Mismatch},
      {"empty secret against its own digest", crypto::sha256_hex(""), true, "",
       ClientSecretCheck::MatchedEnabled},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(verify_client_secret(client_with(c.stored, c.enabled), c.secret), c.expected)
        << c.name;
  }
}

TEST(ClientSecretTest, KeysHaveFortyEightCharactersOfTheAlphabetAndUseAllOfIt) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::set<std::string> keys;
  // One counter for each possible byte value. The index is cast to unsigned char because a
  // negative char would reach outside the array.
  std::array<int, 256> seen{};
  for (int i = 0; i < 400; ++i) {
    const std::string key = db::random_alphanumeric_48();
    ASSERT_EQ(key.size(), db::kApiKeyLength) << key;
    for (char c : key) {
      ASSERT_NE(kAlphabet.find(c), std::string_view::npos) << "'" << c << "' in " << key;
      ++seen[static_cast<unsigned char>(c)];
    }
    keys.insert(key);
  }
  // The set drops repeats, so a size of 400 means that no key was drawn twice.
  EXPECT_EQ(keys.size(), 400u);
  // 19,200 characters: each of the 62 is expected about 310 times, so a character that never
  // (or hardly ever) appears, or one that appears about twice as often, means part of the
  // alphabet is unreachable or favoured.
  for (char c : kAlphabet) {
    // With 19,200 draws over 62 characters the standard deviation is about 17.5. The bounds lie
    // roughly six deviations below and eight above the mean of 310, so an even generator
    // practically never fails by chance.
    EXPECT_GT(seen[static_cast<unsigned char>(c)], 200) << c;
    EXPECT_LT(seen[static_cast<unsigned char>(c)], 450) << c;
  }
}

TEST(ClientSecretTest, ClientTypesReadBackFromTheirStoredWords) {
  EXPECT_EQ(db::client_type_word(db::ClientType::Web), "Web");
  EXPECT_EQ(db::client_type_word(db::ClientType::Backend), "Backend");
  EXPECT_EQ(db::read_client_type("Web"), db::ClientType::Web);
  // Reading never fails: whatever is not exactly "Web" becomes Backend. That includes "WEB", the
  // spelling used in request bodies, so the stored words and the request words must not be mixed.
  for (std::string_view other : {"Backend", "web", "WEB", "", "Mobile"}) {
    EXPECT_EQ(db::read_client_type(other), db::ClientType::Backend) << other;
  }
}

}  // namespace
}  // namespace quorvel::client_secret_test
