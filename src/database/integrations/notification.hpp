// The notification tables: the two channel configurations (`notification_channel_configs`), the
// server-wide switches of each notification type (`notification_preferences`) and the record of
// every delivery attempt (`notification_deliveries`), together with the user, membership and role
// reads that turn an audience into the people to notify.
//
// A channel's secret fields (the SMTP password, the SMS provider's token) never live in
// `settings`: they are written only sealed into `secrets_enc`, as one JSON object sealed for the
// channel, and opened on every read. The sealed text itself never leaves this store; a value that
// cannot be opened (not sealed, another key, no key, sealed for the other channel, altered) is no
// failure of the read: the row comes back with its secrets unreadable, and the caller decides.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "crypto/secret_box.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "database/pool.hpp"

namespace quorvel::db {

// What `secrets_enc` of a row opened to: Absent (NULL), Opened (the object of secret fields) or
// Unreadable.
using ChannelSecretsState = crypto::ChannelSecrets;

// One stored channel as read.
struct NotificationChannelConfig {
  std::string channel;
  bool enabled = false;
  std::string provider;
  nlohmann::json settings = nlohmann::json::object();  // the stored object as it is
  ChannelSecretsState secrets;
  std::optional<Uuid> updated_by;
  Timestamp created_at;
  Timestamp updated_at;
};

// What an upsert does to the stored sealed secrets.
struct ChannelSecretsChange {
  enum class Kind {
    Keep,     // the stored value stays; a row inserted by the upsert gets none
    Clear,    // none stored
    Replace,  // `fields` sealed; an empty object means the same as Clear
  };
  Kind kind = Kind::Keep;
  nlohmann::json fields = nlohmann::json::object();

  static ChannelSecretsChange keep() { return {}; }
  static ChannelSecretsChange clear() { return {.kind = Kind::Clear}; }
  static ChannelSecretsChange replace(nlohmann::json fields) {
    return {.kind = Kind::Replace, .fields = std::move(fields)};
  }
};

struct NotificationChannelUpsert {
  std::string channel;
  bool enabled = false;
  std::string provider;
  nlohmann::json settings = nlohmann::json::object();
  ChannelSecretsChange secrets;
  std::optional<Uuid> updated_by;  // stored as given, none included
};

struct NotificationPreference {
  std::string notification_type;
  bool enabled = true;
  bool email_enabled = true;
  bool sms_enabled = false;
  Timestamp created_at;
  Timestamp updated_at;
  bool operator==(const NotificationPreference&) const = default;
};

struct NotificationPreferenceUpsert {
  std::string notification_type;  // not checked against the catalogue here
  bool enabled = true;
  bool email_enabled = true;
  bool sms_enabled = false;
};

// One user to notify.
struct NotificationRecipient {
  Uuid id;
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::optional<std::string> mobile_number;
  bool operator==(const NotificationRecipient&) const = default;
};

// One delivery attempt as first stored; id and created_at come from the column defaults.
struct NewNotificationDelivery {
  std::string notification_type;
  std::string channel;
  std::optional<Uuid> team_id;
  std::optional<Uuid> recipient_user_id;
  std::optional<std::string> recipient_email;
  std::optional<std::string> recipient_mobile;
  std::string subject;
  std::string message;
  std::string status;  // "sent", "failed", "skipped" or "queued"; the table does not check it
  std::optional<std::string> failure_reason;
  std::optional<nlohmann::json> metadata;  // absent is SQL NULL; a JSON null is stored as one
  std::optional<Timestamp> sent_at;
  bool operator==(const NewNotificationDelivery&) const = default;
};

// A recorded delivery: the values as stored, with the id and the time the database gave it.
struct NotificationDelivery : NewNotificationDelivery {
  Uuid id;
  Timestamp created_at;
  bool operator==(const NotificationDelivery&) const = default;
};

// Statements on a transaction the caller holds. `key` seals and opens the secrets (null: none
// configured, so every sealed value reads as unreadable and nothing can be sealed).

// Every channel, by name, each row locked until the end of the caller's transaction.
Result<std::vector<NotificationChannelConfig>> lock_channels_in_tx(
    Executor& tx, const crypto::EncryptionKey* key);

// The channel (exact name), locked likewise; none when there is no such row.
Result<std::optional<NotificationChannelConfig>> lock_channel_in_tx(
    Executor& tx, std::string_view channel, const crypto::EncryptionKey* key);

// Inserts or overwrites the channel, then writes the activity (when given) after it on the same
// transaction. Secrets to seal without a key fail with EncryptionKeyMissing before anything is
// written. Answers the row as stored, its secrets opened (with Keep: the ones kept).
Result<NotificationChannelConfig> upsert_channel_in_tx(Executor& tx,
                                                       const NotificationChannelUpsert& upsert,
                                                       std::optional<NewActivity> activity,
                                                       const crypto::EncryptionKey* key);

// Replaces only the settings and the sealed secrets of an existing channel (the other columns,
// updated_at included, stay): how clear secrets left in the settings by older versions are moved
// into the sealed value. None when there is no such row.
Result<std::optional<NotificationChannelConfig>> update_channel_secrets_in_tx(
    Executor& tx, std::string_view channel, const nlohmann::json& settings,
    const ChannelSecretsChange& secrets, const crypto::EncryptionKey* key);

Result<NotificationPreference> upsert_preference_in_tx(Executor& tx,
                                                       const NotificationPreferenceUpsert& upsert,
                                                       std::optional<NewActivity> activity);

class NotificationRepository {
 public:
  // Without a key of its own the repository seals with the server encryption key, when that is
  // set and valid.
  explicit NotificationRepository(std::shared_ptr<Pool> pool,
                                  std::optional<crypto::EncryptionKey> own_key = std::nullopt);

