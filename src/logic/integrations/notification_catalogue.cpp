/*
 * Looks up notification types in the fixed catalogue and combines them with stored preferences.
 * The settings answer and the single-type answer take their switches from the same function, so
 * the choice between a stored row and the defaults is made in one place.
 */
#include "logic/integrations/notification_catalogue.hpp"

#include <algorithm>

namespace quorvel::logic {

const NotificationTypeEntry* find_notification_type(std::string_view key) {
  const auto found = std::ranges::find(kNotificationCatalogue, key, &NotificationTypeEntry::key);
  // The pointer leads into a constant array that lasts as long as the program, so callers may keep
  // it and must not free it.
  return found == kNotificationCatalogue.end() ? nullptr : &*found;
}

std::span<const AudienceRole> default_audience_roles(std::string_view key) {
  const NotificationTypeEntry* entry = find_notification_type(key);
  return entry == nullptr ? std::span<const AudienceRole>{} : entry->audience_roles;
}

NotificationSwitches effective_switches(const NotificationTypeEntry& entry,
                                        const std::optional<db::NotificationPreference>& stored) {
  // A stored row replaces the defaults as a whole. With a row of enabled, no e-mail and no SMS, a
  // type whose e-mail default is on still sends no e-mail.
  if (stored) {
    return {.enabled = stored->enabled,
            .email_enabled = stored->email_enabled,
            .sms_enabled = stored->sms_enabled};
  }
  return {.enabled = entry.default_enabled,
          .email_enabled = entry.default_email_enabled,
          .sms_enabled = entry.default_sms_enabled};
}

NotificationPreferenceResponse build_preference_response(
    const NotificationTypeEntry& entry, const std::optional<db::NotificationPreference>& stored) {
  const NotificationSwitches switches = effective_switches(entry, stored);
  return NotificationPreferenceResponse{
      .notification_type = std::string(entry.key),
      .label = std::string(entry.title),
      .description = std::string(entry.description),
      .recipient_scope = std::string(entry.audience),
      .enabled = switches.enabled,
      .email_enabled = switches.email_enabled,
      .sms_enabled = switches.sms_enabled,
      .updated_at = stored ? std::optional<Timestamp>(stored->updated_at) : std::nullopt,
  };
}

std::vector<NotificationPreferenceResponse> catalogue_preference_responses(
    const std::vector<db::NotificationPreference>& stored) {
  std::vector<NotificationPreferenceResponse> responses;
  responses.reserve(kNotificationCatalogue.size());
  // Walking the catalogue and not the rows keeps the order fixed and gives one answer per type,
  // even when `stored` is empty.
  for (const NotificationTypeEntry& entry : kNotificationCatalogue) {
    // The type key is the table's primary key: at most one row per type.
    const auto row =
        std::ranges::find(stored, entry.key, &db::NotificationPreference::notification_type);
    responses.push_back(
        build_preference_response(entry, row == stored.end() ? std::nullopt : std::optional(*row)));
  }
  return responses;
}

}  // namespace quorvel::logic
