/*
 * Moves channel secrets that still sit in plain settings into the channel's sealed value, in one
 * pass over the locked rows. A row without clear secrets is left as it is; one with clear secrets
 * is either rewritten or, without a usable key, noted as left in clear. The returned lists of
 * channel names also drive the closing log lines, and a database failure ends the pass at once.
 */
#include "logic/integrations/notification_tx.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "core/log.hpp"
#include "database/integrations/notification.hpp"
#include "logic/integrations/notification_email.hpp"
#include "logic/integrations/notification_settings.hpp"

namespace quorvel::logic {

Result<ChannelSealingPass> seal_channel_secrets_at_startup(db::Executor& tx,
                                                           const crypto::EncryptionKey* key) {
  using State = db::ChannelSecretsState::State;
  const auto logger = log::get("cindral_backend::logic::notification_tx");

  auto rows = db::lock_channels_in_tx(tx, key);
  if (!rows) return fail(std::move(rows).error());

  ChannelSealingPass pass;
  for (const db::NotificationChannelConfig& row : *rows) {
    const bool unreadable = row.secrets.state == State::Unreadable;
    if (unreadable) {
      logger->error(
          "The sealed secrets of the {} notification channel cannot be decrypted "
          "(QUORVEL_ENCRYPTION_KEY is missing or different, or the stored value was changed); its "
          "deliveries fail until the secrets are entered again.",
          row.channel);
      // Noted before the check for clear secrets, so a channel with nothing in clear still shows
      // up here; one channel can be in both this list and left_in_clear.
      pass.unreadable.push_back(row.channel);
    }
    nlohmann::json merged = secret_setting_entries(row.channel, row.settings);
    if (merged.empty()) continue;
    // An unreadable sealed value is not overwritten: replacing it would drop secrets that the
    // right key could still open.
    if (key == nullptr || unreadable) {
      pass.left_in_clear.push_back(row.channel);
      continue;
    }
    // The write below replaces the whole sealed value, so the fields already in it must be merged
    // in first or they would be lost.
    if (row.secrets.state == State::Opened) {
      merged = merge_secret_fields(std::move(merged), row.secrets.fields);
    }
    nlohmann::json settings = row.settings;
    // Erases every secret key of the channel, including null or blank ones that were not collected
    // above.
    for (const std::string_view secret : channel_secret_keys(row.channel)) settings.erase(secret);
    auto updated = db::update_channel_secrets_in_tx(
        tx, row.channel, settings, db::ChannelSecretsChange::replace(std::move(merged)), key);
    if (!updated) return fail(std::move(updated).error());
    pass.sealed.push_back(row.channel);
  }

  if (!pass.sealed.empty()) {
    logger->info("Sealed the secrets of notification channel(s) {} with QUORVEL_ENCRYPTION_KEY",
                 fmt::join(pass.sealed, ", "));
  }
  // With a key at hand, only an unreadable sealed value can have put a channel in this list;
  // without one, the missing key is the message to give.
  if (!pass.left_in_clear.empty() && key != nullptr) {
    logger->error(
        "The secrets of notification channel(s) {} stay in clear text: their sealed secrets cannot "
        "be decrypted to merge with them.",
        fmt::join(pass.left_in_clear, ", "));
  } else if (!pass.left_in_clear.empty()) {
    logger->warn(
        "QUORVEL_ENCRYPTION_KEY is not set or not valid: the secrets of notification channel(s) {} "
        "are stored in clear text. Set the key to seal them at the next start.",
        fmt::join(pass.left_in_clear, ", "));
  }
  return pass;
}

}  // namespace quorvel::logic
