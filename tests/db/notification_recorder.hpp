// A NotificationSender that keeps what services hand to delivery, for tests to read.
#pragma once

#include <mutex>
#include <utility>
#include <vector>

#include "logic/notification_request.hpp"

namespace quorvel::testing {

// Notifications handed to delivery, in the order they were handed over.
class NotificationRecorder {
 public:
  logic::NotificationSender sender() {
    return [this](logic::NotificationRequest notification) {
      const std::lock_guard lock(mutex_);
      sent_.push_back(std::move(notification));
    };
  }

  std::vector<logic::NotificationRequest> sent() const {
    const std::lock_guard lock(mutex_);
    return sent_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<logic::NotificationRequest> sent_;
};

}  // namespace quorvel::testing
