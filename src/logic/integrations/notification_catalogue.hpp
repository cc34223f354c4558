// The notification types the server knows: a fixed list in the code, never stored and never
// extended at run time. Preferences, delivery records, the sending path and the settings screen
// all key their data by these type keys, and every answer that lists the types keeps this order.
#pragma once

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/integrations/notification.hpp"
#include "logic/access/system_roles.hpp"

namespace quorvel::logic {

// A predefined role whose members, within the notification's team, receive a type. The name is
// what the settings screen shows; the recipients are found by the id, which never changes.
struct AudienceRole {
  std::string_view name;
  Uuid id;
};

inline constexpr AudienceRole kTeamAdminAudience{"Team Admin", kTeamAdminRoleId};
inline constexpr AudienceRole kApproverAudience{"Approver", kApproverRoleId};
inline constexpr AudienceRole kRequesterAudience{"Requester", kRequesterRoleId};

inline constexpr std::array<AudienceRole, 1> kTeamAdminOnly{kTeamAdminAudience};
inline constexpr std::array<AudienceRole, 2> kTeamAdminAndApprover{kTeamAdminAudience,
                                                                   kApproverAudience};
inline constexpr std::array<AudienceRole, 2> kTeamAdminAndRequester{kTeamAdminAudience,
                                                                    kRequesterAudience};
inline constexpr std::array<AudienceRole, 3> kTeamAdminApproverRequester{
    kTeamAdminAudience, kApproverAudience, kRequesterAudience};

struct NotificationTypeEntry {
  std::string_view key;          // snake_case, compared exactly
  std::string_view title;        // answered as `label`
  std::string_view description;  // when the type fires
  std::string_view audience;     // display text, answered as `recipientScope`
  // Who receives the type in the team when the sender names nobody. Empty for `team_created`,
  // whose audience ("System Admin") is every administrator account, with no team needed.
  std::span<const AudienceRole> audience_roles;
  // The switches of a type that has no stored preference.
  bool default_enabled = true;
  bool default_email_enabled = true;
  bool default_sms_enabled = false;
};

inline constexpr std::array<NotificationTypeEntry, 9> kNotificationCatalogue{{
    {"feature_created", "Feature Created", "When a feature is created", "Team Admin",
     kTeamAdminOnly},
    {"stage_change_requested", "Deployment/Rollback Requested",
     "When deployment or rollback is requested", "Team Admin, Approver", kTeamAdminAndApprover},
    {"stage_change_approved", "Deployment/Rollback Approved",
     "When deployment or rollback request is approved", "Team Admin, Requester",
     kTeamAdminAndRequester},
    {"feature_deployed", "Feature Deployed", "When a feature is deployed",
     "Team Admin, Approver, Requester", kTeamAdminApproverRequester},
    {"feature_rolled_back", "Feature Rolled Back", "When a feature is rolled back",
     "Team Admin, Approver, Requester", kTeamAdminApproverRequester},
    {"team_created", "Team Added", "When a new team is created", "System Admin", {}},
    {"user_added_to_team", "User Added To Team", "When a user is added to a team", "Team Admin",
     kTeamAdminOnly},
    {"kill_switch_activated", "Kill Switch Activated", "When a feature kill switch is activated",
     "Team Admin", kTeamAdminOnly},
    {"kill_switch_deactivated", "Kill Switch Deactivated",
     "When a feature kill switch is deactivated or expires", "Team Admin", kTeamAdminOnly},
}};

// The entry whose key equals `key` byte for byte: no trimming, no case folding. Callers that
// take keys from outside trim them first.
const NotificationTypeEntry* find_notification_type(std::string_view key);

// The roles of the type's team audience, in the catalogue's order; empty for `team_created` and
// for a key the catalogue does not know.
std::span<const AudienceRole> default_audience_roles(std::string_view key);

// The three switches of a type as they apply.
struct NotificationSwitches {
  bool enabled = true;
  bool email_enabled = true;
  bool sms_enabled = false;
  bool operator==(const NotificationSwitches&) const = default;
};

// The stored row's switches, or the entry's defaults when the type has no row.
NotificationSwitches effective_switches(const NotificationTypeEntry& entry,
                                        const std::optional<db::NotificationPreference>& stored);

// One catalogue type with the switches that apply to it, for the settings screen.
struct NotificationPreferenceResponse {
  std::string notification_type;
  std::string label;
  std::string description;
  std::string recipient_scope;
  bool enabled = true;
  bool email_enabled = true;
  bool sms_enabled = false;
  std::optional<Timestamp> updated_at;  // the stored row's; none without a row
  bool operator==(const NotificationPreferenceResponse&) const = default;
};

NotificationPreferenceResponse build_preference_response(
    const NotificationTypeEntry& entry, const std::optional<db::NotificationPreference>& stored);

// Every catalogue type in catalogue order, each with its stored row when `stored` holds one.
// Rows of keys the catalogue does not know are left out.
std::vector<NotificationPreferenceResponse> catalogue_preference_responses(
    const std::vector<db::NotificationPreference>& stored);

}  // namespace quorvel::logic
