/*
 * Checks the texts of new and changed accounts and carries out account creation inside a
 * transaction that the caller owns. The creation step runs neither the text checks nor the
 * hashing, so the caller does both beforehand and passes the finished hash in. The check on first
 * administrators belongs in the same transaction, ahead of the insert it guards.
 */
#include "logic/identity/user_creation.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <initializer_list>
#include <utility>

#include "core/text.hpp"

namespace quorvel::logic {

bool validate_email(std::string_view email) {
  email = text::trim(email);
  const auto at = email.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  const auto domain = email.substr(at + 1);
  if (domain.find('@') != std::string_view::npos) return false;
  // The emptiness test stands first because front() and back() are undefined on an empty view.
  return !domain.empty() && domain.find('.') != std::string_view::npos && domain.front() != '.' &&
         domain.back() != '.';
}

// Blank text passes, since the number is optional. "+1 (555) 010-0199" has 11 digits and passes;
// "12-34-56" has 6 and fails.
bool validate_mobile_number(std::string_view mobile_number) {
  mobile_number = text::trim(mobile_number);
  if (mobile_number.empty()) return true;
  std::size_t digits = 0;
  for (std::size_t i = 0; i < mobile_number.size(); ++i) {
    const char c = mobile_number[i];
    if (c >= '0' && c <= '9') {
      ++digits;
    } else if (c == '+') {
      // The index counts from the trimmed start, so leading blanks do no harm, but "(+1)" is
      // refused.
      if (i != 0) return false;
    } else if (c != ' ' && c != '(' && c != ')' && c != '-') {
      return false;
    }
  }
  return digits >= 7 && digits <= 15;
}

namespace {

// Reports one field at a time, as an InvalidInput error.
std::optional<ServiceError> first_too_long(std::initializer_list<text::BoundedText> texts) {
  auto too_long = text::first_too_long(texts);
  if (!too_long) return std::nullopt;
  return ServiceError::invalid_input(std::move(*too_long));
}

using text::given;

}  // namespace

std::optional<ServiceError> check_user_text_bounds(const CreateUserRequest& request) {
  return first_too_long({{"username", &request.username, kMaxUsernameChars},
                         {"firstName", &request.first_name, kMaxPersonNameChars},
                         {"lastName", &request.last_name, kMaxPersonNameChars},
                         {"email", &request.email, kMaxEmailChars},
                         {"mobileNumber", given(request.mobile_number), kMaxMobileNumberChars}});
}

std::optional<ServiceError> check_user_text_bounds(const UpdateUserRequest& changes) {
  return first_too_long({{"firstName", given(changes.first_name), kMaxPersonNameChars},
                         {"lastName", given(changes.last_name), kMaxPersonNameChars},
                         {"email", given(changes.email), kMaxEmailChars},
                         {"mobileNumber", given(changes.mobile_number), kMaxMobileNumberChars}});
}

// Unlike UserLogic::create_user, a failed activity write fails the creation here. Commit and
// rollback are left to the caller, who must roll back on an error or the inserted user could stay
// without its record.
Result<User> create_user_in_tx(const CreateUserRequest& new_user, std::string password_hash,
                               const std::optional<ActingUser>& acting, db::Executor& tx,
                               const db::ActivityLogRepository& activities) {
  // The duplicate checks run in the transaction too: a request holds one connection at a time.
  auto prepared = prepare_new_user(tx, new_user, std::move(password_hash));
  if (!prepared) return fail(std::move(prepared.error()));
  auto row = db::insert_user_in(tx, *prepared);
  if (!row) return fail(std::move(row.error()));

  const std::string id = row->id.to_string();
  auto written = activities.log_activity_in(
      tx, db::NewActivity{
              .activity_type = "user_created",
              .entity_type = "user",
              .entity_id = id,
              .actor_id = acting_user_id(acting),
              .actor_name = acting_username(acting),
              .description = fmt::format("Created user '{}'", row->username),
              .metadata =
                  nlohmann::json{
                      {"user_id", id}, {"username", row->username}, {"is_admin", row->is_admin}},
          });
  if (!written) return fail(std::move(written.error()));
  return to_user(*row);
}

// True means closed: the caller must refuse the creation.
Result<bool> first_admin_creation_closed_in_tx(db::Executor& tx, bool caller_is_admin) {
  // The lock has to come before the look. In the other order, two simultaneous first creations
  // could both find no administrator and both go ahead. Administrators take it too, before their
  // early return.
  if (auto locked = db::lock_first_admin_creation(tx); !locked) {
    return fail(std::move(locked.error()));
  }
  if (caller_is_admin) return false;
  // Anyone else was admitted only because no administrator existed when the policy looked;
  // one may have been created since, and only the first creation may pass that way.
  return db::enabled_admin_exists_in(tx);
}

}  // namespace quorvel::logic
