#include "middleware/admin_guard.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "app/app_state.hpp"
#include "database/identity/user.hpp"
#include "middleware/public_paths.hpp"

namespace quorvel::middleware {
namespace {

// Brings the flags up to date for a request that the bootstrap filter would refuse.
void learn_whether_admin_exists(const db::UserRepository& users, AdminState& state) {
  if (!state.admin_checked.load()) {
    // First check: a database that cannot answer must not lock every caller out.
    const auto exists = users.enabled_admin_exists();
    state.admin_exists.store(exists.value_or(true));
    state.admin_checked.store(true);
    return;
  }
  if (state.admin_exists.load()) return;
  // Checked before and none existed: an administrator may have been created since (by another
  // process or directly in the database). A failure changes nothing.
  const auto exists = users.enabled_admin_exists();
  if (exists && *exists) {
    state.admin_exists.store(true);
    state.admin_checked.store(true);
  }
}

}  // namespace

bool is_bootstrap_request(std::string_view method, std::string_view path, bool ui_served) {
  if (method == "OPTIONS") return true;
  if (path == "/api/v1/health" || path == "/api/v1/openapi.json") return true;
  if (path.starts_with("/docs")) return true;
  if (method == "POST" &&
      (path == "/metrics/track" || path == "/api/v1/metrics/track" || path == "/api/v1/admins")) {
    return true;
  }
  if (method == "GET" && (path == "/api/v1/auth/status" || path == "/api/v1/auth/sso/providers")) {
    return true;
  }
  return middleware::is_ui_request(ui_served, path, method);
}

std::string create_admin_redirect(std::string_view redirect_base) {
  while (redirect_base.ends_with('/')) redirect_base.remove_suffix(1);
  std::string redirect(redirect_base);
  redirect += "/create-admin";
  return redirect;
}

http::Response admin_missing_response(std::string_view redirect_base) {
  nlohmann::ordered_json body;
  body["error"] = kAdminAccountMissing;
  body["redirect"] = create_admin_redirect(redirect_base);
  return http::Response::json(401, body);
}

http::Middleware make_admin_guard(std::string redirect_base, std::shared_ptr<db::Pool> pool,
                                  std::shared_ptr<AdminState> state) {
  auto users = std::make_shared<const db::UserRepository>(std::move(pool));
  return [base = std::move(redirect_base), users = std::move(users), state = std::move(state)](
             http::RequestContext& ctx, const http::Next& next) -> http::HandlerResult {
    // After the switch to normal operation this is the guard's only work.
    if (state->admin_exists.load()) return next(ctx);

    const auto& request = ctx.request();
    if (is_bootstrap_request(request.method, middleware::request_path(request),
                             ctx.app().ui != nullptr)) {
      return next(ctx);
    }

    learn_whether_admin_exists(*users, *state);
    if (state->admin_exists.load()) return next(ctx);
    return admin_missing_response(base);
  };
}

}  // namespace quorvel::middleware
