/*
 * Validates and stores the configuration of a notification channel while keeping its secrets out
 * of the plain settings, and builds the view of it that is shown to clients. An update first has
 * its secret fields split off into keep, set or clear actions, before the transaction opens.
 * Inside it the stored row is locked, the kept secrets are checked against the server they belong
 * to, the changed names are collected and the fate of the sealed value is decided; the write comes
 * last, so a refusal by these checks precedes it. The answer is built from the written row and
 * reports a secret by a flag, not by its value.
 */
#include "logic/integrations/notification_settings.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <array>
#include <set>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "database/in_transaction.hpp"
#include "logic/integrations/notification_email.hpp"

namespace quorvel::logic {
namespace {

// These lists drive the splitting, sealing and masking of secrets. A setting whose key is not
// listed here is stored in the plain settings and shown in the view.
constexpr std::array<std::string_view, 1> kEmailSecretKeys{"password"};
constexpr std::array<std::string_view, 1> kSmsSecretKeys{"providerAuthToken"};
// The width of notification_channel_configs.provider.
constexpr std::size_t kProviderMaxChars = 64;

// The fields that, with the provider, decide where a stored password goes. The second member is
// the text an absent or null field compares as: leaving out startTls equals sending true, whereas
// leaving out host matches only another absent or null host.
constexpr std::array<SecretBinding, 5> kEmailBindings{{
    {"host", std::nullopt},
    {"port", std::nullopt},
    {"username", std::nullopt},
    {"secure", "false"},
    {"startTls", "true"},
}};
constexpr std::array<SecretBinding, 1> kSmsBindings{{{"providerAccountSid", std::nullopt}}};

// The same placeholders the schema seeds, for an operator to replace.
nlohmann::json default_settings(std::string_view channel) {
  // The password is left out of the placeholders, so a channel that was never configured shows its
  // flag as false.
  if (channel == "email") {
    return nlohmann::json{{"host", "smtp.example.com"},
                          {"port", 587},
                          {"secure", false},
                          {"startTls", true},
                          {"username", "notifications@example.com"},
                          {"fromEmail", "notifications@example.com"},
                          {"fromName", "Quorvel Notifications"}};
  }
  if (channel == "sms") {
    return nlohmann::json{{"providerAccountSid", "ACxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
                          {"fromNumber", "+15551234567"}};
  }
  return nlohmann::json::object();
}

// For example, "password" gives "passwordSet", the boolean a view shows in place of the value.
std::string flag_name(std::string_view key) { return std::string(key) + "Set"; }

bool is_blank_text(const nlohmann::json& value) {
  return value.is_string() && text::trim(value.get_ref<const std::string&>()).empty();
}

// A value that is not text, such as a number, counts as a secret too, so one that got into the
// stored settings is still masked and carried over.
bool holds_secret_value(const nlohmann::json& value) {
  return !value.is_null() && !is_blank_text(value);
}

bool holds_secret(const nlohmann::json& fields, std::string_view key) {
  if (!fields.is_object()) return false;
  const auto found = fields.find(key);
  return found != fields.end() && holds_secret_value(*found);
}

// An unreadable sealed value counts as set for each secret key of the channel, because which
// fields it holds cannot be known. The view then shows the flag as true, and the server check
// still protects the secret.
bool secret_is_set(const db::NotificationChannelConfig& config, std::string_view key) {
  using State = db::ChannelSecretsState::State;
  if (holds_secret(config.settings, key)) return true;
  if (config.secrets.state == State::Unreadable) return true;
  return config.secrets.state == State::Opened && holds_secret(config.secrets.fields, key);
}

// Texts compare trimmed and in ASCII lower case, other values by their compact JSON text, so a
// port stored as 587 and sent as "587" is the same server.
std::optional<std::string> binding_value(const nlohmann::json& settings,
                                         const SecretBinding& binding) {
  const nlohmann::json* value = nullptr;
  if (settings.is_object()) {
    const auto found = settings.find(binding.key);
    if (found != settings.end()) value = &*found;
  }
  if (value == nullptr || value->is_null()) {
    if (!binding.default_text) return std::nullopt;
    return std::string(*binding.default_text);
  }
  // A JSON false falls through to dump() and becomes "false", so it equals both the text " False "
  // and the default text of an absent secure field.
  if (value->is_string())
    return text::to_lower_ascii(text::trim(value->get_ref<const std::string&>()));
  return text::to_lower_ascii(value->dump());
}

// The action starts as Keep, so a secret the client did not mention is left as stored and not
// cleared.
struct SecretField {
  std::string_view key;
  SecretFieldAction action = SecretFieldAction::Keep;
  nlohmann::json value;  // the text as sent, for Set
};

// Removes the secret keys (and the flags a view shows for them) from `settings`.
Result<std::vector<SecretField>> take_secret_fields(std::string_view channel,
                                                    nlohmann::json& settings) {
  // The result has one entry per secret key of the channel, sent or not; secrets_change relies on
  // this when it compares its count with fields.size().
  std::vector<SecretField> fields;
  for (const std::string_view key : channel_secret_keys(channel)) {
    // A client may send back the settings as it was shown them. Without this erase, the flag would
    // be stored as an ordinary setting.
    settings.erase(flag_name(key));
    SecretField field{.key = key};
    const auto found = settings.find(key);
    if (found != settings.end()) {
      // An absent key means keep, whereas null, "" or "   " means clear. A form that sends its
      // empty password box therefore removes the stored password.
      if (found->is_null() || is_blank_text(*found)) {
        field.action = SecretFieldAction::Clear;
      } else if (found->is_string()) {
        field.action = SecretFieldAction::Set;
        field.value = *found;
      } else {
        return fail(
            ServiceError::invalid_input(fmt::format("settings.{} must be a string or null", key)));
      }
      // The value has been copied into the field by now; the erase ends the use of the iterator
      // and keeps the secret out of what is written as plain settings.
      settings.erase(found);
    }
    fields.push_back(std::move(field));
  }
  return fields;
}

std::string binding_names(std::string_view channel) {
  std::vector<std::string_view> names{"provider"};
  for (const auto& binding : secret_binding_fields(channel)) names.push_back(binding.key);
  return fmt::format("{}", fmt::join(names, ", "));
}

Result<void> check_bindings(std::string_view channel, const std::vector<SecretField>& fields,
                            const db::NotificationChannelConfig& stored, std::string_view provider,
                            const nlohmann::json& settings) {
  // Just a secret that is both kept and set can block a change. Moving host from a.example to
  // b.example without a password is refused when one is stored, while the same change with a new
  // password, or with null, passes.
  for (const auto& field : fields) {
    if (field.action != SecretFieldAction::Keep || !secret_is_set(stored, field.key)) continue;
    // The provider compares without regard to ASCII case here but exactly in changed_fields: going
    // from "SMTP" to "smtp" is listed as a change, yet does not ask for the password again.
    bool same = text::iequals_ascii(text::trim(stored.provider), provider);
    for (const auto& binding : secret_binding_fields(channel)) {
      same = same && binding_value(stored.settings, binding) == binding_value(settings, binding);
    }
    if (!same) {
      return fail(ServiceError::invalid_input(fmt::format(
          "settings.{} must be sent again (or cleared) when any of {} changes: a stored secret is "
          "sent only to the server it was entered for",
          field.key, binding_names(channel))));
    }
  }
  return {};
}

bool is_secret_or_flag(std::string_view channel, std::string_view key) {
  for (const std::string_view secret : channel_secret_keys(channel)) {
    if (key == secret || key == flag_name(secret)) return true;
  }
  return false;
}

// Names are gathered in a set, so each appears once and the list comes out in sorted order.
// Without a stored row, enabled and provider are both listed whatever their values.
std::vector<std::string> changed_fields(std::string_view channel,
                                        const std::optional<db::NotificationChannelConfig>& stored,
                                        const NotificationChannelUpdate& update,
                                        std::string_view provider, const nlohmann::json& settings,
                                        const std::vector<SecretField>& fields) {
  std::set<std::string> changed;
  if (!stored) {
    changed.insert("enabled");
    changed.insert("provider");
  } else {
    if (stored->enabled != update.enabled) changed.insert("enabled");
    if (stored->provider != provider) changed.insert("provider");
  }
  const nlohmann::json empty = nlohmann::json::object();
  const nlohmann::json& before = stored && stored->settings.is_object() ? stored->settings : empty;
  for (const auto& [key, value] : before.items()) {
    // The new settings have already lost their secret keys, so a secret still in clear in the
    // stored ones would look removed here. The loop over the field actions below reports secrets
    // instead.
    if (is_secret_or_flag(channel, key)) continue;
    const auto after = settings.find(key);
    // The sent settings replace the stored ones whole, so a key left out counts as changed. The
    // comparison is of JSON values: port 587 against "587" is listed, although both name the same
    // server in check_bindings.
    if (after == settings.end() || *after != value) changed.insert(key);
  }
  for (const auto& [key, value] : settings.items()) {
    if (!before.contains(key)) changed.insert(key);
  }
  for (const auto& field : fields) {
    // Setting a secret is reported even when the value is the same as before, as the two are not
    // compared. Clearing is reported only if there was something to clear.
    if (field.action == SecretFieldAction::Set ||
        (field.action == SecretFieldAction::Clear && stored && secret_is_set(*stored, field.key))) {
      changed.insert(std::string(field.key));
    }
  }
  return {changed.begin(), changed.end()};
}

// When no field is left, the sealed value is removed rather than replaced by a sealed empty
// object.
db::ChannelSecretsChange sealed_or_cleared(nlohmann::json fields) {
  if (fields.empty()) return db::ChannelSecretsChange::clear();
  return db::ChannelSecretsChange::replace(std::move(fields));
}

// Decides what happens to the sealed value. Secret values still in clear text in the stored
// settings are folded into it; without a key they could only go back into the settings in
// clear, so such a change is refused instead (clearing them still works).
Result<db::ChannelSecretsChange> secrets_change(std::string_view channel,
                                                const std::vector<SecretField>& fields,
                                                const db::NotificationChannelConfig& stored,
                                                const crypto::EncryptionKey* key) {
  using State = db::ChannelSecretsState::State;
  const nlohmann::json clear_entries = secret_setting_entries(channel, stored.settings);
  const bool all_keep = std::ranges::all_of(
      fields, [](const SecretField& field) { return field.action == SecretFieldAction::Keep; });
  // Both conditions are needed: with a secret still in clear, even an update that mentions no
  // secret must go on, since the settings about to be written no longer contain it and it would be
  // lost.
  if (clear_entries.empty() && all_keep) return db::ChannelSecretsChange::keep();

  const auto state = stored.secrets.state;
  if (state == State::Absent || (state == State::Opened && key != nullptr)) {
    nlohmann::json merged = clear_entries;
    // Where a secret exists both in clear and sealed, the opened sealed value wins.
    if (state == State::Opened)
      merged = merge_secret_fields(std::move(merged), stored.secrets.fields);
    // The result is built up from nothing, so a cleared field is dropped simply by not being
    // copied from merged.
    nlohmann::json result = nlohmann::json::object();
    for (const auto& field : fields) {
      if (field.action == SecretFieldAction::Set) {
        result[field.key] = field.value;
      } else if (field.action == SecretFieldAction::Keep && merged.contains(field.key)) {
        result[field.key] = merged[field.key];
      }
    }
    // Without a key this branch is reached only when nothing is sealed, and the caller has already
    // refused new secrets, so a non-empty result is a kept clear-text one. An empty result needs
    // no sealing: the clear text disappears with the rewritten settings.
    if (key == nullptr) {
      if (!result.empty()) return fail(ServiceError(ErrorKind::EncryptionKeyMissing));
      return db::ChannelSecretsChange::keep();
    }
    return sealed_or_cleared(std::move(result));
  }

  // From here on the sealed value cannot be read or cannot be sealed again. It is replaced as a
  // whole, so a kept field that has no clear-text copy is counted as unresolved: writing the other
  // fields alone would lose it.
  std::size_t unresolved = 0;
  nlohmann::json result = nlohmann::json::object();
  for (const auto& field : fields) {
    if (field.action == SecretFieldAction::Set) {
      result[field.key] = field.value;
    } else if (field.action == SecretFieldAction::Keep) {
      if (!clear_entries.contains(field.key)) {
        ++unresolved;
      } else if (key == nullptr) {
        return fail(ServiceError(ErrorKind::EncryptionKeyMissing));
      } else {
        // The clear-text copy can stand in for the kept secret, as it needs no decryption.
        result[field.key] = clear_entries[field.key];
      }
    }
  }
  if (unresolved == fields.size()) return db::ChannelSecretsChange::keep();
  if (unresolved > 0) {
    const auto keys = channel_secret_keys(channel);
    return fail(ServiceError::invalid_input(fmt::format(
        "The stored secrets of the {} channel cannot be decrypted with QUORVEL_ENCRYPTION_KEY; set "
        "or clear all of: {}",
        channel, fmt::join(keys, ", "))));
  }
  // Setting or clearing works without reading the old value. After a key was lost, sending null
  // for the password thus ends in an empty result, which removes the sealed value even when no key
  // is configured.
  return sealed_or_cleared(std::move(result));
}

// The activity names the changed settings without their values, so neither a secret nor a host
// name is copied into it from the settings.
db::NewActivity channel_activity(std::string_view channel, const NotificationChannelUpdate& update,
                                 std::string_view provider, std::vector<std::string> changed) {
  db::NewActivity activity{
      .activity_type = "notification_channel_updated",
      .entity_type = "notification",
      .entity_id = std::string(channel),
      .description = fmt::format("Updated the {} notification channel", channel),
      .metadata = nlohmann::json{{"channel", channel},
                                 {"enabled", update.enabled},
                                 {"provider", provider},
                                 {"changed_fields", std::move(changed)}},
  };
  if (update.actor) {
    activity.actor_id = update.actor->id;
    activity.actor_name = update.actor->username;
  }
  return activity;
}

}  // namespace

// The spans point at constants that live as long as the program. An unknown channel gives an empty
// span, so loops over it do nothing and its settings are treated as having no secrets.
std::span<const std::string_view> channel_secret_keys(std::string_view channel) {
  if (channel == "email") return kEmailSecretKeys;
  if (channel == "sms") return kSmsSecretKeys;
  return {};
}

std::span<const SecretBinding> secret_binding_fields(std::string_view channel) {
  if (channel == "email") return kEmailBindings;
  if (channel == "sms") return kSmsBindings;
  return {};
}

// Null and blank entries are left out, so an empty result means that no secret is stored in clear
// and nothing has to be moved into the sealed value.
nlohmann::json secret_setting_entries(std::string_view channel, const nlohmann::json& settings) {
  nlohmann::json entries = nlohmann::json::object();
  if (!settings.is_object()) return entries;
  for (const std::string_view key : channel_secret_keys(channel)) {
    if (holds_secret(settings, key)) entries[key] = settings.at(key);
  }
  return entries;
}

NotificationChannelConfigResponse channel_view(const db::NotificationChannelConfig& config) {
  nlohmann::json shown = nlohmann::json::object();
  const bool stored_empty =
      config.settings.is_null() || (config.settings.is_object() && config.settings.empty());
  // Placeholders appear only when there are neither settings nor sealed secrets; next to a sealed
  // password they would pass for the server it belongs to. Stored settings of another JSON type,
  // such as an array, are shown as an empty object.
  if (!stored_empty) {
    if (config.settings.is_object()) shown = config.settings;
  } else if (config.secrets.state == db::ChannelSecretsState::State::Absent) {
    shown = default_settings(config.channel);
  }
  for (const std::string_view key : channel_secret_keys(config.channel)) {
    // The flag is computed from the configuration and overwrites any entry of that name in the
    // stored settings.
    shown.erase(key);
    shown[flag_name(key)] = secret_is_set(config, key);
  }
  return NotificationChannelConfigResponse{
      .channel = config.channel,
      .enabled = config.enabled,
      .provider = config.provider,
      .settings = std::move(shown),
      .updated_by = config.updated_by,
      .updated_at = config.updated_at,
  };
}

// The update describes the whole configuration, not a difference: enabled, provider and settings
// replace what is stored, and only secrets are kept when left out.
Result<NotificationChannelConfigResponse> update_notification_channel(
    const db::NotificationRepository& repository, const NotificationChannelUpdate& update) {
  const std::string channel = text::unicode_lower(text::trim(update.channel));
  if (channel != "email" && channel != "sms") {
    return fail(ServiceError::invalid_input("channel must be either 'email' or 'sms'"));
  }
  const std::string provider(text::trim(update.provider));
  // A disabled channel may be saved without a provider, so it can be switched off before it is
  // fully configured.
  if (provider.empty() && update.enabled) {
    return fail(ServiceError::invalid_input("provider is required when channel is enabled"));
  }
  // The column holds 64 characters; a longer name would reach the database and fail there.
  if (text::char_count(provider) > kProviderMaxChars) {
    return fail(ServiceError::invalid_input(
        fmt::format("provider must be at most {} characters", kProviderMaxChars)));
  }
  // A null settings value ends up as an empty object, which removes the stored plain settings; it
  // does not mean "leave them as they are". A copy is made because take_secret_fields removes keys
  // from it.
  nlohmann::json settings = nlohmann::json::object();
  if (update.settings.is_object()) {
    settings = update.settings;
  } else if (!update.settings.is_null()) {
    return fail(ServiceError::invalid_input("settings must be a JSON object"));
  }
  auto fields = take_secret_fields(channel, settings);
  if (!fields) return fail(std::move(fields).error());
  const crypto::EncryptionKey* key = repository.sealing_key();
  const bool sets_secret = std::ranges::any_of(
      *fields, [](const SecretField& field) { return field.action == SecretFieldAction::Set; });
  // Without a key a new secret could not be sealed, so the request is refused before the row is
  // locked.
  if (key == nullptr && sets_secret) return fail(ServiceError(ErrorKind::EncryptionKeyMissing));

  return db::in_transaction(
      *repository.executor(), [&](db::Tx& tx) -> Result<NotificationChannelConfigResponse> {
        // The row is locked before the checks so that the server and secrets they compare are
        // still the stored ones at the write. Otherwise another update could change the host in
        // between and the kept password would go with it.
        auto found = db::lock_channel_in_tx(tx, channel, key);
        if (!found) return fail(std::move(found).error());
        // A channel without a row is treated as one with null settings, which lets the checks run
        // without a special case. The changed_fields call still gets the optional itself, as it
        // must tell a missing row from an empty one.
        const db::NotificationChannelConfig stored =
            found->value_or(db::NotificationChannelConfig{.channel = channel, .settings = nullptr});

        if (auto bound = check_bindings(channel, *fields, stored, provider, settings); !bound) {
          return fail(std::move(bound).error());
        }
        std::vector<std::string> changed =
            changed_fields(channel, *found, update, provider, settings, *fields);
        std::optional<db::NewActivity> activity;
        if (!changed.empty())
          activity = channel_activity(channel, update, provider, std::move(changed));

        // This also moves clear-text secrets into the sealed value, on an update that need not
        // mention them. Such a move alone adds nothing to the changed names.
        auto secrets = secrets_change(channel, *fields, stored, key);
        if (!secrets) return fail(std::move(secrets).error());

        const db::NotificationChannelUpsert upsert{
            .channel = channel,
            .enabled = update.enabled,
            .provider = provider,
            .settings = settings,
            .secrets = std::move(*secrets),
            .updated_by = update.actor ? std::optional<Uuid>(update.actor->id) : std::nullopt,
        };
        auto written = db::upsert_channel_in_tx(tx, upsert, std::move(activity), key);
        if (!written) return fail(std::move(written).error());
        // The view is made from the row as written, so the flags reflect the outcome of the
        // secrets change and not what was sent.
        return channel_view(*written);
      });
}

}  // namespace quorvel::logic
