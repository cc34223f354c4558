/*
 * Decides who receives a notification and over which channels, then works through the recipients
 * one at a time and writes a delivery record for each active channel. The send path narrows the
 * work in steps (type, switches, recipients, channels) and ends early with success when one of the
 * later steps leaves nothing to do. That blocking work is moved to the dispatch threads, where
 * each task owns its logic object and its request. The dispatch's stop flag turns new
 * notifications away, and a logic object built with the same flag passes it on to its SMTP
 * exchanges.
 */
#include "logic/integrations/notification.hpp"

#include <exception>
#include <map>
#include <string>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"

namespace quorvel::logic {
namespace {

using Json = nlohmann::json;

constexpr std::string_view kLogTarget = "cindral_backend::logic::notification";

// Nothing but the SMS record is ever made of this channel: no SMS provider is called.
constexpr std::string_view kSmsNotSupported = "sms_not_supported";

// A missing row, a disabled row and a blank provider all count as inactive, so a true result also
// tells the caller that the pointer is not null.
bool channel_is_active(const db::NotificationChannelConfig* config) {
  return config != nullptr && config->enabled && !text::trim(config->provider).empty();
}

// An object (or nothing) becomes the recipient's copy with the actor and the user name set over
// any keys of those names; any other value is stored as it came.
Json delivery_metadata(const NotificationRequest& request, const db::NotificationRecipient& to) {
  // An array such as [1, 2] is kept whole, because the two keys below can only be set on an
  // object.
  if (request.metadata && !request.metadata->is_object()) return *request.metadata;
  Json metadata = request.metadata ? *request.metadata : Json::object();
  metadata["actor_id"] = request.actor_id ? Json(request.actor_id->to_string()) : Json(nullptr);
  metadata["recipient_username"] = to.username;
  return metadata;
}

// Fills in what both channels share. The status is left empty and the address, reason and sending
// time unset, so the caller has to set the status before it stores the record.
db::NewNotificationDelivery delivery_record(const NotificationRequest& request,
                                            const db::NotificationRecipient& to,
                                            std::string_view channel) {
  return db::NewNotificationDelivery{
      .notification_type = request.notification_type,
      .channel = std::string(channel),
      .team_id = request.team_id,
      .recipient_user_id = to.id,
      .recipient_email = std::nullopt,
      .recipient_mobile = std::nullopt,
      .subject = request.subject,
      .message = request.message,
      .status = {},
      .failure_reason = std::nullopt,
      .metadata = delivery_metadata(request, to),
      .sent_at = std::nullopt,
  };
}

// The e-mail channel as sending reads it: the stored settings with the opened secrets merged
// in, or none when they are sealed with a key this server does not hold.
EmailChannel email_channel(const db::NotificationChannelConfig& config) {
  using State = db::ChannelSecretsState::State;
  EmailChannel channel{.provider = config.provider, .settings = std::nullopt};
  switch (config.secrets.state) {
    case State::Absent:
      channel.settings = config.settings;
      break;
    case State::Opened:
      channel.settings = merge_secret_fields(config.settings, config.secrets.fields);
      break;
    // The settings stay unset here, which send_email() reports as smtp_password_unavailable
    // instead of trying to send without the secrets.
    case State::Unreadable:
      break;
  }
  return channel;
}

// Turns an exception into a failed outcome, so the recipient still gets a record and the loop in
// send() goes on. If it escaped, the recipients after this one would get neither an e-mail nor a
// record.
EmailOutcome deliver_email(const EmailChannel& channel, const EmailContent& content,
                           const SmtpTimeouts& timeouts, const std::atomic<bool>* stop) {
  try {
    return send_email(channel, content, timeouts, stop);
  } catch (const std::exception& e) {
    return email_join_failed(e.what());
  } catch (...) {
    return email_join_failed("unknown error");
  }
}

// Recipients named in the request win over the type's audience and need no team. An empty list
// counts as naming nobody and falls through to the audience.
Result<std::vector<db::NotificationRecipient>> find_recipients(
    const db::NotificationRepository& repository, const NotificationRequest& request,
    const NotificationTypeEntry& entry) {
  if (request.recipient_user_ids && !request.recipient_user_ids->empty()) {
    return repository.list_recipients_by_id(*request.recipient_user_ids);
  }
  // Tested before the team id, because administrators are looked up without one; the other way
  // round, a type with no audience roles would be refused when it has no team.
  if (entry.audience_roles.empty()) return repository.list_admin_recipients();
  if (!request.team_id) {
    return std::unexpected(
        ServiceError::invalid_input(std::string(kTeamIdRequiredForNotification)));
  }
  std::vector<Uuid> role_ids;
  for (const AudienceRole& role : entry.audience_roles) role_ids.push_back(role.id);
  return repository.list_team_recipients(*request.team_id, role_ids);
}

}  // namespace

NotificationLogic::NotificationLogic(db::NotificationRepository repository, SmtpTimeouts timeouts,
                                     std::shared_ptr<const std::atomic<bool>> stop)
    : repository_(std::move(repository)), timeouts_(timeouts), stop_(std::move(stop)) {}

Result<NotificationSettingsResponse> NotificationLogic::list_types() const {
  auto channels = repository_.list_channels();
  if (!channels) return std::unexpected(channels.error());
  auto stored = repository_.list_preferences();
  if (!stored) return std::unexpected(stored.error());
  NotificationSettingsResponse settings;
  for (const auto& channel : *channels) settings.channels.push_back(channel_view(channel));
  // Built from the catalogue and not from the rows, so a type without a stored preference is still
  // answered, with its defaults.
  settings.preferences = catalogue_preference_responses(*stored);
  return settings;
}

Result<NotificationChannelConfigResponse> NotificationLogic::update_channel(
    const NotificationChannelUpdate& update) const {
  return update_notification_channel(repository_, update);
}

Result<NotificationPreferenceResponse> NotificationLogic::update_preference(
    const NotificationPreferenceUpdate& update) const {
  return update_notification_preference(repository_, update);
}

Result<void> NotificationLogic::send(const NotificationRequest& request) const {
  const NotificationTypeEntry* entry = find_notification_type(request.notification_type);
  if (entry == nullptr) {
    return std::unexpected(ServiceError::invalid_input(std::string(kUnsupportedNotificationType)));
  }
  auto switches = read_notification_switches(repository_, *entry);
  if (!switches) return std::unexpected(switches.error());
  // A type that is switched off is a success, not an error, and leaves no delivery record.
  if (!switches->enabled) return {};

  auto recipients = find_recipients(repository_, request, *entry);
  if (!recipients) return std::unexpected(recipients.error());
  if (recipients->empty()) return {};

  auto configs = repository_.list_channels();
  if (!configs) return std::unexpected(configs.error());
  std::map<std::string, const db::NotificationChannelConfig*, std::less<>> by_name;
  // The map points into *configs, which must outlive it. Names are folded to lower case, so
  // "Email" and "email" share one key and the later row replaces the earlier.
  for (const auto& config : *configs) by_name[text::to_lower_ascii(config.channel)] = &config;
  const auto find = [&](std::string_view name) -> const db::NotificationChannelConfig* {
    const auto found = by_name.find(name);
    return found == by_name.end() ? nullptr : found->second;
  };
  const db::NotificationChannelConfig* email = find("email");
  const bool email_active = switches->email_enabled && channel_is_active(email);
  const bool sms_active = switches->sms_enabled && channel_is_active(find("sms"));
  // With no active channel nothing is recorded, not even a skipped delivery.
  if (!email_active && !sms_active) return {};

  std::optional<EmailChannel> channel;
  // Built once because it is the same for every recipient. The loop dereferences it only under the
  // same email_active test that filled it.
  if (email_active) channel = email_channel(*email);
  for (const db::NotificationRecipient& to : *recipients) {
    if (email_active) {
      const EmailOutcome outcome = deliver_email(
          *channel,
          EmailContent{
              .recipient_email = to.email, .subject = request.subject, .message = request.message},
          timeouts_, stop_.get());
      auto record = delivery_record(request, to, "email");
      record.recipient_email = to.email;
      record.status = std::string(email_status_name(outcome.status));
      // A skipped e-mail takes the other branch too: a blank address is stored with the reason
      // recipient_missing_email and no sending time.
      if (outcome.status == EmailStatus::Sent) {
        record.sent_at = now();
      } else {
        record.failure_reason = outcome.reason;
      }
      if (auto recorded = repository_.record_delivery(record); !recorded) {
        return std::unexpected(recorded.error());
      }
    }
    if (sms_active) {
      auto record = delivery_record(request, to, "sms");
      record.recipient_mobile = to.mobile_number;
      record.status = "skipped";
      // No number and a blank one such as "  " both give the first reason; any other number gives
      // sms_not_supported. The status is skipped either way.
      record.failure_reason = text::trim(to.mobile_number.value_or("")).empty()
                                  ? "recipient_missing_mobile_number"
                                  : std::string(kSmsNotSupported);
      if (auto recorded = repository_.record_delivery(record); !recorded) {
        return std::unexpected(recorded.error());
      }
    }
  }
  return {};
}

// The copy keeps the same stop flag, so setting it once reaches detached deliveries as well.
std::unique_ptr<NotificationLogic> NotificationLogic::rebind() const {
  return std::make_unique<NotificationLogic>(repository_.rebind(), timeouts_, stop_);
}

NotificationDispatch::NotificationDispatch(std::size_t threads) : threads_(threads) {}

NotificationDispatch::~NotificationDispatch() { stop(); }

void NotificationDispatch::stop() {
  // The flag is set before the pool is stopped, so that exchanges in progress can see it and end
  // early while the pool winds down.
  stop_->store(true);
  threads_.stop();
}

void notify_async(NotificationDispatch& dispatch, std::unique_ptr<NotificationLogic> logic,
                  NotificationRequest request) {
  if (dispatch.stop_flag()->load()) return;
  // A lambda that captures a unique_ptr cannot be copied; a shared_ptr keeps the task copyable and
  // still frees the logic with the last copy.
  std::shared_ptr<const NotificationLogic> owned = std::move(logic);
  dispatch.threads().post([owned = std::move(owned), request = std::move(request)] {
    if (auto sent = owned->send(request); !sent) {
      log::get(kLogTarget)->error("notification dispatch failed: {}", sent.error().message());
    }
  });
}

NotificationSender notification_sender(std::shared_ptr<NotificationDispatch> dispatch,
                                       std::shared_ptr<const NotificationLogic> logic) {
  // The sender shares ownership of the dispatch and of the logic, so both live as long as any copy
  // of it. Each call rebinds, giving every delivery its own logic object.
  return [dispatch = std::move(dispatch), logic = std::move(logic)](NotificationRequest request) {
    notify_async(*dispatch, logic->rebind(), std::move(request));
  };
}

}  // namespace quorvel::logic
