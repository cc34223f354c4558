/*
 * Builds OpenSSL public keys from JWK objects and checks RS256, PS256 and ES256 signatures with
 * them. from_jwk picks the key family from the JSON, decodes its base64url members and passes them
 * to rsa_key or p256_key, which both finish in key_from_params. The helpers return an owning raw
 * pointer, or null on failure, and JwsPublicKey takes that ownership over. verify first checks
 * that key and algorithm fit, then brings the signature and padding into the form OpenSSL expects;
 * a failure on the way gives none or false, not an exception of its own.
 */
#include "crypto/jws.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "crypto/base64.hpp"

namespace quorvel::crypto {
namespace {

constexpr std::size_t kP256CoordinateSize = 32;

// These deleters let unique_ptr release OpenSSL objects on each return path, the early failures
// included.
struct BignumFree {
  void operator()(BIGNUM* n) const { BN_free(n); }
};
using Bignum = std::unique_ptr<BIGNUM, BignumFree>;
struct ParamBuildFree {
  void operator()(OSSL_PARAM_BLD* b) const { OSSL_PARAM_BLD_free(b); }
};
struct ParamsFree {
  void operator()(OSSL_PARAM* p) const { OSSL_PARAM_free(p); }
};
struct KeyContextFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using KeyContext = std::unique_ptr<EVP_PKEY_CTX, KeyContextFree>;
struct DigestContextFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct EcdsaSigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// A base64url member of the JWK, decoded; none when absent, not a text, empty or malformed.
std::optional<std::string> jwk_bytes(const nlohmann::json& jwk, const char* member) {
  const auto found = jwk.find(member);
  if (found == jwk.end() || !found->is_string()) return std::nullopt;
  auto bytes = base64url_decode(found->get_ref<const std::string&>());
  if (!bytes || bytes->empty()) return std::nullopt;
  return bytes;
}

std::optional<std::string> jwk_text(const nlohmann::json& jwk, const char* member) {
  const auto found = jwk.find(member);
  if (found == jwk.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// The caller owns the returned key. The builder refers to the pushed numbers and strings until
// OSSL_PARAM_BLD_to_param runs, so the callers keep them alive across this call.
EVP_PKEY* key_from_params(const char* type, OSSL_PARAM_BLD* build) {
  const std::unique_ptr<OSSL_PARAM, ParamsFree> params(OSSL_PARAM_BLD_to_param(build));
  if (!params) return nullptr;
  const KeyContext ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return nullptr;
  return key;
}

EVP_PKEY* rsa_key(const std::string& n, const std::string& e) {
  // The bytes are read as a big-endian number: the exponent text "AQAB" decodes to 01 00 01, which
  // is 65536 + 1 = 65537.
  const Bignum modulus(BN_bin2bn(bytes_of(n), static_cast<int>(n.size()), nullptr));
  const Bignum exponent(BN_bin2bn(bytes_of(e), static_cast<int>(e.size()), nullptr));
  const std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
  if (!modulus || !exponent || !build || BN_is_zero(modulus.get()) ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_N, modulus.get()) != 1 ||
      OSSL_PARAM_BLD_push_BN(build.get(), OSSL_PKEY_PARAM_RSA_E, exponent.get()) != 1)
    return nullptr;
  return key_from_params("RSA", build.get());
}

EVP_PKEY* p256_key(const std::string& x, const std::string& y) {
  // The point is a plain concatenation, 1 + 32 + 32 = 65 bytes, so a coordinate with its leading
  // zero bytes dropped is refused rather than shifting its neighbour.
  if (x.size() != kP256CoordinateSize || y.size() != kP256CoordinateSize) return nullptr;
  const std::string point = "\x04" + x + y;  // the uncompressed form
  const std::unique_ptr<OSSL_PARAM_BLD, ParamBuildFree> build(OSSL_PARAM_BLD_new());
  if (!build ||
      OSSL_PARAM_BLD_push_utf8_string(build.get(), OSSL_PKEY_PARAM_GROUP_NAME, "prime256v1", 0) !=
          1 ||
      OSSL_PARAM_BLD_push_octet_string(build.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                       point.size()) != 1)
    return nullptr;
  EVP_PKEY* key = key_from_params("EC", build.get());
  if (key == nullptr) return nullptr;
  // A point off the curve would make the signature check meaningless.
  const KeyContext check(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // key is still a raw pointer here, so this failure path has to free it by hand.
  if (!check || EVP_PKEY_public_check(check.get()) != 1) {
    EVP_PKEY_free(key);
    return nullptr;
  }
  return key;
}

// The DER ECDSA-Sig-Value of a 64-byte r||s signature; empty when it is not 64 bytes.
std::string der_of_ecdsa_signature(std::string_view signature) {
  if (signature.size() != 2 * kP256CoordinateSize) return {};
  const std::unique_ptr<ECDSA_SIG, EcdsaSigFree> sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(bytes_of(signature), kP256CoordinateSize, nullptr);
  BIGNUM* s = BN_bin2bn(bytes_of(signature.substr(kP256CoordinateSize)), kP256CoordinateSize,
                        nullptr);
  // ECDSA_SIG_set0 comes last because on success sig owns r and s and frees them. If any test
  // fails they still belong to this function; BN_free accepts null.
  if (!sig || r == nullptr || s == nullptr || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return {};
  }
  unsigned char* der = nullptr;
  // With der null, OpenSSL allocates the buffer, hence the OPENSSL_free below. The length varies:
  // when r and s both have their top bit set, each takes 2 + 33 bytes, so the whole is 2 + 35 + 35
  // = 72.
  const int length = i2d_ECDSA_SIG(sig.get(), &der);
  if (length <= 0) return {};
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

}  // namespace

std::optional<JwsAlgorithm> parse_jws_algorithm(std::string_view name) {
  if (name == "RS256") return JwsAlgorithm::RS256;
  if (name == "PS256") return JwsAlgorithm::PS256;
  if (name == "ES256") return JwsAlgorithm::ES256;
  return std::nullopt;
}

std::string_view jws_algorithm_name(JwsAlgorithm algorithm) {
  switch (algorithm) {
    case JwsAlgorithm::RS256:
      return "RS256";
    case JwsAlgorithm::PS256:
      return "PS256";
    case JwsAlgorithm::ES256:
      return "ES256";
  }
  // Not reached for the three enumerators; it gives the function a value on the path after the
  // switch.
  return "RS256";
}

void JwsPublicKey::Free::operator()(void* key) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

std::optional<JwsPublicKey> JwsPublicKey::from_jwk(const nlohmann::json& jwk) {
  if (!jwk.is_object()) return std::nullopt;
  const auto kty = jwk_text(jwk, "kty");
  // An absent or non-text kty is an empty optional, which equals no text, so it falls through to
  // the final nullopt.
  if (kty == "RSA") {
    const auto n = jwk_bytes(jwk, "n");
    const auto e = jwk_bytes(jwk, "e");
    if (!n || !e) return std::nullopt;
    if (EVP_PKEY* key = rsa_key(*n, *e)) return JwsPublicKey(Kind::Rsa, key);
    return std::nullopt;
  }
  if (kty == "EC" && jwk_text(jwk, "crv") == "P-256") {
    const auto x = jwk_bytes(jwk, "x");
    const auto y = jwk_bytes(jwk, "y");
    if (!x || !y) return std::nullopt;
    if (EVP_PKEY* key = p256_key(*x, *y)) return JwsPublicKey(Kind::EcP256, key);
  }
  return std::nullopt;
}

bool JwsPublicKey::can_verify(JwsAlgorithm algorithm) const {
  // RS256 and PS256 share the RSA kind, so the key alone does not tell them apart: the caller's
  // algorithm decides the padding.
  return algorithm == JwsAlgorithm::ES256 ? kind_ == Kind::EcP256 : kind_ == Kind::Rsa;
}

bool JwsPublicKey::verify(JwsAlgorithm algorithm, std::string_view signing_input,
                          std::string_view signature) const {
  if (!can_verify(algorithm)) return false;
  std::string der;
  if (algorithm == JwsAlgorithm::ES256) {
    der = der_of_ecdsa_signature(signature);
    if (der.empty()) return false;
    // The view now points into der, which is declared outside this block so that it lives until
    // the final check.
    signature = der;
  }
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* key_ctx = nullptr;  // owned by ctx
  if (!ctx || EVP_DigestVerifyInit_ex(ctx.get(), &key_ctx, "SHA256", nullptr, nullptr,
                                      static_cast<EVP_PKEY*>(key_.get()), nullptr) != 1)
    return false;
  // An RSA key defaults to PKCS #1 v1.5 padding, which is what RS256 uses. PS256 must switch to
  // PSS after the init call, with a salt as long as the digest, 32 bytes.
  if (algorithm == JwsAlgorithm::PS256 &&
      (EVP_PKEY_CTX_set_rsa_padding(key_ctx, RSA_PKCS1_PSS_PADDING) != 1 ||
       EVP_PKEY_CTX_set_rsa_pss_saltlen(key_ctx, RSA_PSS_SALTLEN_DIGEST) != 1))
    return false;
  return EVP_DigestVerify(ctx.get(), bytes_of(signature), signature.size(),
                          bytes_of(signing_input), signing_input.size()) == 1;
}

}  // namespace quorvel::crypto
