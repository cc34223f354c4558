// The bootstrap admin guard: until an enabled administrator exists, only the requests needed to
// load the web UI, read the API documents, check health, accept metric events and create the
// first administrator get through; everything else is answered 401 with a pointer to the UI
// page that creates the administrator. Once an administrator is known, it passes every request
// untouched and touches no database.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "http/route.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::middleware {

// The two process-wide bootstrap flags, shared by every application instance and by the
// first-administrator endpoint (which sets both to true once it has created the administrator).
// Apart from the first check, which stores its result, they are only ever set to true.
struct AdminState {
  std::atomic<bool> admin_exists{false};   // an enabled administrator is known to exist
  std::atomic<bool> admin_checked{false};  // the first existence check has been made
};

inline constexpr std::string_view kAdminAccountMissing = "admin_account_missing";

// True when the request may pass while no administrator exists. `ui_served` says whether the
// web UI is being served; only then do GET and HEAD of paths outside /api pass.
bool is_bootstrap_request(std::string_view method, std::string_view path, bool ui_served);

// `redirect_base` with every trailing "/" removed, followed by "/create-admin".
std::string create_admin_redirect(std::string_view redirect_base);

// The guard's own refusal: 401, {"error":"admin_account_missing","redirect":...}.
http::Response admin_missing_response(std::string_view redirect_base);

// `redirect_base` is the configured `allowed_origin`. The existence check runs only for a
// request the bootstrap filter would refuse and only while no administrator is known, so
// bootstrap paths (health among them, which runs on an I/O thread) and every request after the
// switch never wait for the database. A failed first check counts as an existing administrator
// (the server must not lock everyone out because the database hiccupped); a failed later check
// counts as none. Errors of the inner layers pass through unchanged.
http::Middleware make_admin_guard(std::string redirect_base, std::shared_ptr<db::Pool> pool,
                                  std::shared_ptr<AdminState> state);

}  // namespace quorvel::middleware
