// Creating an account inside the caller's transaction: the routine shared by the
// first-administrator route and the user-creation route, and the field checks both run first.
#pragma once

#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "database/activity_log.hpp"
#include "database/executor.hpp"
#include "logic/user.hpp"

namespace quorvel::logic {

// Trimmed: exactly one "@", something before it, and a domain after it that contains "." but
// neither starts nor ends with one.
bool validate_email(std::string_view email);

// Trimmed: empty, or digits, spaces, "(", ")", "-" and a leading "+", with 7 to 15 digits.
bool validate_mobile_number(std::string_view mobile_number);

// Checks, hashes and inserts the account and writes its "user_created" activity, all on `tx`;
// neither commits nor rolls back. The request's fields arrive trimmed (the password as sent).
Result<User> create_user_in_tx(const CreateUserRequest& new_user,
                               const std::optional<ActingUser>& acting, db::Executor& tx,
                               const db::ActivityLogRepository& activities);

}  // namespace quorvel::logic
