/*
 * Turns a partial change of one notification type's switches into a complete row and writes it
 * through the repository. An update passes through a fixed chain: the key is resolved in the
 * catalogue, the switches in force are read, the sent values are laid over them, and the
 * difference decides whether an activity goes along with the write. The functions keep no state of
 * their own, and a failed step returns its error before the write is reached.
 */
#include "logic/integrations/notification_preferences.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "core/text.hpp"

namespace quorvel::logic {
namespace {

// The switches that differ, in the fixed order the activity lists them.
std::vector<std::string> changed_fields(const NotificationSwitches& before,
                                        const NotificationSwitches& after) {
  std::vector<std::string> fields;
  if (before.enabled != after.enabled) fields.emplace_back("enabled");
  if (before.email_enabled != after.email_enabled) fields.emplace_back("email_enabled");
  if (before.sms_enabled != after.sms_enabled) fields.emplace_back("sms_enabled");
  return fields;
}

// The metadata holds the values of all three switches after the change, while changed_fields names
// just those that moved, so a reader can tell a switch that was turned off from one that was off
// before.
db::NewActivity preference_activity(std::string_view key, const NotificationSwitches& after,
                                    std::vector<std::string> fields,
                                    const std::optional<ActingUser>& actor) {
  return db::NewActivity{
      .activity_type = "notification_preference_updated",
      .entity_type = "notification",
      .entity_id = std::string(key),
      .actor_id = acting_user_id(actor),
      .actor_name = acting_username(actor),
      .description = fmt::format("Updated the {} notification preference", key),
      .metadata =
          nlohmann::json{
              {"notification_type", key},
              {"enabled", after.enabled},
              {"email_enabled", after.email_enabled},
              {"sms_enabled", after.sms_enabled},
              {"changed_fields", std::move(fields)},
          },
  };
}

}  // namespace

Result<NotificationSwitches> read_notification_switches(
    const db::NotificationRepository& repository, const NotificationTypeEntry& entry) {
  auto stored = repository.get_preference(entry.key);
  if (!stored) return fail(std::move(stored).error());
  // A type without a stored row is not an error here: the catalogue entry is passed along so that
  // its defaults can fill in.
  return effective_switches(entry, *stored);
}

Result<NotificationPreferenceResponse> update_notification_preference(
    const db::NotificationRepository& repository, const NotificationPreferenceUpdate& update) {
  const std::string_view key = text::trim(update.notification_type);
  const NotificationTypeEntry* entry = find_notification_type(key);
  if (entry == nullptr) {
    return fail(ServiceError::invalid_input(std::string(kUnsupportedNotificationType)));
  }

  auto current = read_notification_switches(repository, *entry);
  if (!current) return fail(std::move(current).error());

  // With enabled true, email_enabled false and sms_enabled false in force, an update carrying just
  // email_enabled = true gives true, true, false, and the changed list is "email_enabled" alone.
  const NotificationSwitches next{
      .enabled = update.enabled.value_or(current->enabled),
      .email_enabled = update.email_enabled.value_or(current->email_enabled),
      .sms_enabled = update.sms_enabled.value_or(current->sms_enabled),
  };
  std::optional<db::NewActivity> activity;
  if (auto fields = changed_fields(*current, next); !fields.empty()) {
    activity = preference_activity(entry->key, next, std::move(fields), update.actor);
  }

  // The row is written whole, under the catalogue's key and not the text as sent, so surrounding
  // blanks never reach the table. The activity travels in the same call.
  auto stored = repository.upsert_preference(
      db::NotificationPreferenceUpsert{
          .notification_type = std::string(entry->key),
          .enabled = next.enabled,
          .email_enabled = next.email_enabled,
          .sms_enabled = next.sms_enabled,
      },
      std::move(activity));
  if (!stored) return fail(std::move(stored).error());
  return build_preference_response(*entry, *stored);
}

}  // namespace quorvel::logic