  // Both channels by name.
  Result<std::vector<NotificationChannelConfig>> list_channels() const;
  // Names compare exactly: "Email" finds nothing.
  Result<std::optional<NotificationChannelConfig>> get_channel(std::string_view channel) const;
  // In a transaction of its own: the change and the activity commit together or not at all.
  Result<NotificationChannelConfig> upsert_channel(const NotificationChannelUpsert& upsert,
                                                   std::optional<NewActivity> activity) const;

  // The own key, else the server encryption key, else null. The pointer stays valid while this
  // repository or a rebound copy of it lives.
  const crypto::EncryptionKey* sealing_key() const;

  // Every stored preference by type key.
  Result<std::vector<NotificationPreference>> list_preferences() const;
  Result<std::optional<NotificationPreference>> get_preference(
      std::string_view notification_type) const;
  Result<NotificationPreference> upsert_preference(const NotificationPreferenceUpsert& upsert,
                                                   std::optional<NewActivity> activity) const;

  // Recipients are enabled users only, each once, ordered by user name. Unknown ids, teams or
  // roles give fewer recipients, never an error; an empty list of ids or roles runs no statement.

  // Every enabled administrator.
  Result<std::vector<NotificationRecipient>> list_admin_recipients() const;
  // The team's members holding at least one of the roles, given by id (roles are not scoped to
  // teams, so a role held through any assignment counts).
  Result<std::vector<NotificationRecipient>> list_team_recipients(
      const Uuid& team_id, const std::vector<Uuid>& role_ids) const;
  Result<std::vector<NotificationRecipient>> list_recipients_by_id(
      const std::vector<Uuid>& user_ids) const;

  // One statement of its own: rows recorded before a later failure stay.
  Result<NotificationDelivery> record_delivery(const NewNotificationDelivery& delivery) const;

  NotificationRepository rebind() const { return *this; }
  const std::shared_ptr<Pool>& executor() const { return pool_; }

 private:
  std::shared_ptr<Pool> pool_;
  crypto::SealingKey key_;  // its own key is shared by rebound copies
};

}  // namespace quorvel::db
