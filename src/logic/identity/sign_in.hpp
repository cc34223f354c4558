// The rule that single sign-on sets for password sign-in: while SSO is enforced, a password
// signs in only a break-glass administrator.
#pragma once

#include <memory>

#include "core/error.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

// Whether a password sign-in is to be refused because SSO is enforced. `user` is the account
// whose password matched; null when the password check failed, which SSO refuses as well, so
// that the answer never tells whether the password was right. Only an administrator whose right
// is still there and was not granted through SSO passes (the account gone counts as refused).
// With SSO not enforced nothing is refused here.
Result<bool> sso_refuses_password_sign_in(const std::shared_ptr<db::Pool>& pool, const User* user);

}  // namespace quorvel::logic
