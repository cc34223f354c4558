// Signature checks of JSON Web Signatures (RFC 7515) made by outside signers, such as the ID
// tokens of an OpenID provider: a public key built from its JWK (RFC 7517) and the asymmetric
// algorithms RS256, PS256 and ES256 (RFC 7518) over OpenSSL's EVP interface. The access tokens
// this server signs itself stay with jwt.hpp (HS256).
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace quorvel::crypto {

enum class JwsAlgorithm { RS256, PS256, ES256 };

// "RS256", "PS256", "ES256" exactly; any other name is none.
std::optional<JwsAlgorithm> parse_jws_algorithm(std::string_view name);
std::string_view jws_algorithm_name(JwsAlgorithm algorithm);

// A public key read from a JWK. Owns an OpenSSL key; moved, never copied.
class JwsPublicKey {
 public:
  enum class Kind { Rsa, EcP256 };

  // An RSA key from its modulus `n` and exponent `e`, or an EC key on P-256 from `x` and `y`
  // (each coordinate 32 bytes, the point on the curve): the members as unpadded base64url.
  // Anything else (another curve, a missing or malformed member, an invalid point) is none.
  static std::optional<JwsPublicKey> from_jwk(const nlohmann::json& jwk);

  Kind kind() const { return kind_; }

  // Whether `signature` (the decoded bytes) signs `signing_input` under this key. An ES256
  // signature is the 64 bytes of r and s as RFC 7518 writes them, turned into the DER form
  // OpenSSL checks. False for a key of the wrong kind too: callers that must tell that case
  // apart ask `can_verify` first.
  bool verify(JwsAlgorithm algorithm, std::string_view signing_input,
              std::string_view signature) const;

  bool can_verify(JwsAlgorithm algorithm) const;

 private:
  struct Free {
    void operator()(void* key) const;
  };
  JwsPublicKey(Kind kind, void* key) : kind_(kind), key_(key) {}

  Kind kind_;
  std::unique_ptr<void, Free> key_;  // an EVP_PKEY
};

}  // namespace quorvel::crypto
