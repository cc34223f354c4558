// What a service hands over to have people told about a change it made: one notification of a
// catalogue type, addressed to named users or to the type's audience, delivered later by the
// notification service on threads of its own.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"

namespace quorvel::logic {

struct NotificationRequest {
  std::string notification_type;  // a catalogue key, matched exactly
  std::string subject;
  std::string message;  // plain text
  // Copied into every delivery record. An object (or absent) also gets the actor and the
  // recipient's user name added there; any other value is kept as it is.
  std::optional<nlohmann::json> metadata;
  // The team the change concerns; the types that reach a team's roles need it.
  std::optional<Uuid> team_id;
  std::optional<Uuid> actor_id;
  // Who is to receive it; absent or empty: whoever the type reaches.
  std::optional<std::vector<Uuid>> recipient_user_ids;
};

// Hands a notification to delivery. Called after the change, it returns at once: the delivery
// runs later and elsewhere, and its outcome never reaches the caller. Services hold an empty
// sender when no notification service is wired; they then announce nothing.
using NotificationSender = std::function<void(NotificationRequest)>;

}  // namespace quorvel::logic
