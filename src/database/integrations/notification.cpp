/*
 * Stores notification channels, preferences and delivery records, and selects the users to notify.
 * A channel write first turns the wanted secret change into a column value and the settings into
 * JSON text, then runs its statement, and decodes the returned row with the same key. The free
 * functions work on a transaction the caller holds; the repository's upserts wrap them in one of
 * their own, while its reads and the delivery record go straight to the pool. An activity is
 * written after the row it describes, on the same transaction, so an error from either must end in
 * a rollback.
 */
#include "database/integrations/notification.hpp"

#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/in_transaction.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// Every statement that answers channel rows selects the same columns; rows are read by name.

constexpr std::string_view kListChannelsSql = R"(
  SELECT channel, enabled, provider, settings, secrets_enc, updated_by, created_at, updated_at
  FROM notification_channel_configs
  ORDER BY channel)";

constexpr std::string_view kGetChannelSql = R"(
  SELECT channel, enabled, provider, settings, secrets_enc, updated_by, created_at, updated_at
  FROM notification_channel_configs
  WHERE channel = $1)";

// Rows are locked in name order, so two transactions that both lock the channels queue up behind
// one another instead of deadlocking.
constexpr std::string_view kLockChannelsSql = R"(
  SELECT channel, enabled, provider, settings, secrets_enc, updated_by, created_at, updated_at
  FROM notification_channel_configs
  ORDER BY channel
  FOR UPDATE)";

// FOR UPDATE locks only a row that exists. For a channel not stored yet nothing is held, and two
// transactions may both go on to insert it; the upsert's ON CONFLICT then makes the later one an
// update.
constexpr std::string_view kLockChannelSql = R"(
  SELECT channel, enabled, provider, settings, secrets_enc, updated_by, created_at, updated_at
  FROM notification_channel_configs
  WHERE channel = $1
  FOR UPDATE)";

// $7 keeps the stored sealed value; a row inserted here then gets the NULL of $5.
constexpr std::string_view kUpsertChannelSql = R"(
  INSERT INTO notification_channel_configs
    (channel, enabled, provider, settings, secrets_enc, updated_by, updated_at)
  VALUES ($1, $2, $3, $4::jsonb, $5, $6, NOW())
  ON CONFLICT (channel) DO UPDATE SET
    enabled = EXCLUDED.enabled,
    provider = EXCLUDED.provider,
    settings = EXCLUDED.settings,
    secrets_enc = CASE WHEN $7::boolean THEN notification_channel_configs.secrets_enc
                       ELSE EXCLUDED.secrets_enc END,
    updated_by = EXCLUDED.updated_by,
    updated_at = NOW()
  RETURNING channel, enabled, provider, settings, secrets_enc, updated_by, created_at, updated_at)";

// The keep flag is $3 and the sealed value $4 here, whereas the channel upsert has the sealed
// value at $5 and the flag at $7. Check the argument order when changing either.
constexpr std::string_view kUpdateChannelSecretsSql = R"(
  UPDATE notification_channel_configs
  SET settings = $2::jsonb,
      secrets_enc = CASE WHEN $3::boolean THEN secrets_enc ELSE $4 END
  WHERE channel = $1
  RETURNING channel, enabled, provider, settings, secrets_enc, updated_by, created_at, updated_at)";

constexpr std::string_view kListPreferencesSql = R"(
  SELECT notification_type, enabled, email_enabled, sms_enabled, created_at, updated_at
  FROM notification_preferences
  ORDER BY notification_type)";

constexpr std::string_view kGetPreferenceSql = R"(
  SELECT notification_type, enabled, email_enabled, sms_enabled, created_at, updated_at
  FROM notification_preferences
  WHERE notification_type = $1)";

// On conflict created_at is left out of the SET list, so it keeps the time of the first insert
// while updated_at moves with each upsert.
constexpr std::string_view kUpsertPreferenceSql = R"(
  INSERT INTO notification_preferences
    (notification_type, enabled, email_enabled, sms_enabled, updated_at)
  VALUES ($1, $2, $3, $4, NOW())
  ON CONFLICT (notification_type) DO UPDATE SET
    enabled = EXCLUDED.enabled,
    email_enabled = EXCLUDED.email_enabled,
    sms_enabled = EXCLUDED.sms_enabled,
    updated_at = NOW()
  RETURNING notification_type, enabled, email_enabled, sms_enabled, created_at, updated_at)";

