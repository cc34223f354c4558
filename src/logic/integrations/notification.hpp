// The notification service: the settings screen's reads and changes, and the delivery of one
// notification to its recipients, by e-mail over SMTP and as SMS records.
//
// Services never wait for a delivery. They hold a NotificationSender built by
// notification_sender(), which hands each notification with a copy of the service to its own
// dispatch threads and returns; a failed delivery ends in one error log line there.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/error.hpp"
#include "database/integrations/notification.hpp"
#include "logic/integrations/notification_catalogue.hpp"
#include "logic/integrations/notification_email.hpp"
#include "logic/integrations/notification_preferences.hpp"
#include "logic/integrations/notification_settings.hpp"
#include "logic/notification_request.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kTeamIdRequiredForNotification =
    "team_id is required for this notification type";

// What the settings screen shows: both channels (as stored, secrets replaced by their flags) and
// every catalogue type with the switches that apply to it.
struct NotificationSettingsResponse {
  std::vector<NotificationChannelConfigResponse> channels;
  std::vector<NotificationPreferenceResponse> preferences;
};

class NotificationLogic {
 public:
  // `stop`, when given, aborts an SMTP exchange in progress once it is set (the server is
  // stopping); the e-mail is then recorded as failed.
  explicit NotificationLogic(db::NotificationRepository repository, SmtpTimeouts timeouts = {},
                             std::shared_ptr<const std::atomic<bool>> stop = nullptr);

  Result<NotificationSettingsResponse> list_types() const;
  Result<NotificationChannelConfigResponse> update_channel(
      const NotificationChannelUpdate& update) const;
  Result<NotificationPreferenceResponse> update_preference(
      const NotificationPreferenceUpdate& update) const;

  // Delivers one notification: the type's switches, its recipients, the channels, then for each
  // recipient in turn the e-mail and the SMS record. Delivery outcomes are written as records,
  // not returned; the errors are an unknown type, a team audience without a team, and a failed
  // read or write of the store, which stops the delivery there (records written stay).
  //
  // BLOCKS for each SMTP exchange: run it on the dispatch threads, never on an I/O thread.
  Result<void> send(const NotificationRequest& request) const;

  // An independent copy over the same store, for a detached delivery to own.
  std::unique_ptr<NotificationLogic> rebind() const;

 private:
  db::NotificationRepository repository_;
  SmtpTimeouts timeouts_;
  std::shared_ptr<const std::atomic<bool>> stop_;
};

// The threads deliveries run on, apart from the blocking pool: a stalled SMTP server holds at
// most these, never the threads that answer requests.
class NotificationDispatch {
 public:
  static constexpr std::size_t kDefaultThreads = 4;

  explicit NotificationDispatch(std::size_t threads = kDefaultThreads);
  // Stops (see stop()) and waits for the deliveries in progress.
  ~NotificationDispatch();
  NotificationDispatch(const NotificationDispatch&) = delete;
  NotificationDispatch& operator=(const NotificationDispatch&) = delete;

  // Set once stop() was called; given to the services whose exchanges it aborts.
  std::shared_ptr<const std::atomic<bool>> stop_flag() const { return stop_; }

  // Queued deliveries are dropped and the SMTP exchanges in progress are aborted (their e-mails
  // are recorded as failed); later notifications are dropped.
  void stop();

  BlockingPool& threads() { return threads_; }

 private:
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  BlockingPool threads_;
};

// Runs `logic->send(request)` on a dispatch thread and returns at once; a failure is logged as
// "notification dispatch failed: " and its message. `logic` is owned by that task.
void notify_async(NotificationDispatch& dispatch, std::unique_ptr<NotificationLogic> logic,
                  NotificationRequest request);

// The sender services hold: each notification goes to notify_async with a copy of `logic`.
NotificationSender notification_sender(std::shared_ptr<NotificationDispatch> dispatch,
                                       std::shared_ptr<const NotificationLogic> logic);

}  // namespace quorvel::logic
