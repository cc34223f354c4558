/*
 * Checks the codes, web addresses and polling pace of a device login through direct calls, with no
 * fixture or shared state. A generated user code must pass through normalisation unchanged, and
 * the many ways of typing a code must reduce to that same form, four letters, a hyphen and four
 * letters, which the verification address then carries. The pace check is handed both instants, so
 * no test has to wait.
 */
#include "logic/identity/device_login.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>

#include "crypto/base64.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::device_login_test {
namespace {

using namespace std::chrono_literals;

TEST(DeviceLoginCodes, UserCodesHaveTheShapeAndAlphabetPeopleType) {
  std::set<char> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string code = generate_user_code();
    ASSERT_EQ(code.size(), 9u) << code;
    ASSERT_EQ(code[4], '-') << code;
    // Index 4 is left out because it holds the hyphen, which is not part of the alphabet.
    for (std::size_t at : {0, 1, 2, 3, 5, 6, 7, 8}) {
      ASSERT_NE(kUserCodeAlphabet.find(code[at]), std::string_view::npos) << code;
      seen.insert(code[at]);
    }
    // Every drawn code is one that approval accepts as it stands.
    ASSERT_EQ(normalize_user_code(code), code);
  }
  // 1600 draws leave no letter of 19 out unless the draw is broken.
  EXPECT_EQ(seen.size(), kUserCodeAlphabet.size());
}

TEST(DeviceLoginCodes, DeviceCodesAre32RandomBytesInUrlSafeBase64) {
  const std::string first = generate_device_code();
  // 32 bytes are 256 bits; at 6 bits a character that takes 43 characters, and the size leaves no
  // room for "=" padding.
  EXPECT_EQ(first.size(), 43u);
  const auto bytes = crypto::base64url_decode(first);
  ASSERT_TRUE(bytes.has_value()) << first;
  EXPECT_EQ(bytes->size(), 32u);
  EXPECT_NE(generate_device_code(), first);
}

TEST(DeviceLoginCodes, TypedCodesAreNormalised) {
  struct Case {
    const char* typed;
    std::optional<std::string> expected;
  };
  // The accepted rows show the steps: letters are raised to upper case, white space (Unicode's
  // too) and hyphens are dropped, and the hyphen is put back after the fourth letter. What remains
  // must be exactly eight letters of the alphabet, so "--------" fails although it is eight
  // characters long: nothing is left of it.
  const Case cases[] = {
      {"BCDF-GHJK", "BCDF-GHJK"},
      {"bcdf-ghjk", "BCDF-GHJK"},
      {"BCDF GHJK", "BCDF-GHJK"},
      {"BCDFGHJK", "BCDF-GHJK"},
      {"BCDF - GHJK", "BCDF-GHJK"},
      {" \tbcDF-gh\njk\r\n", "BCDF-GHJK"},
      {"BCDF\u00a0GHJK", "BCDF-GHJK"},         // no-break space
      {"BC-DF-GH-JK", "BCDF-GHJK"},            // hyphens anywhere
      {"WXZB\u2003-\u3000CDFG", "WXZB-CDFG"},  // em space, ideographic space
      {"BCDA-GHJK", std::nullopt},             // vowel
      {"BCDL-GHJK", std::nullopt},             // L
      {"BCDY-GHJK", std::nullopt},             // Y
      {"BCDF-GHJ", std::nullopt},              // 7 letters
      {"BCDF-GHJKM", std::nullopt},            // 9 letters
      {"BCDF-GHJ\u00c7", std::nullopt},        // non-ASCII letter
      {"BCDF-GH1K", std::nullopt},             // digit
      {"BCDF_GHJK", std::nullopt},             // another separator
      {"", std::nullopt},
      {"--------", std::nullopt},
      {"BCDF-GHJ\xff", std::nullopt},  // not UTF-8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    EXPECT_EQ(normalize_user_code(c.typed), c.expected);
  }
}

TEST(DeviceLoginCodes, VerificationAddressesIgnoreTrailingSlashes) {
  for (const char* base :
       {"https://ui.example.com", "https://ui.example.com/", "https://ui.example.com///"}) {
    SCOPED_TRACE(base);
    // The slashes are cut before "/device" is added, whether there are none, one or three, so no
    // double slash appears in the path.
    const auto addresses = verification_addresses(base, "BCDF-GHJK");
    EXPECT_EQ(addresses.uri, "https://ui.example.com/device");
    EXPECT_EQ(addresses.uri_complete, "https://ui.example.com/device?code=BCDF-GHJK");
  }
}

TEST(DeviceLoginPace, PollsAreTooFastBelowTheIntervalInWholeSeconds) {
  // Read once, so that every case is measured from the same instant.
  const Timestamp last = now();
  struct Case {
    const char* name;
    std::optional<Timestamp> last_polled_at;
    Timestamp at;
    bool too_fast;
  };
  // Elapsed time is cut to whole seconds before it is compared: 4.999999 s counts as 4, below the
  // interval of 5, while exactly 5 s passes. A clock that went back gives a negative span, which
  // is also below 5. Without an earlier poll there is nothing to compare.
  const Case cases[] = {
      {"first poll", std::nullopt, last, false},
      {"same instant", last, last, true},
      {"4.9 s later", last, last + 4900ms, true},
      {"4.999999 s later", last, last + 4999999us, true},
      {"exactly 5 s later", last, last + 5s, false},
      {"a minute later", last, last + 60s, false},
      {"clock went back", last, last - 1s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(polled_too_fast(c.last_polled_at, c.at, kDevicePollIntervalSecs), c.too_fast);
  }
}

}  // namespace
}  // namespace quorvel::logic::device_login_test