// The sealed text is opened here and goes no further.
NotificationChannelConfig decode_channel_row(const pqxx::row& row,
                                             const crypto::EncryptionKey* key) {
  // The secret is opened against the channel name, so the name is read first and may be moved into
  // the result only after that call.
  std::string channel = read_text(row["channel"]);
  // Owns the text that the string_view handed to the opening call points into, so it has to
  // outlive that call.
  const std::optional<std::string> sealed = read_optional_text(row["secrets_enc"]);
  ChannelSecretsState secrets = crypto::open_sealed_secret(
      sealed ? std::optional<std::string_view>(*sealed) : std::nullopt, channel, key);
  // A NULL in settings becomes an empty object, so callers can look up fields without testing for
  // null first.
  return NotificationChannelConfig{
      .channel = std::move(channel),
      .enabled = row["enabled"].as<bool>(),
      .provider = read_text(row["provider"]),
      .settings = read_optional_json(row["settings"]).value_or(nlohmann::json::object()),
      .secrets = std::move(secrets),
      .updated_by = read_optional_uuid(row["updated_by"]),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
  };
}

// Takes the outcome with its error, if any, so that a caller can hand over the result of a
// statement unchecked. The key is captured as a bare pointer and has to stay valid until the rows
// are decoded.
Result<std::vector<NotificationChannelConfig>> decode_channel_rows(
    Result<pqxx::result> outcome, const crypto::EncryptionKey* key) {
  return row_results::all<NotificationChannelConfig>(
      std::move(outcome), [key](const pqxx::row& row) { return decode_channel_row(row, key); });
}

NotificationPreference decode_preference_row(const pqxx::row& row) {
  return NotificationPreference{
      .notification_type = read_text(row["notification_type"]),
      .enabled = row["enabled"].as<bool>(),
      .email_enabled = row["email_enabled"].as<bool>(),
      .sms_enabled = row["sms_enabled"].as<bool>(),
      .created_at = read_timestamp(row["created_at"]),
      .updated_at = read_timestamp(row["updated_at"]),
  };
}

// The `secrets_enc` value a change writes, and whether the stored one is kept instead.
struct SecretsColumn {
  // Unset is bound as SQL NULL.
  std::optional<std::string> sealed;
  // Keep and Clear both leave `sealed` unset; this flag alone tells "leave the column as it is"
  // from "write NULL".
  bool keep = false;
};

// Maps the change to the pair that both channel writes bind. Keep gives no value with the flag
// set, Clear gives no value with the flag off, and Replace with one or more fields gives the
// sealed text with the flag off.
Result<SecretsColumn> secrets_column(std::string_view channel, const ChannelSecretsChange& change,
                                     const crypto::EncryptionKey* key) {
  using Kind = ChannelSecretsChange::Kind;
  if (change.kind == Kind::Keep) return SecretsColumn{.keep = true};
  if (change.kind == Kind::Clear) return SecretsColumn{};
  // Tested before sealing, so emptying the secrets works without a key. The is_object test matters
  // because empty() is also true for a JSON null and an empty array, which are not treated as
  // Clear.
  if (change.fields.is_object() && change.fields.empty()) return SecretsColumn{};
  // Without a key this is EncryptionKeyMissing: a secret is never written in clear.
  auto sealed = crypto::seal_secret_value(channel, change.fields, key);
  if (!sealed) return fail(std::move(sealed).error());
  return SecretsColumn{.sealed = std::move(*sealed)};
}

// The compact text of a value bound as jsonb. A text that is not UTF-8 (which no decoded
// request can hold) is refused rather than thrown.
Result<std::string> json_text(const nlohmann::json& value, std::string_view name) {
  try {
    return value.dump();
  } catch (const nlohmann::json::exception&) {
    // The name leads the message: "metadata" gives "metadata must hold valid UTF-8 text".
    return fail(ServiceError::invalid_input(std::string(name) + " must hold valid UTF-8 text"));
  }
}

