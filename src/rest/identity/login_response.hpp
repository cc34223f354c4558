// The answer of every kind of sign-in (password, device code, SSO code exchange): the user
// view of the signed-in user with the session's tokens.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "http/message.hpp"
#include "logic/identity/jwt_token.hpp"
#include "logic/identity/user_view.hpp"
#include "rest/error.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::rest {

struct LoginResponse {
  logic::UserResponse user;
  std::string token;
  bool is_temporary = false;
  std::string refresh_token;
  std::int64_t expires_in = 0;
};

// The user view completed from the database; a failure there drops the session's tokens
// unseen (they stay recorded and simply expire).
std::expected<LoginResponse, ApiError> build_login_response(const logic::IssuedSession& session,
                                                            const std::shared_ptr<db::Pool>& pool);

// Keys in order: user, token, isTemporary, refreshToken, expiresIn.
nlohmann::ordered_json login_response_json(const LoginResponse& response);

// 200, application/json.
http::Response serialize_login_response(const LoginResponse& response);

}  // namespace quorvel::rest
