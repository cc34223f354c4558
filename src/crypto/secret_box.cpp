/*
 * Encrypts secrets for storage with AES-256-GCM and opens them again, and loads the key for it
 * from an environment variable. The core pair seal and open works on Base64 text that holds nonce,
 * ciphertext and tag in that order. The JWT and notification channel functions build on the pair:
 * they add a prefix that marks a sealed value and bind it to its owner through the associated
 * data, which must be the same for sealing and opening. Temporary copies of keys and opened
 * secrets are wiped on the paths that drop them.
 */
#include "crypto/secret_box.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/log.hpp"
#include "core/text.hpp"
#include "crypto/base64.hpp"

namespace quorvel::crypto {
namespace {

constexpr std::string_view kSsoProviderTarget = "cindral_backend::logic::sso_provider";

// NIST SP 800-38D caps one GCM message at 2^36 - 32 bytes of plaintext; the same cap is
// applied to the associated data, which no owner comes anywhere near.
constexpr std::uint64_t kMaxInputBytes = (std::uint64_t{1} << 36) - 32;

// EVP takes lengths as int, so longer inputs are fed in chunks.
constexpr std::size_t kChunkBytes = std::size_t{1} << 30;

// Lets seal and open leave at any point without leaking the context, which holds key material
// until it is freed.
struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Fetched once: an implicit fetch on every seal would search the provider each time.
const EVP_CIPHER* aes_256_gcm() {
  // A failed fetch is remembered as well: the null pointer stays for the life of the process, and
  // seal and open test for it on each call.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  return cipher;
}

const unsigned char* as_bytes(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

void wipe(std::string& s) {
  // OPENSSL_cleanse is not optimised away as a plain overwrite of a dying buffer could be. It has
  // to run before clear(), which sets the size to 0.
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Feeds the associated data (out == nullptr) or the text through the cipher in int-sized
// chunks. `update` is EVP_EncryptUpdate or EVP_DecryptUpdate.
template <class Update>
bool feed(Update update, EVP_CIPHER_CTX* ctx, std::string_view in, unsigned char* out) {
  // Empty input makes no call and succeeds. An input of 2.5 GiB goes in as chunks of 1, 1 and 0.5
  // GiB, each within the range of int. `written` can be ignored because GCM puts out as many bytes
  // as it takes in, so `done` is the offset for both sides.
  for (std::size_t done = 0; done < in.size();) {
    std::size_t chunk = std::min(kChunkBytes, in.size() - done);
    int written = 0;
    if (update(ctx, out ? out + done : nullptr, &written, as_bytes(in) + done,
               static_cast<int>(chunk)) != 1) {
      return false;
    }
    done += chunk;
  }
  return true;
}

std::optional<std::string_view> read_key_variable() {
  const char* value = std::getenv(kEncryptionKeyVariable.data());
  // An unset variable is nothing and an empty one an empty view; parse_encryption_key reports both
  // as KeyNotSet. The view points into the environment, so it is used at once and not kept.
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

// A secret that signs tokens is the 44-character Base64 text of 32 random bytes.
bool is_usable_jwt_secret(std::string_view secret) {
  if (secret.size() != base64_encoded_size(32)) return false;
  auto decoded = base64_decode(secret);
  if (!decoded) return false;
  // The decoding only tests the form. Callers go on using the Base64 text itself, so the decoded
  // copy is wiped.
  wipe(*decoded);
  return true;
}

}  // namespace

std::string_view error_text(SecretBoxError error) {
  switch (error) {
    case SecretBoxError::KeyNotSet:
      return "QUORVEL_ENCRYPTION_KEY is not set";
    case SecretBoxError::KeyInvalid:
      return "QUORVEL_ENCRYPTION_KEY must be base64 encoding of exactly 32 bytes";
    case SecretBoxError::Malformed:
      return "encrypted value is malformed";
    case SecretBoxError::DecryptFailed:
      return "failed to decrypt value: wrong key or tampered data";
    case SecretBoxError::EncryptFailed:
      return "failed to encrypt value";
  }
  // Reached only by a value outside the enumeration; without a default label the compiler can warn
  // when a new error has no case.
  return "failed to encrypt value";
}

EncryptionKey::~EncryptionKey() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }

// KeyNotSet covers a missing, blank or non-UTF-8 value, KeyInvalid a text that is present but does
// not decode to a key of the right size. load_sso_secret_key depends on the difference, as it
// warns only about the second.
KeyState parse_encryption_key(std::optional<std::string_view> raw) {
  if (!raw || !text::is_valid_utf8(*raw)) return std::unexpected(SecretBoxError::KeyNotSet);
  std::string_view trimmed = text::trim(*raw);
  if (trimmed.empty()) return std::unexpected(SecretBoxError::KeyNotSet);

  auto decoded = base64_decode(trimmed);
  if (!decoded) return std::unexpected(SecretBoxError::KeyInvalid);
  if (decoded->size() != EncryptionKey::kSize) {
    wipe(*decoded);
    return std::unexpected(SecretBoxError::KeyInvalid);
  }
  EncryptionKey::Bytes bytes;
  // The key now exists in `decoded`, `bytes` and soon `key`. The first two are wiped before
  // returning; the destructor of EncryptionKey takes care of the third.
  std::memcpy(bytes.data(), decoded->data(), bytes.size());
  wipe(*decoded);
  EncryptionKey key(bytes);
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return key;
}

const KeyState& load_encryption_key() {
  // A function-local static is initialised exactly once, other threads waiting meanwhile.
  static const KeyState state = parse_encryption_key(read_key_variable());
  return state;
}

std::expected<void, SecretBoxError> encryption_key_status() {
  const KeyState& state = load_encryption_key();
  // Passes on the error without handing out the key.
  if (!state) return std::unexpected(state.error());
  return {};
}

// Reads the environment anew on each call, unlike load_encryption_key, which keeps its first
// result. An unset key returns nothing silently, while an invalid one is also logged.
std::optional<EncryptionKey> load_sso_secret_key() {
  KeyState state = parse_encryption_key(read_key_variable());
  if (state) return *state;
  if (state.error() == SecretBoxError::KeyInvalid) {
    log::get(kSsoProviderTarget)
        ->warn("SSO client secret storage disabled: {}", error_text(SecretBoxError::KeyInvalid));
  }
  return std::nullopt;
}

std::expected<std::string, SecretBoxError> seal(const EncryptionKey& key,
                                                std::string_view plaintext,
                                                std::string_view associated_data) {
  if (plaintext.size() > kMaxInputBytes || associated_data.size() > kMaxInputBytes) {
    return std::unexpected(SecretBoxError::EncryptFailed);
  }
  // One buffer holds the whole value, so the cipher writes straight into place. With an empty
  // plaintext, `ciphertext` and `tag` point to the same byte and nothing is written between nonce
  // and tag.
  std::string sealed(kNonceSize + plaintext.size() + kTagSize, '\0');
  auto* nonce = reinterpret_cast<unsigned char*>(sealed.data());
  unsigned char* ciphertext = nonce + kNonceSize;
  unsigned char* tag = ciphertext + plaintext.size();

  // A random source that cannot deliver is reported as a failed seal: a nonce that is not
  // fresh would break GCM, so no sealed value may come out of it.
  if (RAND_bytes(nonce, static_cast<int>(kNonceSize)) != 1) {
    return std::unexpected(SecretBoxError::EncryptFailed);
  }

  const EVP_CIPHER* cipher = aes_256_gcm();
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  // The order is fixed by GCM: key and nonce, associated data, text, then the tag, which exists
  // only after the final step. That step writes no bytes of its own in this mode, so `tag` is
  // filled by the last call. The && chain stops at the first failure.
  bool ok =
      cipher != nullptr && ctx != nullptr &&
      EVP_EncryptInit_ex2(ctx.get(), cipher, key.bytes().data(), nonce, nullptr) == 1 &&
      feed(EVP_EncryptUpdate, ctx.get(), associated_data, nullptr) &&
      feed(EVP_EncryptUpdate, ctx.get(), plaintext, ciphertext) &&
      EVP_EncryptFinal_ex(ctx.get(), tag, &final_len) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kTagSize), tag) == 1;
  if (!ok) return std::unexpected(SecretBoxError::EncryptFailed);
  return base64_encode(sealed);
}

std::expected<std::string, SecretBoxError> open(const EncryptionKey& key, std::string_view sealed,
                                                std::string_view associated_data) {
  auto decoded = base64_decode(text::trim(sealed));
  // Exactly nonce plus tag is the shortest valid value, an empty text. The check also keeps the
  // subtraction for the ciphertext length below from wrapping around.
  if (!decoded || decoded->size() < kNonceSize + kTagSize) {
    return std::unexpected(SecretBoxError::Malformed);
  }
  std::string_view bytes = *decoded;
  std::string_view nonce = bytes.substr(0, kNonceSize);
  std::string_view ciphertext = bytes.substr(kNonceSize, bytes.size() - kNonceSize - kTagSize);
  // The tag is copied because the control call takes a pointer to mutable data, while `bytes` is a
  // read-only view.
  std::array<unsigned char, kTagSize> tag;
  std::memcpy(tag.data(), bytes.data() + bytes.size() - kTagSize, kTagSize);

  // seal refuses associated data of this length, so no value could have been sealed with it.
  if (associated_data.size() > kMaxInputBytes) {
    return std::unexpected(SecretBoxError::DecryptFailed);
  }

  // GCM decrypts before the tag is checked, so this buffer holds unverified text until the final
  // step succeeds. It must not be used or returned earlier.
  std::string plaintext(ciphertext.size(), '\0');
  const EVP_CIPHER* cipher = aes_256_gcm();
  CipherContext ctx(EVP_CIPHER_CTX_new());
  int final_len = 0;
  // The tag is checked by EVP_DecryptFinal_ex, in constant time.
  bool ok =
      cipher != nullptr && ctx != nullptr &&
      EVP_DecryptInit_ex2(ctx.get(), cipher, key.bytes().data(), as_bytes(nonce), nullptr) == 1 &&
      feed(EVP_DecryptUpdate, ctx.get(), associated_data, nullptr) &&
      feed(EVP_DecryptUpdate, ctx.get(), ciphertext,
           reinterpret_cast<unsigned char*>(plaintext.data())) &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kTagSize),
                          tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), nullptr, &final_len) == 1;
  // A wrong key, altered data, other associated data and text that is not UTF-8 all give the same
  // error, and whatever was decrypted is wiped first.
  if (!ok || !text::is_valid_utf8(plaintext)) {
    wipe(plaintext);
    return std::unexpected(SecretBoxError::DecryptFailed);
  }
  return plaintext;
}