// No activity counts as success, so the upserts can call this unconditionally. It must get the
// same transaction as the change, or the two could commit separately.
Result<void> write_activity(Executor& tx, std::optional<NewActivity> activity) {
  if (!activity) return {};
  // Logged by the activity store itself; passed on as it came.
  auto written = insert_activity_row(tx, std::move(*activity));
  if (!written) return fail(std::move(written).error());
  return {};
}

// Administrators are found by a flag on the user row itself. No join can repeat a user, so
// DISTINCT is not needed.
constexpr std::string_view kAdminRecipientsSql = R"(
  SELECT u.id, u.username, u.first_name, u.last_name, u.email, u.mobile_number
  FROM users u
  WHERE u.is_admin = TRUE AND u.enabled = TRUE
  ORDER BY u.username)";

// Role assignments are not scoped to teams: membership and role are two separate joins. The
// predefined roles are matched by their fixed ids, which never change, not by their names.
constexpr std::string_view kTeamRecipientsSql = R"(
  SELECT DISTINCT u.id, u.username, u.first_name, u.last_name, u.email, u.mobile_number
  FROM users u
  INNER JOIN user_teams ut ON ut.user_id = u.id
  INNER JOIN user_roles ur ON ur.user_id = u.id
  WHERE ut.team_id = $1 AND ur.role_id = ANY($2::uuid[]) AND u.enabled = TRUE
  ORDER BY u.username)";

// A repeated id in $1 still gives one row, because ANY tests each user against the whole array
// once.
constexpr std::string_view kRecipientsByIdSql = R"(
  SELECT DISTINCT u.id, u.username, u.first_name, u.last_name, u.email, u.mobile_number
  FROM users u
  WHERE u.id = ANY($1::uuid[]) AND u.enabled = TRUE
  ORDER BY u.username)";

// The RETURNING list has to name every column that decode_delivery_row reads, including the id and
// created_at that the INSERT leaves to the database.
constexpr std::string_view kRecordDeliverySql = R"(
  INSERT INTO notification_deliveries
    (notification_type, channel, team_id, recipient_user_id, recipient_email, recipient_mobile,
     subject, message, status, failure_reason, metadata, sent_at)
  VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11::jsonb, $12)
  RETURNING id, notification_type, channel, team_id, recipient_user_id, recipient_email,
    recipient_mobile, subject, message, status, failure_reason, metadata, created_at, sent_at)";

// Shared by the three recipient lists, so each of their selects must return these six columns
// under the same names.
NotificationRecipient decode_recipient_row(const pqxx::row& row) {
  return NotificationRecipient{
      .id = read_uuid(row["id"]),
      .username = read_text(row["username"]),
      .first_name = read_text(row["first_name"]),
      .last_name = read_text(row["last_name"]),
      .email = read_text(row["email"]),
      .mobile_number = read_optional_text(row["mobile_number"]),
  };
}

// The result type has a base class, whose members designated initializers cannot name. The
// inherited values are therefore built first and passed as the base, followed by id and created_at
// in declaration order.
NotificationDelivery decode_delivery_row(const pqxx::row& row) {
  NewNotificationDelivery values{
      .notification_type = read_text(row["notification_type"]),
      .channel = read_text(row["channel"]),
      .team_id = read_optional_uuid(row["team_id"]),
      .recipient_user_id = read_optional_uuid(row["recipient_user_id"]),
      .recipient_email = read_optional_text(row["recipient_email"]),
      .recipient_mobile = read_optional_text(row["recipient_mobile"]),
      .subject = read_text(row["subject"]),
      .message = read_text(row["message"]),
      .status = read_text(row["status"]),
      .failure_reason = read_optional_text(row["failure_reason"]),
      .metadata = read_optional_json(row["metadata"]),
      .sent_at = read_optional_timestamp(row["sent_at"]),
  };
  return NotificationDelivery{std::move(values), read_uuid(row["id"]),
                              read_timestamp(row["created_at"])};
}

}  // namespace

// The executor has to be an open transaction: in autocommit the locks would end with the statement
// and protect nothing that follows.
Result<std::vector<NotificationChannelConfig>> lock_channels_in_tx(
    Executor& tx, const crypto::EncryptionKey* key) {
  return decode_channel_rows(tx.exec(kLockChannelsSql), key);
}

