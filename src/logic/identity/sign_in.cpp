#include "logic/identity/sign_in.hpp"

#include <utility>

#include "database/identity/sso_settings.hpp"
#include "database/identity/user.hpp"
#include "database/pool.hpp"

namespace quorvel::logic {
namespace {

// Whether an administrator may still sign in with a password while single sign-on is enforced:
// the administrator right must be there now and must not have been granted through SSO.
Result<bool> is_break_glass_admin(db::Pool& pool, const User& user) {
  if (!user.is_admin) return false;
  auto state = db::get_admin_state(pool, user.id);
  if (!state) {
    if (state.error().kind() == ErrorKind::NotFound) return false;  // the account is gone
    return fail(std::move(state.error()));
  }
  return state->is_admin && state->admin_source != "sso";
}

}  // namespace

Result<bool> sso_refuses_password_sign_in(const std::shared_ptr<db::Pool>& pool, const User* user) {
  auto enforced = db::SsoSettingsRepository(pool).get_enforce_sso();
  if (!enforced) return fail(std::move(enforced.error()));
  if (!*enforced) return false;
  if (user == nullptr) return true;
  auto break_glass = is_break_glass_admin(*pool, *user);
  if (!break_glass) return fail(std::move(break_glass.error()));
  return !*break_glass;
}

}  // namespace quorvel::logic
