/*
 * Turns request texts into checked ids and rows for the user repository, and repository rows back
 * into answers without a password hash. Errors travel up as Result values, and a method that
 * changes something validates first, writes second and records the activity last. Passwords pass
 * through the length check and Argon2 before any row is written, and the login path spends the
 * same kind of work on names that cannot match. The new-account checks are free functions so that
 * creation inside a caller's transaction can use them as well as UserLogic::create_user.
 */
#include "logic/identity/user.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "core/text.hpp"
#include "crypto/password.hpp"
#include "database/pool.hpp"
#include "logic/audit/activity_logger.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kInvalidCredentials = "Invalid username or password";
// The auth source of system clients' shadow users.
constexpr std::string_view kSystemAuthSource = "system";

// Hashed once per process to give logins that cannot match the same cost as a wrong password.
// The bytes 0xFF never occur in UTF-8 text, so no password a client sends can equal it.
constexpr std::string_view kDecoyPassword = "\xff quorvel decoy password \xff";

// Hands out a reference to the one stored value, so later calls cost nothing. An empty result is
// kept for the life of the process too: a failed hashing is not tried again.
const std::optional<crypto::PhcHash>& decoy_hash() {
  // A function-local static: concurrent first callers wait for the one computation. When the
  // hashing fails the decoy stays empty and such logins skip the verification.
  static const std::optional<crypto::PhcHash> decoy = [] {
    // The hash text is parsed here as well, so verify_against_decoy has a ready PhcHash for
    // verify_password; a text that does not parse also leaves the decoy empty.
    auto phc = crypto::hash_password(kDecoyPassword);
    return phc ? crypto::parse_password_hash(*phc) : std::nullopt;
  }();
  return decoy;
}

// Runs only for the time it takes. The result is dropped because authenticate refuses the login
// whatever comes out.
void verify_against_decoy(std::string_view password) {
  if (const auto& decoy = decoy_hash()) (void)crypto::verify_password(password, *decoy);
}

// Keeps the parser's reason in the message and stops the caller before any query is made with a
// malformed id.
Result<Uuid> parse_user_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input("Invalid user id: " + id.error()));
  return *id;
}

// Differs from parse_user_id only in the message, so a request carrying both kinds of id shows
// which one was malformed.
Result<Uuid> parse_member_team_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input("Invalid team id: " + id.error()));
  return *id;
}

// "First Last", else the user name, else the id; blanks around each part do not count.
std::string display_name(const db::User& user) {
  // The outer trim covers a missing half: "Ada" with a blank last name formats to "Ada " and ends
  // as "Ada", while two blank names leave just the joining space and end empty, which moves on to
  // the user name. The copy into a std::string is made in this same expression because the
  // formatted text is a temporary.
  const std::string full = std::string(
      text::trim(fmt::format("{} {}", text::trim(user.first_name), text::trim(user.last_name))));
  if (!full.empty()) return full;
  const std::string_view username = text::trim(user.username);
  if (!username.empty()) return std::string(username);
  return user.id.to_string();
}

}  // namespace

std::optional<ServiceError> check_password_length(std::string_view password) {
  // Characters are counted, not bytes: seven "é" take 14 bytes in UTF-8 and are still refused,
  // eight pass.
  if (text::char_count(password) >= kMinPasswordLength) return std::nullopt;
  return ServiceError::invalid_input(
      fmt::format("Password must be at least {} characters long", kMinPasswordLength));
}

Result<std::string> hash_new_account_password(const CreateUserRequest& request) {
  // Tested before the length so that an empty password is answered as missing and not as too
  // short.
  if (request.username.empty() || request.password.empty()) {
    return fail(ServiceError::invalid_input("Username and password are required"));
  }
  // Comes before the hashing, so a password that is refused anyway costs no Argon2 run.
  if (auto short_password = check_password_length(request.password)) return fail(*short_password);
  auto password_hash = crypto::hash_password(request.password);
  if (!password_hash) return fail(ServiceError::invalid_input("Failed to hash password"));
  return std::move(*password_hash);
}

// The executor may be the pool, as in UserLogic::create_user, or an open transaction, as in
// create_user_in_tx. Nothing is inserted here; the caller does that with the returned row. The
// user name is looked up first, so a request that repeats both a name and an e-mail is answered
// with "username".
Result<db::NewUser> prepare_new_user(db::Executor& executor, const CreateUserRequest& request,
                                     std::string password_hash) {
  auto username_taken = db::username_exists_in(executor, request.username);
  // Two separate questions: this line asks whether the query ran at all, the next one what it
  // found. Testing only the Result would let a taken name through.
  if (!username_taken) return fail(std::move(username_taken.error()));
  if (*username_taken) return fail(ServiceError::already_exists("username"));

  auto email_taken = db::email_exists_in(executor, request.email);
  if (!email_taken) return fail(std::move(email_taken.error()));
  if (*email_taken) return fail(ServiceError::already_exists("email"));

  return db::NewUser{
      .username = request.username,
      .password_hash = std::move(password_hash),
      .first_name = request.first_name,
      .last_name = request.last_name,
      .email = request.email,
      .mobile_number = request.mobile_number,
      .is_admin = request.is_admin,
      .is_temporary_password = request.is_temporary_password,
  };
}

