// Creating an account inside the caller's transaction: the routine shared by the
// first-administrator route and the user-creation route, and the field checks both run first.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "database/audit/activity_log.hpp"
#include "database/executor.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic {

// Trimmed: exactly one "@", something before it, and a domain after it that contains "." but
// neither starts nor ends with one.
bool validate_email(std::string_view email);

// Trimmed: empty, or digits, spaces, "(", ")", "-" and a leading "+", with 7 to 15 digits.
bool validate_mobile_number(std::string_view mobile_number);

// The widths of the account's text columns (users), in characters.
inline constexpr std::size_t kMaxUsernameChars = 100;
inline constexpr std::size_t kMaxPersonNameChars = 100;  // first and last name each
inline constexpr std::size_t kMaxEmailChars = 255;
inline constexpr std::size_t kMaxMobileNumberChars = 32;

// InvalidInput "<key> must be <n> characters or fewer" for the first text that its column
// cannot hold, named by its key in the request; the texts arrive trimmed as they are stored.
std::optional<ServiceError> check_user_text_bounds(const CreateUserRequest& request);
std::optional<ServiceError> check_user_text_bounds(const UpdateUserRequest& changes);

// Checks and inserts the account and writes its "user_created" activity, all on `tx`; neither
// commits nor rolls back. The request's fields arrive trimmed (the password as sent), and its
// password was hashed by hash_new_account_password before the transaction began.
Result<User> create_user_in_tx(const CreateUserRequest& new_user, std::string password_hash,
                               const std::optional<ActingUser>& acting, db::Executor& tx,
                               const db::ActivityLogRepository& activities);

// The first step of a first-administrator creation on `tx`: takes the lock that serialises such
// creations across requests and server processes (held until `tx` ends), then answers whether
// the route is closed to this caller: true for a caller who is not an administrator once an
// enabled administrator exists; always false for an administrator.
Result<bool> first_admin_creation_closed_in_tx(db::Executor& tx, bool caller_is_admin);

}  // namespace quorvel::logic
