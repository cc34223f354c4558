// The settings of the two notification channels: what each channel's settings hold, how a stored
// configuration is shown (never with a secret in it), and how a change is checked and stored.
//
// A secret field is bound to the server it was entered for: a change that keeps a stored secret
// but points the channel elsewhere must send the secret again or clear it, so that a password is
// never handed to a server its owner did not choose. Secrets are stored only sealed; a change
// that would leave one in clear text is refused.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/integrations/notification.hpp"

namespace quorvel::logic {

struct NotificationActor {
  Uuid id;
  std::string username;
};

struct NotificationChannelUpdate {
  std::string channel;   // as sent
  std::string provider;  // as sent
  std::optional<NotificationActor> actor;
  nlohmann::json settings;  // null when none was given
  bool enabled = false;
};

// The view of a stored configuration: the secret keys replaced by their "...Set" flags.
struct NotificationChannelConfigResponse {
  std::string channel;
  bool enabled = false;
  std::string provider;
  nlohmann::json settings = nlohmann::json::object();
  std::optional<Uuid> updated_by;
  Timestamp updated_at;
};

// What a change asks for one secret key of its channel.
enum class SecretFieldAction { Keep, Clear, Set };

// The secret keys of a channel; none for a name that is not a channel.
std::span<const std::string_view> channel_secret_keys(std::string_view channel);

// A setting a stored secret belongs to, with the text that stands for it when absent or null.
struct SecretBinding {
  std::string_view key;
  std::optional<std::string_view> default_text;
};
std::span<const SecretBinding> secret_binding_fields(std::string_view channel);

// The secret fields found in a settings value: each secret key of the channel whose value is
// present, not null and, for text, not blank, with its value unchanged. An empty object when the
// settings are not an object or the channel has no secret keys.
nlohmann::json secret_setting_entries(std::string_view channel, const nlohmann::json& settings);

NotificationChannelConfigResponse channel_view(const db::NotificationChannelConfig& config);

// Checks and stores a change of one channel; the stored row is read locked in the writing
// transaction, so two concurrent changes are decided one after the other.
Result<NotificationChannelConfigResponse> update_notification_channel(
    const db::NotificationRepository& repository, const NotificationChannelUpdate& update);

}  // namespace quorvel::logic
