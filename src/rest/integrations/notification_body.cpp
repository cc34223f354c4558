/*
 * Turns the JSON bodies of notification setting changes into request structs, and the service's
 * responses into JSON answers. Decoding first has `json::record_fields` line up the body's values
 * with a key table, then reads each value by its position; the first failure ends the decoding and
 * is returned as the error. Encoding goes the other way: the settings answer is assembled from the
 * channel and preference encoders. No state is kept between calls.
 */
#include "rest/integrations/notification_body.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "core/time.hpp"

namespace quorvel::rest {
namespace {

// The order matters twice: the decoder picks the values by index, and a body sent as an array is
// matched by position.
constexpr std::array<std::string_view, 3> kChannelFields = {"enabled", "provider", "settings"};
// Must stay in step with the `switches` array of the preference decoder, which pairs the entries
// by index.
constexpr std::array<std::string_view, 3> kPreferenceFields = {"enabled", "emailEnabled",
                                                               "smsEnabled"};

// An absent field arrives as a null pointer and gives the missing-field error naming `key`; a
// present one must read as `T`.
template <class T>
json::Decoded<T> required_field(const json::Json* value, std::string_view key) {
  if (value == nullptr) return std::unexpected(json::missing_field(key));
  return json::read<T>(*value);
}

// Absent and null both end as an empty optional, but a value of another type is still an error.
json::Decoded<std::optional<bool>> optional_switch(const json::Json* value) {
  if (value == nullptr) return std::optional<bool>();
  return json::read<std::optional<bool>>(*value);
}

std::string settings_time(Timestamp at) { return format_rfc3339(at, Rfc3339Style::PlusZero); }

}  // namespace

json::Decoded<UpdateNotificationChannelConfigRequest> decode_update_notification_channel(
    const json::Json& body) {
  auto fields = json::record_fields(body, "UpdateNotificationChannelConfigRequest", kChannelFields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  auto enabled = required_field<bool>((*fields)[0], kChannelFields[0]);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto provider = required_field<std::string>((*fields)[1], kChannelFields[1]);
  if (!provider) return std::unexpected(std::move(provider.error()));
  // Read as plain JSON, so the kind of value is not checked here, only that the field is present.
  auto settings = required_field<json::Json>((*fields)[2], kChannelFields[2]);
  if (!settings) return std::unexpected(std::move(settings.error()));
  return UpdateNotificationChannelConfigRequest{
      .enabled = *enabled, .provider = std::move(*provider), .settings = std::move(*settings)};
}

json::Decoded<UpdateNotificationPreferenceRequest> decode_update_notification_preference(
    const json::Json& body) {
  auto fields = json::record_fields(body, "UpdateNotificationPreferenceRequest", kPreferenceFields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  UpdateNotificationPreferenceRequest request;
  // Pointers to the members let one loop fill all three: index 1 reads `emailEnabled` and writes
  // `email_enabled`.
  std::optional<bool>* const switches[] = {&request.enabled, &request.email_enabled,
                                           &request.sms_enabled};
  for (std::size_t i = 0; i < kPreferenceFields.size(); ++i) {
    auto value = optional_switch((*fields)[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    *switches[i] = *value;
  }
  return request;
}

nlohmann::ordered_json notification_channel_json(
    const logic::NotificationChannelConfigResponse& channel) {
  // An ordered object keeps its members as inserted, so the order of these assignments is the
  // order of the keys in the answer.
  nlohmann::ordered_json answer;
  answer["channel"] = channel.channel;
  answer["enabled"] = channel.enabled;
  answer["provider"] = channel.provider;
  // The settings are an ordered map already: their keys come out ascending at every depth.
  answer["settings"] = nlohmann::ordered_json(channel.settings);
  // Without a recorded user the member is still written, as JSON null, so the answer keeps the
  // same keys.
  answer["updatedBy"] =
      channel.updated_by ? nlohmann::ordered_json(channel.updated_by->to_string()) : nullptr;
  answer["updatedAt"] = settings_time(channel.updated_at);
  return answer;
}

nlohmann::ordered_json notification_preference_json(
    const logic::NotificationPreferenceResponse& preference) {
  nlohmann::ordered_json answer;
  answer["notificationType"] = preference.notification_type;
  answer["label"] = preference.label;
  answer["description"] = preference.description;
  answer["recipientScope"] = preference.recipient_scope;
  answer["enabled"] = preference.enabled;
  answer["emailEnabled"] = preference.email_enabled;
  answer["smsEnabled"] = preference.sms_enabled;
  // The optional time is dereferenced only when present; otherwise the key stays, with null.
  answer["updatedAt"] = preference.updated_at
                            ? nlohmann::ordered_json(settings_time(*preference.updated_at))
                            : nullptr;
  return answer;
}

nlohmann::ordered_json notification_settings_json(
    const logic::NotificationSettingsResponse& settings) {
  // Starts as an explicit array so that an empty list is answered as [] and not as null.
  nlohmann::ordered_json channels = nlohmann::ordered_json::array();
  for (const auto& channel : settings.channels)
    channels.push_back(notification_channel_json(channel));
  nlohmann::ordered_json preferences = nlohmann::ordered_json::array();
  for (const auto& preference : settings.preferences) {
    preferences.push_back(notification_preference_json(preference));
  }
  nlohmann::ordered_json answer;
  answer["channels"] = std::move(channels);
  answer["preferences"] = std::move(preferences);
  return answer;
}

}  // namespace quorvel::rest