User to_user(const db::User& row) {
  return User{
      .id = row.id,
      .username = row.username,
      .first_name = row.first_name,
      .last_name = row.last_name,
      .email = row.email,
      .mobile_number = row.mobile_number,
      .is_admin = row.is_admin,
      .enabled = row.enabled,
      .created_at = row.created_at,
      .updated_at = row.updated_at,
      .last_login = row.last_login,
      .is_temporary_password = row.is_temporary_password,
      .auth_source = row.auth_source,
  };
}

UserLogic::UserLogic(db::UserRepository users, db::ActivityLogRepository activities,
                     NotificationSender notify)
    : users_(std::move(users)), activities_(std::move(activities)), notify_(std::move(notify)) {}

// Called after the repository write has succeeded, so no record describes a change that was
// refused. The return type is void because callers have nothing left to undo or report.
void UserLogic::record_user_activity(std::string_view activity_type, const Uuid& user_id,
                                     std::string description, nlohmann::json metadata,
                                     const std::optional<ActingUser>& acting) const {
  // The change stands without its record; the activity store has logged the failure.
  (void)log_user_activity(activities_, activity_type, user_id.to_string(), acting_user_id(acting),
                          acting_username(acting), std::move(description), std::move(metadata));
}

Result<User> UserLogic::get_user(std::string_view id) const {
  auto user_id = parse_user_id(id);
  if (!user_id) return fail(std::move(user_id.error()));
  auto row = users_.get_by_id(*user_id);
  if (!row) return fail(std::move(row.error()));
  return to_user(*row);
}

Result<User> UserLogic::get_user_by_username(std::string_view username) const {
  auto row = users_.get_by_username(username);
  if (!row) return fail(std::move(row.error()));
  return to_user(*row);
}

Result<User> UserLogic::create_user(const CreateUserRequest& request,
                                    const std::optional<ActingUser>& acting) const {
  // Hashing comes before the duplicate checks, so a request for a taken name has already paid for
  // Argon2 when it is refused.
  auto password_hash = hash_new_account_password(request);
  if (!password_hash) return fail(std::move(password_hash.error()));
  auto new_user = prepare_new_user(*users_.pool(), request, std::move(*password_hash));
  if (!new_user) return fail(std::move(new_user.error()));
  auto row = users_.insert_user(*new_user);
  if (!row) return fail(std::move(row.error()));

  // Built from the inserted row and not from the request: the id exists only there, and the record
  // then shows what was stored.
  record_user_activity(
      "user_created", row->id, fmt::format("Created user '{}'", row->username),
      {{"user_id", row->id.to_string()}, {"username", row->username}, {"is_admin", row->is_admin}},
      acting);
  return to_user(*row);
}

Result<User> UserLogic::authenticate(std::string_view username, std::string_view password) const {
  // Unknown names and accounts without a password pay for one verification like a wrong
  // password does, so the answer's timing does not tell which names exist.
  auto row = users_.get_by_username(username);
  if (!row) {
    // The repository reports an unknown name as InvalidInput, which is treated here like NotFound.
    // Other kinds, such as a failing database, go up unchanged and without decoy work, so that an
    // outage is not answered as a wrong password.
    const ErrorKind kind = row.error().kind();
    if (kind == ErrorKind::NotFound || kind == ErrorKind::InvalidInput) {
      verify_against_decoy(password);
      return fail(ServiceError::unauthorized(std::string(kInvalidCredentials)));
    }
    return fail(std::move(row.error()));
  }
  // A system client's shadow user never signs in with a password, whatever its row holds.
  if (!row->password_hash || row->auth_source == kSystemAuthSource) {
    verify_against_decoy(password);
    return fail(ServiceError::unauthorized(std::string(kInvalidCredentials)));
  }

  const auto stored = crypto::parse_password_hash(*row->password_hash);
  if (!stored) return fail(ServiceError::invalid_input("Stored password hash is invalid"));
  if (!crypto::verify_password(password, *stored)) {
    return fail(ServiceError::unauthorized(std::string(kInvalidCredentials)));
  }
  // Only a caller who knows the password learns that the account is disabled.
  if (!row->enabled) return fail(ServiceError(ErrorKind::AccountDisabled));
  // A temporary password signs in like any other; the caller learns about it from
  // is_temporary_password in the answer.
  return to_user(*row);
}

