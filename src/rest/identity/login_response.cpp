/*
 * Turns an issued session into the sign-in answer in two stages: the session is first copied into
 * a plain struct whose user view is completed through the pool, then that struct is written out as
 * ordered JSON.
 */
#include "rest/identity/login_response.hpp"

#include <utility>

namespace quorvel::rest {

std::expected<LoginResponse, ApiError> build_login_response(const logic::IssuedSession& session,
                                                            const std::shared_ptr<db::Pool>& pool) {
  LoginResponse response;
  response.user = logic::user_to_response(session.user);
  // Completes response.user in place, so it has to follow the assignment above. A failure returns
  // before any token has been copied into the response.
  if (auto completed = logic::build_user_response(response.user, pool); !completed) {
    return std::unexpected(ApiError::from(std::move(completed.error())));
  }
  response.token = session.access_token;
  response.is_temporary = session.is_temporary;
  response.refresh_token = session.refresh_token;
  response.expires_in = session.expires_in;
  return response;
}

nlohmann::ordered_json login_response_json(const LoginResponse& response) {
  nlohmann::ordered_json body;
  body["user"] = logic::serialize_user_response(response.user);
  body["token"] = response.token;
  body["isTemporary"] = response.is_temporary;
  body["refreshToken"] = response.refresh_token;
  body["expiresIn"] = response.expires_in;
  return body;
}

http::Response serialize_login_response(const LoginResponse& response) {
  return http::Response::json(200, login_response_json(response));
}

}  // namespace quorvel::rest