Result<std::optional<NotificationChannelConfig>> lock_channel_in_tx(
    Executor& tx, std::string_view channel, const crypto::EncryptionKey* key) {
  return row_results::first<NotificationChannelConfig>(
      tx.exec(kLockChannelSql, channel),
      [key](const pqxx::row& row) { return decode_channel_row(row, key); });
}

Result<NotificationChannelConfig> upsert_channel_in_tx(Executor& tx,
                                                       const NotificationChannelUpsert& upsert,
                                                       std::optional<NewActivity> activity,
                                                       const crypto::EncryptionKey* key) {
  // Sealed before any statement, so a refusal leaves even a committed transaction unchanged.
  auto secrets = secrets_column(upsert.channel, upsert.secrets, key);
  if (!secrets) return fail(std::move(secrets).error());
  auto settings = json_text(upsert.settings, "settings");
  if (!settings) return fail(std::move(settings).error());

  // The arguments follow $1 to $7, which puts updated_by between the sealed value and the keep
  // flag. DO UPDATE returns the row just as an insert does, so exactly one row is expected in both
  // cases; DO NOTHING would return none on a conflict.
  auto row = one_row(tx.exec(kUpsertChannelSql, upsert.channel, upsert.enabled, upsert.provider,
                             *settings, secrets->sealed, upsert.updated_by, secrets->keep));
  if (!row) return fail(std::move(row).error());
  // Decoding the returned row, not the input, is what lets a Keep answer with secrets the caller
  // never supplied.
  auto stored = decoded([&] { return decode_channel_row(*row, key); });
  if (!stored) return stored;
  // The channel row is already written in the transaction here. When the activity fails, the error
  // is returned and the caller has to roll back, or the change would commit without its log entry.
  if (auto written = write_activity(tx, std::move(activity)); !written) {
    return fail(std::move(written).error());
  }
  return stored;
}

Result<std::optional<NotificationChannelConfig>> update_channel_secrets_in_tx(
    Executor& tx, std::string_view channel, const nlohmann::json& settings,
    const ChannelSecretsChange& secrets, const crypto::EncryptionKey* key) {
  // Sealing and the JSON text come before the UPDATE, so a missing key is reported even for a
  // channel that has no row.
  auto column = secrets_column(channel, secrets, key);
  if (!column) return fail(std::move(column).error());
  auto text = json_text(settings, "settings");
  if (!text) return fail(std::move(text).error());
  // An UPDATE that matches no row returns an empty result, which becomes none; unlike the upsert,
  // this never creates a channel.
  return row_results::first<NotificationChannelConfig>(
      tx.exec(kUpdateChannelSecretsSql, channel, *text, column->keep, column->sealed),
      [key](const pqxx::row& row) { return decode_channel_row(row, key); });
}

Result<NotificationPreference> upsert_preference_in_tx(Executor& tx,
                                                       const NotificationPreferenceUpsert& upsert,
                                                       std::optional<NewActivity> activity) {
  // The type key is the conflict target, so the first upsert of a type inserts its row and later
  // ones overwrite all three switches. There is no partial update: the caller supplies the values
  // that should stay too.
  auto row = one_row(tx.exec(kUpsertPreferenceSql, upsert.notification_type, upsert.enabled,
                             upsert.email_enabled, upsert.sms_enabled));
  if (!row) return fail(std::move(row).error());
  auto stored = decoded([&] { return decode_preference_row(*row); });
  if (!stored) return stored;
  // As with a channel, the preference is already written at this point, so an error here relies on
  // the caller's rollback.
  if (auto written = write_activity(tx, std::move(activity)); !written) {
    return fail(std::move(written).error());
  }
  return stored;
}

NotificationRepository::NotificationRepository(std::shared_ptr<Pool> pool,
                                               std::optional<crypto::EncryptionKey> own_key)
    : pool_(std::move(pool)), key_(std::move(own_key)) {}

const crypto::EncryptionKey* NotificationRepository::sealing_key() const { return key_.get(); }

Result<std::vector<NotificationChannelConfig>> NotificationRepository::list_channels() const {
  auto rows = pool_->exec(kListChannelsSql);
  return decode_channel_rows(std::move(rows), sealing_key());
}

