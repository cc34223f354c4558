// Refresh-token rotation: a refresh token is exchanged for a new access token and a new refresh
// token of the same family and session, and the presented token is retired. A retired token
// presented again is treated as stolen and ends its whole family, except within a short grace
// after its rotation while the family is still live, so that two concurrent refreshes of one
// token (two browser tabs) both succeed.
//
// Everything runs on one transaction that share-locks the active signing secret and then locks
// the presented token's row (always in this order), so concurrent exchanges of one token run
// one after the other and a secret cannot be deactivated halfway through.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "config/sections.hpp"
#include "core/error.hpp"
#include "database/executor.hpp"
#include "logic/identity/jwt_secret.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kJwtTokenTxLogTarget = "cindral_backend::logic::jwt_token_tx";

// How long after its rotation a retired token may still be exchanged.
inline constexpr std::chrono::seconds kRefreshGrace{10};

enum class RefreshRejection {
  Invalid,  // unknown, expired, owner missing or disabled, session too old, no usable secret
  Reused,   // a retired or revoked token presented again; its family is now revoked
};

struct RefreshedSession {
  User user;
  std::string access_token;
  std::string refresh_token;  // in clear, shown once
  std::int64_t expires_in = 0;
};

using RefreshOutcome = std::variant<RefreshedSession, RefreshRejection>;

// Runs one exchange of `presented_token` on `tx`. The caller commits on every outcome, a
// rejection included (a family revoked on reuse must stay revoked), and rolls back on an error.
Result<RefreshOutcome> refresh_session_in_tx(db::Executor& tx, const JwtSecretLogic& secrets,
                                             const config::AuthConfig& settings,
                                             std::string_view presented_token);

}  // namespace quorvel::logic
