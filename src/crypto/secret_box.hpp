// Sealed secrets: values the server keeps in the database and later needs in clear (signing
// secrets, channel passwords, integration credentials, client secrets, key seeds) are stored
// encrypted and authenticated with AES-256-GCM under the one server key. The associated data
// names the owning record, so a sealed value copied into another record does not open.
//
// Sealed value: standard padded Base64 of  nonce (12 bytes) | ciphertext (n) | tag (16).
#pragma once

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"

namespace quorvel::crypto {

inline constexpr std::string_view kEncryptionKeyVariable = "QUORVEL_ENCRYPTION_KEY";

// Stored forms of the JWT signing secrets and the notification channel secrets start with this.
inline constexpr std::string_view kSealedPrefix = "aes:";

inline constexpr std::size_t kNonceSize = 12;
inline constexpr std::size_t kTagSize = 16;

enum class SecretBoxError {
  KeyNotSet,      // an owner needs the key and the variable is not set
  KeyInvalid,     // the variable is set but is not the Base64 text of 32 bytes
  Malformed,      // opening: not strict Base64, or shorter than nonce and tag
  DecryptFailed,  // opening: wrong key, other associated data, altered bytes, or not UTF-8
  EncryptFailed,  // sealing: input over the AES-GCM limit, or the cipher or random source failed
};

// The fixed text of each kind. It never carries the key, the plaintext or the sealed value.
std::string_view error_text(SecretBoxError error);

// The AES-256 key. Held in memory only and wiped when destroyed; deliberately has no text
// form (no formatter, no stream operator), so it cannot end up in a log line by accident.
class EncryptionKey {
 public:
  static constexpr std::size_t kSize = 32;
  using Bytes = std::array<std::uint8_t, kSize>;

  explicit EncryptionKey(const Bytes& bytes) : bytes_(bytes) {}
  // Each copy wipes its own bytes when it goes.
  EncryptionKey(const EncryptionKey&) = default;
  EncryptionKey& operator=(const EncryptionKey&) = default;
  ~EncryptionKey();

  const Bytes& bytes() const { return bytes_; }

 private:
  Bytes bytes_;
};

// The key, or why there is none: KeyNotSet or KeyInvalid.
using KeyState = std::expected<EncryptionKey, SecretBoxError>;

// Parses the text of the key variable. Absent, not valid UTF-8, or empty after removing
// Unicode white space around it: KeyNotSet. Otherwise it must be strict standard Base64 of
// exactly 32 bytes, else KeyInvalid.
KeyState parse_encryption_key(std::optional<std::string_view> raw);

// The process-wide key state, parsed from QUORVEL_ENCRYPTION_KEY on first use and kept for
// the life of the process; concurrent first callers wait for the single computation.
const KeyState& load_encryption_key();

// Forces the process-wide key state. Success when a key is loaded; otherwise the reason.
// Only KeyInvalid must stop start-up: running without a key (KeyNotSet) is allowed.
std::expected<void, SecretBoxError> encryption_key_status();

// The key of a state, or nullptr when there is none.
inline const EncryptionKey* loaded_key(const KeyState& state) {
  return state.has_value() ? &*state : nullptr;
}

// The key a store seals and opens with: its own when it was given one (shared by the store's
// copies, so a pointer to it stays valid while any copy lives), else the server encryption key
// when that is set and valid, else none.
class SealingKey {
 public:
  explicit SealingKey(std::optional<EncryptionKey> own = std::nullopt);
  const EncryptionKey* get() const;

 private:
  std::shared_ptr<const EncryptionKey> own_;
};

// The key for stored SSO client secrets: the variable parsed afresh, as above. When the
// variable is set but invalid it logs a warning and answers no key.
std::optional<EncryptionKey> load_sso_secret_key();

// Seals `plaintext` (UTF-8 text) under `key` with `associated_data` (bytes, not stored).
// Every call draws a fresh nonce, so equal plaintexts give different sealed values.
std::expected<std::string, SecretBoxError> seal(const EncryptionKey& key,
                                                std::string_view plaintext,
                                                std::string_view associated_data);

// Opens a sealed value (white space around it ignored): the plaintext exactly as sealed,
// or Malformed / DecryptFailed. Nothing of the plaintext is released when the tag fails.
std::expected<std::string, SecretBoxError> open(const EncryptionKey& key, std::string_view sealed,
                                                std::string_view associated_data);

// Associated data of each owner of sealed values.
std::string jwt_secret_associated_data(const Uuid& id);  // "jwt_secrets:" + hyphenated id
std::string notification_channel_associated_data(std::string_view channel);
// Jira integrations and SSO providers: the 16 raw bytes of the record's id, not its text.
std::string record_id_associated_data(const Uuid& id);
// Edge snapshot signing keys: the key's `key_id` text.
std::string snapshot_key_associated_data(std::string_view key_id);

// Stored form of a JWT signing secret: "aes:" + sealed value. Without a key it fails with
// EncryptionKeyMissing: the secret is never written in clear.
Result<std::string> seal_jwt_secret(std::string_view secret, const Uuid& id,
                                    const EncryptionKey* key);

// The usable value of a stored JWT signing secret, or nullopt. "aes:" values are opened with
// the secret's own id (no key or a failed open: nullopt); other values are clear secrets
// written by older versions. Either way only a 44-character Base64 value can sign, so an
// empty or malformed one is nullopt too. Callers cannot tell these cases apart.
std::optional<std::string> open_jwt_secret(std::string_view stored, const Uuid& id,
                                           const EncryptionKey* key);

// The secret fields of a notification channel as read from `secrets_enc`.
struct ChannelSecrets {
  enum class State {
    Absent,      // NULL: no secret stored
    Opened,      // `fields` holds the JSON object of secret fields
    Unreadable,  // not "aes:"-prefixed, no key, failed to open, or not a JSON object
  };
  State state = State::Absent;
  nlohmann::json fields = nlohmann::json::object();
};

ChannelSecrets open_sealed_secret(std::optional<std::string_view> stored, std::string_view channel,
                                  const EncryptionKey* key);

// Stored form of a channel's secret fields: the object written as compact JSON (keys in
// ascending order), sealed for the channel, prefixed "aes:". `fields` must be a JSON object
// (a std::map<std::string, std::string> converts to one). Without a key: EncryptionKeyMissing.
Result<std::string> seal_secret_value(std::string_view channel, const nlohmann::json& fields,
                                      const EncryptionKey* key);

}  // namespace quorvel::crypto

template <>
struct fmt::formatter<quorvel::crypto::SecretBoxError> : fmt::formatter<std::string_view> {
  auto format(quorvel::crypto::SecretBoxError error, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(quorvel::crypto::error_text(error), ctx);
  }
};
