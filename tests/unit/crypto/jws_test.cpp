// Public keys read from JWKs and the signatures of RS256, PS256 and ES256 checked with them,
// against signatures made by independent keys of the fake provider.
#include "crypto/jws.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/base64.hpp"
#include "support/integrations/fake_oidc_provider.hpp"

namespace quorvel::testing::jws_test {
namespace {

using crypto::JwsAlgorithm;
using crypto::JwsPublicKey;
using Json = nlohmann::json;

// The suite makes one RSA and one EC key before its first test and frees them after its last. The
// tests share them through static pointers, so they may read the keys but must not replace or
// delete them.
class JwsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_ = new FakeSigningKey("RSA", "r");
    ec_ = new FakeSigningKey("EC", "e");
  }
  static void TearDownTestSuite() {
    delete rsa_;
    delete ec_;
  }
  static inline FakeSigningKey* rsa_ = nullptr;
  static inline FakeSigningKey* ec_ = nullptr;
};

TEST_F(JwsTest, EachAlgorithmVerifiesItsOwnSignaturesOnly) {
  // A refused JWK makes value() throw, which ends the test here instead of letting it go on
  // without a key.
  const auto rsa = JwsPublicKey::from_jwk(rsa_->public_jwk()).value();
  const auto ec = JwsPublicKey::from_jwk(ec_->public_jwk()).value();
  EXPECT_EQ(rsa.kind(), JwsPublicKey::Kind::Rsa);
  EXPECT_EQ(ec.kind(), JwsPublicKey::Kind::EcP256);
  const std::string input = "header.payload";
  // The pointers refer to the suite's signing keys and to the two local public keys above, all of
  // which outlive the loop.
  struct Case {
    JwsAlgorithm alg;
    const FakeSigningKey* signer;
    const JwsPublicKey* key;
  };
  // RS256 and PS256 use the same RSA key, so the caller's algorithm, not the key, selects the
  // signature scheme.
  for (const auto& c : std::vector<Case>{{JwsAlgorithm::RS256, rsa_, &rsa},
                                         {JwsAlgorithm::PS256, rsa_, &rsa},
                                         {JwsAlgorithm::ES256, ec_, &ec}}) {
    const std::string name(crypto::jws_algorithm_name(c.alg));
    SCOPED_TRACE(name);
    // The name must map back to the same algorithm, because it is also what tells the fake signer
    // how to sign.
    EXPECT_EQ(crypto::parse_jws_algorithm(name), c.alg);
    const std::string signature = c.signer->sign(name, input);
    EXPECT_TRUE(c.key->verify(c.alg, input, signature));
    EXPECT_FALSE(c.key->verify(c.alg, input + "x", signature));
    std::string flipped = signature;
    // Flipping one bit in the middle keeps the length, so the refusal must come from the signature
    // check itself. The shortened and empty signatures below cover wrong lengths.
    flipped[flipped.size() / 2] ^= 0x01;
    EXPECT_FALSE(c.key->verify(c.alg, input, flipped));
    EXPECT_FALSE(c.key->verify(c.alg, input, signature.substr(1)));
    EXPECT_FALSE(c.key->verify(c.alg, input, ""));
  }
  // PKCS#1 v1.5 and PSS signatures are not interchangeable.
  EXPECT_FALSE(rsa.verify(JwsAlgorithm::PS256, input, rsa_->sign("RS256", input)));
  EXPECT_FALSE(rsa.verify(JwsAlgorithm::RS256, input, rsa_->sign("PS256", input)));
  // A key of the other kind verifies nothing.
  EXPECT_FALSE(rsa.can_verify(JwsAlgorithm::ES256));
  EXPECT_FALSE(ec.can_verify(JwsAlgorithm::RS256));
  EXPECT_FALSE(ec.verify(JwsAlgorithm::RS256, input, rsa_->sign("RS256", input)));
  // An ES256 signature in OpenSSL's DER form instead of r||s is refused.
  EXPECT_FALSE(ec.verify(JwsAlgorithm::ES256, input, std::string(70, '\x30')));
  // Names are matched exactly, including case, and an unsupported one yields nothing instead of a
  // default.
  for (const auto* other : {"HS256", "RS512", "ES384", "none", "rs256", ""})
    EXPECT_EQ(crypto::parse_jws_algorithm(other), std::nullopt) << other;
}

TEST_F(JwsTest, OnlyWellFormedRsaAndP256KeysAreBuilt) {
  // Takes the JWK by value, so each case starts from an unchanged key. A null value removes the
  // member, which means this helper cannot produce a member that is present but null.
  const auto with = [](Json jwk, const std::string& member, const Json& value) {
    if (value.is_null()) {
      jwk.erase(member);
    } else {
      jwk[member] = value;
    }
    return jwk;
  };
  const Json rsa = rsa_->public_jwk();
  const Json ec = ec_->public_jwk();
  // A point that is not on the curve: y moved by one.
  auto y = crypto::base64url_decode(ec.at("y").get<std::string>()).value();
  // Changing the lowest bit keeps the coordinate's length, so a length check alone cannot catch
  // this case.
  y.back() ^= 0x01;
  struct Case {
    const char* name;
    Json jwk;
  };
  // The binary members must be unpadded base64url strings, hence the refusal of a trailing "=" and
  // of the plain number 65537. A P-256 coordinate takes 32 bytes, so 31 is one short.
  for (const auto& c : std::vector<Case>{
           {"no modulus", with(rsa, "n", nullptr)},
           {"no exponent", with(rsa, "e", nullptr)},
           {"a padded modulus", with(rsa, "n", rsa.at("n").get<std::string>() + "=")},
           {"a numeric exponent", with(rsa, "e", 65537)},
           {"an empty modulus", with(rsa, "n", "")},
           {"an unknown kind", with(rsa, "kty", "oct")},
           {"another curve", with(ec, "crv", "P-384")},
           {"no curve", with(ec, "crv", nullptr)},
           {"a short coordinate", with(ec, "x", crypto::base64url_encode(std::string(31, 'a')))},
           {"a point off the curve", with(ec, "y", crypto::base64url_encode(y))},
           {"no object", Json::array()},
       }) {
    EXPECT_FALSE(JwsPublicKey::from_jwk(c.jwk).has_value()) << c.name;
  }
  // Members beyond the key's own are no obstacle.
  EXPECT_TRUE(JwsPublicKey::from_jwk(with(rsa, "x5c", Json::array())).has_value());
}

}  // namespace
}  // namespace quorvel::testing::jws_test
