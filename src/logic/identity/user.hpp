// The user service: reading users, creating them with an Argon2id password hash, password
// login, profile and password changes, manual team memberships, and the user listing.
//
// No operation opens a transaction: each repository call runs on the pool by itself, and the
// activity record of a change is written afterwards on a connection of its own. A failed
// activity write never fails the change (the activity store logs it).
//
// Argon2 work (about 19 MiB and a noticeable moment per hash) runs on the calling thread, which
// is expected to be a worker of the blocking pool.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/identity/user.hpp"
#include "logic/audit/acting_user.hpp"
#include "logic/notification_request.hpp"

namespace quorvel::logic {

// A user account as the service answers it: the stored row without its password hash.
struct User {
  Uuid id;
  std::string username;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::optional<std::string> mobile_number;
  bool is_admin = false;
  bool enabled = true;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> last_login;
  bool is_temporary_password = false;
  std::string auth_source;
  bool operator==(const User&) const = default;
};

User to_user(const db::User& row);

struct CreateUserRequest {
  std::string username;
  std::string password;
  std::string first_name;
  std::string last_name;
  std::string email;
  std::optional<std::string> mobile_number;
  bool is_admin = false;
  bool is_temporary_password = false;
};

// Absent fields keep their stored values.
struct UpdateUserRequest {
  std::optional<std::string> first_name;
  std::optional<std::string> last_name;
  std::optional<std::string> email;
  std::optional<std::string> mobile_number;
  std::optional<bool> is_admin;
  std::optional<bool> enabled;
};

// A team as answered to clients: the id as lower-case hyphenated text; `description` is always
// present for stored teams but may be absent in other answers that use this form.
struct TeamResponse {
  std::string id;
  std::string name;
  std::optional<std::string> description;
  bool operator==(const TeamResponse&) const = default;
};

struct UserList {
  std::vector<User> users;
  std::int64_t total = 0;
};

// Passwords shorter than this many characters (Unicode scalar values) are refused.
inline constexpr std::size_t kMinPasswordLength = 8;

// InvalidInput "Password must be at least 8 characters long" for a shorter password (counted in
// Unicode scalar values), else nothing.
std::optional<ServiceError> check_password_length(std::string_view password);

// The checks of a new account that need no database (user name and password present, the
// password long enough), then the Argon2id hash of its password. Called before any connection
// is taken, so that no connection is held while the hash waits for its turn or runs.
Result<std::string> hash_new_account_password(const CreateUserRequest& request);

// The duplicate checks of a new account, run on `executor` (user name and e-mail not taken,
// exact comparison), and the row to insert with the hash of hash_new_account_password.
Result<db::NewUser> prepare_new_user(db::Executor& executor, const CreateUserRequest& request,
                                     std::string password_hash);

class UserLogic {
 public:
  // `notify` may be empty: then no notifications are sent.
  UserLogic(db::UserRepository users, db::ActivityLogRepository activities,
            NotificationSender notify = {});

  // Ids are accepted in every form Uuid::parse reads; a malformed one is InvalidInput
  // "Invalid user id: " with the parser's reason.
  Result<User> get_user(std::string_view id) const;
  // An unknown name is InvalidInput "User not found".
  Result<User> get_user_by_username(std::string_view username) const;

  Result<User> create_user(const CreateUserRequest& request,
                           const std::optional<ActingUser>& acting = std::nullopt) const;

  // Every way of not matching (unknown name, account without a password, a system client's
  // shadow user, wrong password) answers Unauthorized "Invalid username or password" after the
  // same Argon2 work. A disabled account answers AccountDisabled only to its correct password.
  // Does not touch `last_login`.
  Result<User> authenticate(std::string_view username, std::string_view password) const;

  // The activity names the user as the actor, whoever is passed as `acting`.
  Result<void> change_password(std::string_view id, std::string_view current_password,
                               std::string_view new_password,
                               const std::optional<ActingUser>& acting = std::nullopt) const;
  Result<void> set_temporary_password(std::string_view id, std::string_view temporary_password,
                                      const std::optional<ActingUser>& acting = std::nullopt) const;

  // Makes the user's manual memberships exactly the listed teams (SSO memberships stay), then
  // records and announces each listed team. Every id is checked before anything is written.
  Result<void> add_user_to_team(std::string_view user_id, const std::vector<std::string>& team_ids,
                                const std::optional<ActingUser>& acting = std::nullopt) const;

  // By team name; an id that names no user has no teams.
  Result<std::vector<TeamResponse>> get_user_teams(std::string_view user_id) const;

  // Ordered by user name; see UserRepository::list_users for the page rules and the search.
  Result<UserList> list_users(const std::optional<std::string>& team_id,
                              const std::optional<std::string>& search, std::int32_t page,
                              std::int32_t page_size) const;
  // The same from any position: `limit` users from `offset` on.
  Result<UserList> list_users_from(const std::optional<std::string>& team_id,
                                   const std::optional<std::string>& search, std::int64_t offset,
                                   std::int64_t limit) const;

  // An enabled administrator exists that is not the shadow user of a system client.
  Result<bool> admin_exists() const;

 private:
  void record_user_activity(std::string_view activity_type, const Uuid& user_id,
                            std::string description, nlohmann::json metadata,
                            const std::optional<ActingUser>& acting) const;

  db::UserRepository users_;
  db::ActivityLogRepository activities_;
  NotificationSender notify_;
};

}  // namespace quorvel::logic
