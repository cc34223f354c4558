#include "middleware/jwt_guard.hpp"

namespace quorvel::middleware {

http::Middleware make_jwt_guard(const app::AppState&) {
  return [](http::RequestContext& context, const http::Next& next) { return next(context); };
}

}  // namespace quorvel::middleware
