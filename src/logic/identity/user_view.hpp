// The JSON view of a user account answered by the user endpoints and the login answers.
//
// A view is made in two steps: user_to_response fills the account fields and gives the derived
// fields neutral values; build_user_response(s) completes a list of views from the database
// (roles and teams held through SSO, the administrator source, identities at identity
// providers, the disabled-by-administrator flag and the SCIM link). `teamIds` and `teams` are
// filled only by callers that show them.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

struct UserIdentityResponse {
  std::string provider_slug;
  std::string subject;
  std::optional<std::string> email;
  std::optional<std::string> last_login;  // RFC 3339
  bool operator==(const UserIdentityResponse&) const = default;
};

// Times are RFC 3339 with "+00:00" and only as many fraction digits as the value needs.
struct UserResponse {
  std::string id;
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::optional<std::string> mobile_number;
  bool is_admin = false;
  std::optional<std::string> admin_source;
  std::string created_at;
  std::string updated_at;
  std::optional<std::string> last_login;
  bool is_temporary_password = false;
  std::optional<std::vector<std::string>> team_ids;
  std::optional<std::vector<TeamResponse>> teams;
  std::string auth_source;  // "sso" or "local"
  std::vector<std::string> sso_managed_role_ids;
  std::vector<std::string> sso_managed_team_ids;
  std::vector<UserIdentityResponse> identities;
  bool scim_managed = false;
  std::optional<std::string> scim_provider_slug;
  bool enabled = true;
  bool disabled_by_admin = false;
  std::optional<bool> scim_active;
  bool operator==(const UserResponse&) const = default;
};

// The account fields of the user; the derived fields neutral (null, empty or false).
UserResponse user_to_response(const User& user);

// Completes every view of the list from six queries over all their ids, whatever the number of
// views; an empty list runs none. A view whose id is not a UUID is left as it is. The first
// failing query ends it with that query's error and no view changed. The queries run one after
// the other without a transaction, so a change committed in between may show in some fields.
Result<void> build_user_responses(std::vector<UserResponse>& views,
                                  const std::shared_ptr<db::Pool>& pool);
// The same for one view.
Result<void> build_user_response(UserResponse& view, const std::shared_ptr<db::Pool>& pool);

// The view of one user with its team part (`teamIds`, `teams`, in the order the user service
// gives the teams), completed from the database: what the user endpoints answer for one user.
Result<UserResponse> user_response_with_teams(const UserLogic& users, const User& user,
                                              const std::shared_ptr<db::Pool>& pool);

// JSON members in this order: id, username, firstName, lastName, email, mobileNumber, isAdmin,
// adminSource, createdAt, updatedAt, lastLogin, isTemporaryPassword, teamIds, teams,
// authSource, ssoManagedRoleIds, ssoManagedTeamIds, identities, scimManaged, scimProviderSlug,
// enabled, disabledByAdmin, scimActive. Absent values are null.
nlohmann::ordered_json serialize_user_response(const UserResponse& view);
// The array of the `identities` member: providerSlug, subject, email, lastLogin.
nlohmann::ordered_json serialize_identity_list(const std::vector<UserIdentityResponse>& identities);
// {"id", "name", "description"}; an absent description is null.
nlohmann::ordered_json serialize_team_summary(const TeamResponse& team);
nlohmann::ordered_json serialize_team_list(const std::vector<TeamResponse>& teams);

}  // namespace quorvel::logic
