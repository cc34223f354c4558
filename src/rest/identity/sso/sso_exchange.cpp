/*
 * Turns a one-time code into a signed-in session. The body is decoded, SsoCodeExchange redeems the
 * code for a user and a provider slug, jwt_tokens issues a session for them, and the login
 * response is built from that session. Each step runs only if the one before it succeeded.
 */
#include "rest/identity/sso/sso_exchange.hpp"

#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "logic/identity/jwt_token.hpp"
#include "logic/identity/oidc/sso_code_exchange.hpp"
#include "logic/identity/user.hpp"
#include "middleware/client_ip.hpp"
#include "rest/identity/auth.hpp"
#include "rest/identity/login_response.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

// Neither value is ever logged.
struct SsoExchangeRequest {
  std::string code;
  std::optional<std::string> code_verifier;
};

// A missing codeVerifier is accepted here and reaches redeem as unset; the handler itself does not
// judge whether the code needs one.
json::Decoded<SsoExchangeRequest> decode_sso_exchange_request(const json::Json& body) {
  auto code = json::required<std::string>(body, "code");
  if (!code) return std::unexpected(std::move(code.error()));
  auto verifier = json::optional<std::string>(body, "codeVerifier");
  if (!verifier) return std::unexpected(std::move(verifier.error()));
  return SsoExchangeRequest{std::move(*code), std::move(*verifier)};
}

ApiError invalid_sso_code() {
  return ApiError::with_message(ApiErrorKind::InvalidSsoCode, std::string(kInvalidSsoCodeMessage));
}

http::HandlerResult sso_exchange(http::RequestContext& context) {
  auto body = read_json_body(context.request(), decode_sso_exchange_request);
  if (!body) return std::unexpected(std::move(body.error()));
  const app::AppState& app = context.app();

  const logic::SsoCodeExchange exchange(db::SsoLoginCodeRepository(app.pool),
                                        db::UserRepository(app.pool),
                                        db::SsoProviderRepository(app.pool));
  // The result has two layers: an error is a failure of redeem itself, while success with an empty
  // value means that the code was not accepted and becomes the InvalidSsoCode answer.
  auto redeemed = exchange.redeem(body->code, body->code_verifier);
  if (!redeemed) return std::unexpected(ApiError::from(std::move(redeemed.error())));
  if (!*redeemed) return std::unexpected(invalid_sso_code());

  const auto address =
      middleware::ClientIpResolver::resolve(app.client_ip.get(), context.request());
  // Nothing here puts the redeemed code back if this or a later step fails. The context gives SSO
  // as the method, with the provider's slug and the client's address.
  auto session = app.jwt_tokens->issue_session(
      logic::to_user((*redeemed)->user),
      logic::LoginContext{.provider = std::move((*redeemed)->provider_slug),
                          .method = logic::LoginMethod::Sso,
                          .address = address});
  if (!session) return std::unexpected(sign_in_error(session.error()));
  auto response = build_login_response(*session, app.pool);
  if (!response) return std::unexpected(std::move(response.error()));
  return serialize_login_response(*response);
}

}  // namespace

std::vector<http::Route> sso_exchange_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/auth/sso/exchange",
       .operation = "sso_exchange",
       .handler = sso_exchange,
       .body_limit = http::kSmallBodyLimit},
  };
}

}  // namespace quorvel::rest
