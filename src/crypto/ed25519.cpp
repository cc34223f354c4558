/*
 * Creates Ed25519 key pairs, signs and verifies with them through OpenSSL, and digests bytes with
 * SHA-256. A new signing key comes from from_seed, which generate feeds with random bytes, and it
 * holds the seed next to the public key derived from it. sign rebuilds the OpenSSL key from the
 * stored seed on each call, so a key object keeps no library handle. ed25519_verify works on raw
 * bytes and shares no state with the class.
 */
#include "crypto/ed25519.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

namespace quorvel::crypto {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

// OpenSSL keeps its own copy of the private key in secure-heap-aware memory and clears it when
// the key object is freed; the object lives only for one call here.
Pkey private_key_of(std::span<const std::uint8_t> seed) {
  return Pkey(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.data(), seed.size()));
}

}  // namespace

std::optional<Ed25519SigningKey> Ed25519SigningKey::generate() {
  Seed seed{};
  if (RAND_bytes(seed.data(), static_cast<int>(seed.size())) != 1) {
    OPENSSL_cleanse(seed.data(), seed.size());
    return std::nullopt;
  }
  // from_seed copies the seed into the key, so this local copy is wiped before returning whether
  // or not a key came back.
  auto key = from_seed(seed);
  OPENSSL_cleanse(seed.data(), seed.size());
  return key;
}

std::optional<Ed25519SigningKey> Ed25519SigningKey::from_seed(std::span<const std::uint8_t> seed) {
  if (seed.size() != kEd25519SeedSize) return std::nullopt;
  const auto pkey = private_key_of(seed);
  if (!pkey) return std::nullopt;
  Ed25519SigningKey key;
  std::size_t length = key.public_key_.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), key.public_key_.data(), &length) != 1 ||
      length != key.public_key_.size()) {
    return std::nullopt;
  }
  // Copied last, so the failure returns above leave no seed in key; the return then moves key into
  // the optional, which wipes the local.
  std::copy(seed.begin(), seed.end(), key.seed_.begin());
  return key;
}

Ed25519SigningKey::Ed25519SigningKey(Ed25519SigningKey&& other) noexcept
    : seed_(other.seed_), public_key_(other.public_key_) {
  other.wipe();
}

Ed25519SigningKey& Ed25519SigningKey::operator=(Ed25519SigningKey&& other) noexcept {
  // Without this test a self-move would wipe the only copy of the seed.
  if (this != &other) {
    seed_ = other.seed_;
    public_key_ = other.public_key_;
    other.wipe();
  }
  return *this;
}

Ed25519SigningKey::~Ed25519SigningKey() { wipe(); }

void Ed25519SigningKey::wipe() {
  // OPENSSL_cleanse is not dropped as a dead store, as a plain fill just before destruction could
  // be; the public key is no secret, so fill is enough for it.
  OPENSSL_cleanse(seed_.data(), seed_.size());
  public_key_.fill(0);
}

// Ed25519 hashes inside the algorithm, so the digest argument stays null and the whole message
// goes into one EVP_DigestSign call.
Ed25519Signature Ed25519SigningKey::sign(std::span<const std::uint8_t> message) const {
  Ed25519Signature signature{};
  const auto pkey = private_key_of(seed_);
  const MdCtx context(EVP_MD_CTX_new());
  std::size_t length = signature.size();
  // A key built from a seed this class accepted signs; the library fails only without memory.
  if (!pkey || !context ||
      EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1 ||
      EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()) !=
          1) {
    std::abort();
  }
  return signature;
}

bool ed25519_verify(std::span<const std::uint8_t> public_key, std::span<const std::uint8_t> message,
                    std::span<const std::uint8_t> signature) {
  if (public_key.size() != kEd25519PublicKeySize || signature.size() != kEd25519SignatureSize) {
    return false;
  }
  const Pkey pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const MdCtx context(EVP_MD_CTX_new());
  if (!pkey || !context ||
      EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Just 1 means a match: 0 for a mismatch and a negative library error both become false.
  return EVP_DigestVerify(context.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

Sha256Digest sha256(std::span<const std::uint8_t> bytes) {
  static EVP_MD* const algorithm = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, algorithm, nullptr);
  return digest;
}

}  // namespace quorvel::crypto