Result<std::optional<NotificationChannelConfig>> NotificationRepository::get_channel(
    std::string_view channel) const {
  return row_results::first<NotificationChannelConfig>(
      pool_->exec(kGetChannelSql, channel),
      [key = sealing_key()](const pqxx::row& row) { return decode_channel_row(row, key); });
}

Result<NotificationChannelConfig> NotificationRepository::upsert_channel(
    const NotificationChannelUpsert& upsert, std::optional<NewActivity> activity) const {
  // Fetched once, so the same key seals the new secrets and opens the row that is answered.
  const crypto::EncryptionKey* key = sealing_key();
  // The lambda moves the activity out, so it is good for a single run; rerunning it would log a
  // moved-from activity.
  return in_transaction(
      *pool_, [&](Tx& tx) { return upsert_channel_in_tx(tx, upsert, std::move(activity), key); });
}

Result<std::vector<NotificationPreference>> NotificationRepository::list_preferences() const {
  return row_results::all<NotificationPreference>(pool_->exec(kListPreferencesSql),
                                                  decode_preference_row);
}

Result<std::optional<NotificationPreference>> NotificationRepository::get_preference(
    std::string_view notification_type) const {
  return row_results::first<NotificationPreference>(
      pool_->exec(kGetPreferenceSql, notification_type), decode_preference_row);
}

Result<NotificationPreference> NotificationRepository::upsert_preference(
    const NotificationPreferenceUpsert& upsert, std::optional<NewActivity> activity) const {
  return in_transaction(
      *pool_, [&](Tx& tx) { return upsert_preference_in_tx(tx, upsert, std::move(activity)); });
}

Result<std::vector<NotificationRecipient>> NotificationRepository::list_admin_recipients() const {
  return row_results::all<NotificationRecipient>(pool_->exec(kAdminRecipientsSql),
                                                 decode_recipient_row);
}

Result<std::vector<NotificationRecipient>> NotificationRepository::list_team_recipients(
    const Uuid& team_id, const std::vector<Uuid>& role_ids) const {
  // ANY over an empty array matches nobody, so this gives the answer the query would give, without
  // taking a connection.
  if (role_ids.empty()) return std::vector<NotificationRecipient>{};
  // A member holding two of the given roles comes out of the joins twice, and the statement's
  // DISTINCT folds the two equal rows into one.
  return row_results::all<NotificationRecipient>(pool_->exec(kTeamRecipientsSql, team_id, role_ids),
                                                 decode_recipient_row);
}

Result<std::vector<NotificationRecipient>> NotificationRepository::list_recipients_by_id(
    const std::vector<Uuid>& user_ids) const {
  if (user_ids.empty()) return std::vector<NotificationRecipient>{};
  return row_results::all<NotificationRecipient>(pool_->exec(kRecipientsByIdSql, user_ids),
                                                 decode_recipient_row);
}

Result<NotificationDelivery> NotificationRepository::record_delivery(
    const NewNotificationDelivery& delivery) const {
  // Stays unset when the delivery has no metadata and is then bound as SQL NULL. A JSON null is
  // dumped to the four-letter text null, which the jsonb cast stores as a JSON value.
  std::optional<std::string> metadata;
  if (delivery.metadata) {
    auto text = json_text(*delivery.metadata, "metadata");
    if (!text) return fail(std::move(text).error());
    metadata = std::move(*text);
  }
  // The arguments must stay in the order of the INSERT's column list, $1 to $12. Several
  // neighbours share a type, such as recipient_email and recipient_mobile or subject and message,
  // so a swap would compile and store values in the wrong columns.
  auto row =
      one_row(pool_->exec(kRecordDeliverySql, delivery.notification_type, delivery.channel,
                          delivery.team_id, delivery.recipient_user_id, delivery.recipient_email,
                          delivery.recipient_mobile, delivery.subject, delivery.message,
                          delivery.status, delivery.failure_reason, metadata, delivery.sent_at));
  if (!row) return fail(std::move(row).error());
  return decoded([&] { return decode_delivery_row(*row); });
}

}  // namespace quorvel::db
