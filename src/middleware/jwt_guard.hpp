// The authentication guard: every request that is not public must carry a bearer token of a
// live session or of a system client; the caller it finds is left in the request's extensions
// as a logic::AuthenticatedUser for the handlers.
#pragma once

#include "http/route.hpp"

namespace quorvel::middleware {

http::Middleware make_jwt_guard(const app::AppState& state);

}  // namespace quorvel::middleware