SealingKey::SealingKey(std::optional<EncryptionKey> own) {
  if (own) own_ = std::make_shared<const EncryptionKey>(std::move(*own));
}

// A key given to the constructor comes before the one from the environment. The pointer is
// borrowed: an own key lives as long as its shared owners, the loaded one as long as the process.
const EncryptionKey* SealingKey::get() const {
  if (own_) return own_.get();
  return loaded_key(load_encryption_key());
}

// Binds a sealed secret to its row: copied to a row with another id, it no longer opens. The text
// is not stored but rebuilt for each opening, so changing its format would make existing values
// unreadable.
std::string jwt_secret_associated_data(const Uuid& id) { return "jwt_secrets:" + id.to_string(); }

std::string notification_channel_associated_data(std::string_view channel) {
  return "notification_channel_configs:" + std::string(channel);
}

// Uses the raw bytes of the id, not its text form. The length is passed explicitly because the
// bytes may include zeros.
std::string record_id_associated_data(const Uuid& id) {
  const Uuid::Bytes& bytes = id.bytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

std::string snapshot_key_associated_data(std::string_view key_id) { return std::string(key_id); }

Result<std::string> seal_jwt_secret(std::string_view secret, const Uuid& id,
                                    const EncryptionKey* key) {
  if (key == nullptr) return fail(ServiceError(ErrorKind::EncryptionKeyMissing));
  auto sealed = seal(*key, secret, jwt_secret_associated_data(id));
  if (!sealed) return fail(ServiceError::invalid_input("Failed to encrypt JWT secret"));
  // The prefix stands outside the encrypted data and tells open_jwt_secret that the rest must be
  // decrypted.
  return std::string(kSealedPrefix) + *sealed;
}

std::optional<std::string> open_jwt_secret(std::string_view stored, const Uuid& id,
                                           const EncryptionKey* key) {
  std::string secret;
  // The prefix alone decides: a value with it needs the key and is never used as it stands if
  // opening fails, a value without it is taken as clear text. Both then go through the same check
  // of form.
  if (stored.starts_with(kSealedPrefix)) {
    if (key == nullptr) return std::nullopt;
    auto opened = open(*key, stored.substr(kSealedPrefix.size()), jwt_secret_associated_data(id));
    if (!opened) return std::nullopt;
    secret = std::move(*opened);
  } else {
    secret = std::string(stored);
  }
  if (!is_usable_jwt_secret(secret)) {
    wipe(secret);
    return std::nullopt;
  }
  // This is the Base64 text, not the 32 bytes it stands for.
  return secret;
}

ChannelSecrets open_sealed_secret(std::optional<std::string_view> stored, std::string_view channel,
                                  const EncryptionKey* key) {
  using State = ChannelSecrets::State;
  // Absent means that nothing is stored; Unreadable means that something is stored but cannot be
  // used, for example because the key is missing.
  if (!stored) return {State::Absent};
  // A value without the prefix is never taken as clear text.
  if (!stored->starts_with(kSealedPrefix) || key == nullptr) return {State::Unreadable};

  auto opened = open(*key, stored->substr(kSealedPrefix.size()),
                     notification_channel_associated_data(channel));
  if (!opened) return {State::Unreadable};
  // With exceptions off, a parse error gives a discarded value, which is not an object and so ends
  // as Unreadable, just like valid JSON such as "[1]". The opened text is wiped before that test,
  // so no path leaves it behind.
  nlohmann::json fields = nlohmann::json::parse(*opened, nullptr, /*allow_exceptions=*/false);
  wipe(*opened);
  if (!fields.is_object()) return {State::Unreadable};
  return {State::Opened, std::move(fields)};
}

Result<std::string> seal_secret_value(std::string_view channel, const nlohmann::json& fields,
                                      const EncryptionKey* key) {
  if (key == nullptr) return fail(ServiceError(ErrorKind::EncryptionKeyMissing));
  auto failed = [] {
    return fail(ServiceError::invalid_input("Failed to encrypt notification channel secrets"));
  };
  // open_sealed_secret accepts objects only, so anything else would be sealed but unreadable
  // later.
  if (!fields.is_object()) return failed();

  std::string plaintext;
  try {
    plaintext = fields.dump();  // compact; object keys are kept in ascending order
  } catch (const nlohmann::json::exception&) {
    return failed();  // a field that is not valid UTF-8
  }
  auto sealed = seal(*key, plaintext, notification_channel_associated_data(channel));
  // Wiped before the result is looked at, so that the failure path is covered too.
  wipe(plaintext);
  if (!sealed) return failed();
  return std::string(kSealedPrefix) + *sealed;
}

}  // namespace quorvel::crypto
