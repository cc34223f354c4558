#include "logic/integrations/jira/jira_signature.hpp"

#include <openssl/crypto.h>

#include <array>
#include <mutex>
#include <unordered_set>

#include "core/log.hpp"
#include "core/text.hpp"
#include "crypto/hash.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kBearerPrefix = "Bearer ";
constexpr std::string_view kSignaturePrefix = "sha256=";
constexpr std::size_t kSignatureDigits = 64;

constexpr std::string_view kRefusal = "unknown integration or wrong secret";

// The integrations whose native webhook secret was found unreadable since the process started:
// each is warned about once, however many signed deliveries it gets.
class UnreadableSecretWarnings {
 public:
  // True the first time for `id`, false ever after.
  bool first_time(const Uuid& id) {
    std::lock_guard lock(mutex_);
    return warned_.insert(id).second;
  }

 private:
  std::mutex mutex_;
  std::unordered_set<Uuid> warned_;
};

UnreadableSecretWarnings& unreadable_secret_warnings() {
  static UnreadableSecretWarnings warnings;
  return warnings;
}

void warn_unreadable_secret(const Uuid& integration_id) {
  if (!unreadable_secret_warnings().first_time(integration_id)) return;
  log::get(kJiraEventsLogTarget)
      ->warn("Jira integration {}: native webhook secret cannot be decrypted",
             integration_id.to_string());
}

// The 64 hex digits after the prefix as 32 bytes; none unless the trimmed value is exactly the
// prefix and the digits.
std::optional<crypto::HmacSha256> presented_signature(std::string_view header) {
  const std::string_view value = text::trim_ows(header);
  if (value.size() != kSignaturePrefix.size() + kSignatureDigits ||
      !value.starts_with(kSignaturePrefix)) {
    return std::nullopt;
  }
  const std::string_view digits = value.substr(kSignaturePrefix.size());
  crypto::HmacSha256 bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = text::hex_digit_value(digits[2 * i]);
    const int low = text::hex_digit_value(digits[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(high * 16 + low);
  }
  return bytes;
}

}  // namespace

std::optional<std::string> extract_inbound_secret(const JiraInboundHead& head) {
  if (head.authorization && text::is_visible_ascii(*head.authorization)) {
    const std::string_view value = text::trim_ows(*head.authorization);
    if (value.starts_with(kBearerPrefix)) {
      return std::string(text::trim_ows(value.substr(kBearerPrefix.size())));
    }
  }
  if (!head.jira_secret || !text::is_visible_ascii(*head.jira_secret)) return std::nullopt;
  const std::string_view value = text::trim_ows(*head.jira_secret);
  if (value.empty()) return std::nullopt;
  return std::string(value);
}

bool verify_inbound_secret(const std::optional<std::string>& candidate,
                           std::string_view secret_hash) {
  return candidate && crypto::sha256_hex_matches(*candidate, secret_hash);
}

bool verify_native_signature(const JiraInboundHead& head, const db::JiraIntegration& integration,
                             std::string_view body, const crypto::EncryptionKey* key) {
  if (!head.hub_signature || !text::is_visible_ascii(*head.hub_signature)) return false;
  if (!integration.native_webhook_secret_enc) return false;

  std::expected<std::string, crypto::SecretBoxError> secret =
      std::unexpected(crypto::SecretBoxError::KeyNotSet);
  if (key != nullptr) {
    secret = crypto::open(*key, *integration.native_webhook_secret_enc,
                          crypto::record_id_associated_data(integration.id));
  }
  if (!secret) {
    warn_unreadable_secret(integration.id);
    return false;
  }

  bool proven = false;
  if (const auto presented = presented_signature(*head.hub_signature)) {
    if (const auto computed = crypto::hmac_sha256(*secret, body)) {
      proven = CRYPTO_memcmp(presented->data(), computed->data(), computed->size()) == 0;
    }
  }
  OPENSSL_cleanse(secret->data(), secret->size());
  return proven;
}

bool authenticate_inbound_delivery(const JiraInboundHead& head,
                                   const db::JiraIntegration& integration, std::string_view body,
                                   const crypto::EncryptionKey* key) {
  return verify_inbound_secret(extract_inbound_secret(head), integration.secret_hash) ||
         verify_native_signature(head, integration, body, key);
}

ServiceError refuse_inbound_delivery() { return ServiceError::unauthorized(std::string(kRefusal)); }

}  // namespace quorvel::logic