// Proves the current password against the stored hash, then replaces that hash. A successful
// change costs three Argon2 runs: two verifications and the new hash.
Result<void> UserLogic::change_password(std::string_view id, std::string_view current_password,
                                        std::string_view new_password,
                                        const std::optional<ActingUser>& /*acting*/) const {
  auto user_id = parse_user_id(id);
  if (!user_id) return fail(std::move(user_id.error()));
  auto row = users_.get_by_id(*user_id);
  if (!row) return fail(std::move(row.error()));

  // Checked before the current password, so a new one that is too short is refused without an
  // Argon2 run.
  if (auto short_password = check_password_length(new_password)) return fail(*short_password);
  // Shared by two branches, so an account that has no password gives the same message as a wrong
  // current password.
  const auto incorrect = [] {
    return ServiceError::invalid_input("Current password is incorrect");
  };
  if (!row->password_hash) return fail(incorrect());
  const auto stored = crypto::parse_password_hash(*row->password_hash);
  if (!stored) return fail(ServiceError::invalid_input("Stored password hash is invalid"));
  if (!crypto::verify_password(current_password, *stored)) return fail(incorrect());
  // The new password is verified against the old hash because hash texts cannot be compared: each
  // is salted, so the same password hashed again gives a different text.
  if (crypto::verify_password(new_password, *stored)) {
    return fail(
        ServiceError::invalid_input("New password must be different from current password"));
  }

  auto password_hash = crypto::hash_password(new_password);
  if (!password_hash) return fail(ServiceError::invalid_input("Failed to hash new password"));
  // The false marks the password as not temporary, which ends the state that
  // set_temporary_password sets with true.
  if (auto stored_new = users_.set_password(row->id, *password_hash, false); !stored_new) {
    return fail(std::move(stored_new.error()));
  }

  record_user_activity("user_password_changed", row->id,
                       fmt::format("User '{}' changed their password", row->username),
                       {{"user_id", row->id.to_string()}, {"username", row->username}},
                       ActingUser{.id = row->id, .username = row->username});
  return {};
}

// Replaces the password without asking for the current one. The acting user goes only into the
// activity record and is not consulted for permission.
Result<void> UserLogic::set_temporary_password(std::string_view id,
                                               std::string_view temporary_password,
                                               const std::optional<ActingUser>& acting) const {
  auto user_id = parse_user_id(id);
  if (!user_id) return fail(std::move(user_id.error()));
  auto row = users_.get_by_id(*user_id);
  if (!row) return fail(std::move(row.error()));

  // Accounts that sign in through SSO are refused before the length check and the hashing, so the
  // answer is the same whatever password was sent.
  if (row->auth_source == "sso") return fail(ServiceError(ErrorKind::SsoUserNoLocalPassword));
  if (auto short_password = check_password_length(temporary_password)) return fail(*short_password);

  auto password_hash = crypto::hash_password(temporary_password);
  if (!password_hash) {
    return fail(ServiceError::invalid_input("Failed to hash temporary password"));
  }
  if (auto stored = users_.set_password(row->id, *password_hash, true); !stored) {
    return fail(std::move(stored.error()));
  }

  // Shares its activity type with change_password; the "temporary" entry in the metadata tells the
  // two apart.
  record_user_activity(
      "user_password_changed", row->id,
      fmt::format("Temporary password set for user '{}'", row->username),
      {{"user_id", row->id.to_string()}, {"username", row->username}, {"temporary", true}}, acting);
  return {};
}

