#include "rest/identity/auth_status.hpp"

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "logic/identity/user.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {
namespace {

// Read before anyone has signed in, so that the web UI can offer the creation of the first
// administrator instead of the login form. Asked of the database every time: an administrator
// disabled since is no longer counted.
http::HandlerResult auth_status(http::RequestContext& context) {
  auto exists = context.app().users->admin_exists();
  if (!exists) return std::unexpected(http::ApiError::from(exists.error()));
  nlohmann::ordered_json body;
  body["adminConfigured"] = *exists;
  return http::Response::json(200, body);
}

}  // namespace

std::vector<http::Route> auth_status_routes() {
  return {{.method = "GET",
           .pattern = "/api/v1/auth/status",
           .operation = "auth_status",
           .handler = auth_status}};
}

}  // namespace quorvel::rest
