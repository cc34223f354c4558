// The verifier side of a signed edge snapshot with OpenSSL alone, as an edge node in C would
// write it: reads the envelope from the protobuf wire format, checks the Ed25519 signature over
// the signing tag followed by SHA-256 of the payload with the trusted key, and reports how long
// the check takes. It also times what the server spends on the same file's cryptography (the
// payload's SHA-256 and one Ed25519 signature, with a throwaway key), so that the export's
// latency can be split into building and signing.
//
// Usage: edge_snapshot_verify FILE TRUSTED_KEY [ROUNDS=200]
//   TRUSTED_KEY is the key API's `trustedKey`: "<keyId>:<Base64 public key>".
// Prints one line of figures; exits 1 when the file does not verify.
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::string_view kSigningTag = "quorvel-edge-snapshot-v1";

std::optional<std::uint64_t> varint(const std::string& bytes, std::size_t& at) {
  std::uint64_t value = 0;
  for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    const auto byte = static_cast<std::uint8_t>(bytes[at++]);
    value |= static_cast<std::uint64_t>(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

// The length-delimited top-level fields of a message by tag (the last one of a tag wins).
std::optional<std::map<int, std::string>> envelope_fields(const std::string& bytes) {
  std::map<int, std::string> fields;
  std::size_t at = 0;
  while (at < bytes.size()) {
    const auto key = varint(bytes, at);
    if (!key) return std::nullopt;
    if ((*key & 7) == 0) {
      if (!varint(bytes, at)) return std::nullopt;
      continue;
    }
    if ((*key & 7) != 2) return std::nullopt;
    const auto length = varint(bytes, at);
    if (!length || *length > bytes.size() - at) return std::nullopt;
    fields[static_cast<int>(*key >> 3)] = bytes.substr(at, *length);
    at += *length;
  }
  return fields;
}

std::string base64_decode(const std::string& text) {
  std::string out(text.size(), '\0');
  const int length = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                     reinterpret_cast<const unsigned char*>(text.data()),
                                     static_cast<int>(text.size()));
  if (length < 0) return {};
  out.resize(static_cast<std::size_t>(length) - std::count(text.begin(), text.end(), '='));
  return out;
}

std::string sha256(const std::string& bytes) {
  std::string digest(32, '\0');
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length,
             EVP_sha256(), nullptr);
  return digest;
}

std::string signing_input(const std::string& payload) {
  return std::string(kSigningTag) + sha256(payload);
}

bool verify(EVP_PKEY* key, const std::string& message, const std::string& signature) {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  const bool ok =
      EVP_DigestVerifyInit(context, nullptr, nullptr, nullptr, key) == 1 &&
      EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                       signature.size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) == 1;
  EVP_MD_CTX_free(context);
  return ok;
}

double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples[samples.size() / 2];
}

template <class Work>
double timed_us(int rounds, Work&& work) {
  std::vector<double> samples;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    work();
    samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return median_us(std::move(samples));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s FILE TRUSTED_KEY [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 200;
  std::ifstream in(argv[1], std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string trusted = argv[2];
  const auto colon = trusted.find(':');
  if (colon == std::string::npos) return 2;
  const std::string trusted_id = trusted.substr(0, colon);
  const std::string public_key = base64_decode(trusted.substr(colon + 1));

  const auto fields = envelope_fields(file);
  if (!fields || !fields->contains(1) || !fields->contains(4)) {
    std::printf("verified=false reason=malformed\n");
    return 1;
  }
  const std::string& payload = fields->at(1);
  const std::string& signature = fields->at(4);
  if (fields->at(2) != "ed25519" || fields->at(3) != trusted_id || public_key.size() != 32) {
    std::printf("verified=false reason=untrusted-key\n");
    return 1;
  }
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(
      EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(public_key.data()), 32);

  bool verified = false;
  const double verify_us =
      timed_us(rounds, [&] { verified = verify(key, signing_input(payload), signature); });
  const double sha256_us = timed_us(rounds, [&] { (void)sha256(payload); });

  // One signature with a throwaway key: what the server's signing step costs.
  unsigned char seed[32];
  RAND_bytes(seed, sizeof seed);
  EVP_PKEY* signer = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed, sizeof seed);
  const std::string input = signing_input(payload);
  const double sign_us = timed_us(rounds, [&] {
    unsigned char out[64];
    std::size_t length = sizeof out;
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    EVP_DigestSignInit(context, nullptr, nullptr, nullptr, signer);
    EVP_DigestSign(context, out, &length, reinterpret_cast<const unsigned char*>(input.data()),
                   input.size());
    EVP_MD_CTX_free(context);
  });
  EVP_PKEY_free(signer);
  EVP_PKEY_free(key);

  std::printf(
      "verified=%s file_bytes=%zu payload_bytes=%zu verify_ms=%.3f sha256_ms=%.3f sign_ms=%.3f\n",
      verified ? "true" : "false", file.size(), payload.size(), verify_us / 1000.0,
      sha256_us / 1000.0, sign_us / 1000.0);
  return verified ? 0 : 1;
}