// Replaces the set, despite the name. With manual teams A and B stored, a call listing B and C
// leaves B and C: A is dropped without a record, and B is recorded and announced again although
// the user was already in it.
Result<void> UserLogic::add_user_to_team(std::string_view user_id_text,
                                         const std::vector<std::string>& team_id_texts,
                                         const std::optional<ActingUser>& acting) const {
  auto user_id = parse_user_id(user_id_text);
  if (!user_id) return fail(std::move(user_id.error()));
  // All ids are parsed before the write, so one malformed id in the list leaves the memberships
  // untouched.
  std::vector<Uuid> team_ids;
  team_ids.reserve(team_id_texts.size());
  for (const auto& text : team_id_texts) {
    auto team_id = parse_member_team_id(text);
    if (!team_id) return fail(std::move(team_id.error()));
    team_ids.push_back(*team_id);
  }

  if (auto replaced = users_.replace_manual_teams(*user_id, team_ids); !replaced) {
    return fail(std::move(replaced.error()));
  }
  // An empty list has cleared the manual memberships by now; there is no team to record or
  // announce.
  if (team_ids.empty()) return {};

  // The memberships are already stored, so from here on a failed lookup must not fail the call. It
  // only makes the texts poorer: the id stands in for the user's or team's name.
  const auto user = users_.get_by_id(*user_id);
  const std::string user_name = user ? display_name(*user) : user_id->to_string();

  // Read after the replacement so that the newly listed teams are included. The map lets the loop
  // below keep the caller's order while finding names by id.
  std::map<Uuid, std::string> team_names;
  if (auto teams = users_.teams_of_user(*user_id)) {
    for (const auto& team : *teams) team_names.emplace(team.id, team.name);
  }

  // Three states: no acting user leaves it absent, a blank name makes it an empty string,
  // otherwise it holds the trimmed name. The message says "by" only in the last case, while the
  // metadata has null for the first and "" for the second.
  std::optional<std::string> added_by;
  if (acting) added_by = std::string(text::trim(acting->username));

  for (const auto& team_id : team_ids) {
    const auto known = team_names.find(team_id);
    const std::string team_name = known != team_names.end() ? known->second : team_id.to_string();
    const std::string message =
        added_by && !added_by->empty()
            ? fmt::format("User {} was added to team '{}' by {}.", user_name, team_name, *added_by)
            : fmt::format("User {} was added to team '{}'.", user_name, team_name);

    (void)log_team_activity(
        activities_, "user_added_to_team", team_id.to_string(), acting_user_id(acting),
        acting_username(acting), fmt::format("User '{}' added to team", user_id_text),
        nlohmann::json{{"user_id", std::string(user_id_text)}, {"team_id", team_id.to_string()}});

    if (notify_) {
      // The user id goes out in its standard spelling here, whereas the activity above keeps the
      // text as the caller sent it; the two can differ in form for the same user.
      notify_(NotificationRequest{
          .notification_type = "user_added_to_team",
          .subject = "User added to team: " + team_name,
          .message = message,
          .metadata = nlohmann::json{{"team_id", team_id.to_string()},
                                     {"team_name", team_name},
                                     {"user_id", user_id->to_string()},
                                     {"user_display_name", user_name},
                                     {"added_by", added_by ? nlohmann::json(*added_by)
                                                           : nlohmann::json(nullptr)}},
          .team_id = team_id,
          .actor_id = acting_user_id(acting),
      });
    }
  }
  return {};
}

Result<std::vector<TeamResponse>> UserLogic::get_user_teams(std::string_view user_id_text) const {
  auto user_id = parse_user_id(user_id_text);
  if (!user_id) return fail(std::move(user_id.error()));
  auto teams = users_.teams_of_user(*user_id);
  if (!teams) return fail(std::move(teams.error()));
  std::vector<TeamResponse> answers;
  answers.reserve(teams->size());
  for (const auto& team : *teams) {
    answers.push_back(
        {.id = team.id.to_string(), .name = team.name, .description = team.description});
  }
  return answers;
}

namespace {

// The total is copied from the page and not taken from the number of rows, so the two need not
// agree.
UserList to_user_list(const db::UserPage& page) {
  UserList list{.total = page.total};
  list.users.reserve(page.users.size());
  for (const auto& row : page.users) list.users.push_back(to_user(row));
  return list;
}

// Has three outcomes: an error for malformed text, a success holding nothing when no team was
// given, and a success holding the id. Callers must test the Result first; the inner optional
// being empty is not a failure.
Result<std::optional<Uuid>> optional_team_id(const std::optional<std::string>& text) {
  if (!text) return std::optional<Uuid>();
  auto parsed = parse_member_team_id(*text);
  if (!parsed) return fail(std::move(parsed.error()));
  return std::optional<Uuid>(*parsed);
}

}  // namespace

Result<UserList> UserLogic::list_users(const std::optional<std::string>& team_id_text,
                                       const std::optional<std::string>& search, std::int32_t page,
                                       std::int32_t page_size) const {
  auto team_id = optional_team_id(team_id_text);
  if (!team_id) return fail(std::move(team_id.error()));
  // The dereference removes only the Result; the repository still receives an optional team.
  auto page_rows = users_.list_users(*team_id, search, page, page_size);
  if (!page_rows) return fail(std::move(page_rows.error()));
  return to_user_list(*page_rows);
}

Result<UserList> UserLogic::list_users_from(const std::optional<std::string>& team_id_text,
                                            const std::optional<std::string>& search,
                                            std::int64_t offset, std::int64_t limit) const {
  auto team_id = optional_team_id(team_id_text);
  if (!team_id) return fail(std::move(team_id.error()));
  auto rows = users_.list_users_range(*team_id, search, offset, limit);
  if (!rows) return fail(std::move(rows.error()));
  return to_user_list(*rows);
}

Result<bool> UserLogic::admin_exists() const { return users_.enabled_admin_exists(); }

}  // namespace quorvel::logic
