/*
 * Serves a SAML provider's metadata as XML: the slug from the path and the SSO configuration go to
 * the loader, and the text it returns becomes the body.
 */
#include "rest/identity/saml/saml_sp_metadata.hpp"

#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "logic/identity/saml/sp_metadata.hpp"

namespace quorvel::rest {
namespace {

http::HandlerResult sp_metadata_get(http::RequestContext& context) {
  const auto& app = context.app();
  // Passed when SSO login is not configured, so the loader runs either way.
  const logic::SsoLoginConfig unconfigured;
  const std::string slug(context.param("slug").value_or(""));
  auto document =
      logic::load_saml_sp_metadata(app.pool, app.sso_login ? *app.sso_login : unconfigured, slug);
  // The result has two layers: a failed load keeps its own error, while a load that succeeds
  // without a document is a 404.
  if (!document) return std::unexpected(http::ApiError(std::move(document.error())));
  if (!*document) return std::unexpected(http::ApiError::not_found("SAML provider not found"));
  return http::Response::text(200, std::move(**document), "application/samlmetadata+xml");
}

}  // namespace

std::vector<http::Route> saml_sp_metadata_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/auth/sso/{slug}/saml/metadata",
       .operation = "saml_metadata",
       .handler = sp_metadata_get},
  };
}

}  // namespace quorvel::rest
