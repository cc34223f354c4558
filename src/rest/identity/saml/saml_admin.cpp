/*
 * Manages the SAML side of SSO providers: adding and removing signing certificates, and reading
 * identity provider metadata either as a preview or as an import into a provider. Handlers that
 * take a body decode it first, then check for an SSO administrator, then parse the path ids.
 * Changes run as a callback inside a transaction of their own, with the activity log and the
 * acting user passed along. Metadata is resolved before such a transaction opens, since that step
 * may download it.
 */
#include "rest/identity/saml/saml_admin.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "logic/identity/saml/idp_metadata_fetch.hpp"
#include "logic/identity/saml/saml_certificate_admin.hpp"
#include "logic/identity/saml/saml_metadata_import.hpp"
#include "logic/identity/saml/saml_provider_tx.hpp"
#include "logic/identity/sso/sso_login.hpp"
#include "logic/identity/sso/sso_provider_admin.hpp"
#include "rest/access/caller.hpp"
#include "rest/identity/saml/sso_provider_response.hpp"
#include "rest/identity/sso/sso_admin.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {
namespace {

// The position of a name in these lists is the index of its value in the decoded fields, so the
// decoders below depend on the order.
constexpr std::string_view kSamlAdminCertificateFields[] = {"pem"};
constexpr std::string_view kSamlAdminSourceFields[] = {"url", "xml", "entityId"};

// The certificate text; other keys are ignored.
json::Decoded<std::string> saml_admin_decode_certificate(const json::Json& body) {
  auto fields = json::record_fields(body, "SamlCertificateInput", kSamlAdminCertificateFields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  // An absent key shows up as a null pointer, which must be caught before the dereference on the
  // next line.
  if ((*fields)[0] == nullptr) return std::unexpected(json::missing_field("pem"));
  return json::read<std::string>(*(*fields)[0]);
}

// Each of the three absent, null or a string; other keys are ignored.
json::Decoded<logic::SamlMetadataSource> saml_admin_decode_source(const json::Json& body) {
  auto fields = json::record_fields(body, "SamlMetadataSourceInput", kSamlAdminSourceFields,
                                    /*optional_tail=*/3);
  if (!fields) return std::unexpected(std::move(fields.error()));
  logic::SamlMetadataSource source;
  // Runs parallel to kSamlAdminSourceFields: index 0 is "url", 1 is "xml" and 2 is "entityId".
  // Reordering one list without the other would store a value under the wrong member with no
  // error.
  std::optional<std::string>* into[] = {&source.url, &source.xml, &source.entity_id};
  for (std::size_t i = 0; i < std::size(into); ++i) {
    // An absent key leaves its member unset, the same state that an explicit null leads to.
    if ((*fields)[i] == nullptr) continue;
    auto value = json::read<std::optional<std::string>>(*(*fields)[i]);
    if (!value) return std::unexpected(std::move(value.error()));
    *into[i] = std::move(*value);
  }
  return source;
}

// The caller supplies the message, so a route with two ids can say which of them was malformed. A
// missing parameter is parsed as empty text and refused in the same way.
std::expected<Uuid, ApiError> saml_admin_path_id(const http::RequestContext& context,
                                                 std::string_view name, std::string message) {
  auto id = Uuid::parse(context.param(name).value_or(""));
  if (!id) return std::unexpected(ApiError::invalid_input(std::move(message)));
  return *id;
}

// Lends out the application's fetcher, which stays owned by the application state; the pointer
// must not be deleted or kept beyond it. Without a configured fetcher the request ends in an
// internal error instead of a null dereference.
std::expected<const logic::IdpMetadataFetcher*, ApiError> saml_admin_fetcher(
    const app::AppState& app) {
  if (!app.idp_metadata) return std::unexpected(ApiError::internal());
  return app.idp_metadata.get();
}

http::HandlerResult saml_add_certificate(http::RequestContext& context) {
  const auto& app = context.app();
  auto pem = read_json_body(context.request(), saml_admin_decode_certificate,
                            /*accept_sequence=*/true);
  if (!pem) return std::unexpected(std::move(pem.error()));
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto provider_id = saml_admin_path_id(context, "id", "invalid provider id");
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  const std::optional<logic::ActingUser> actor = acting_user(*admin);
  // The callback captures by reference, so the ids, the certificate text and the actor have to
  // outlive the call; all of them are locals of this handler. Errors come back as ready API errors
  // and are passed on unconverted.
  auto view = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::add_saml_certificate_tx(tx, *app.activities, *provider_id, *pem, actor);
  });
  if (!view) return std::unexpected(std::move(view.error()));
  return http::Response::json(201, logic::to_json(*view));
}

http::HandlerResult saml_remove_certificate(http::RequestContext& context) {
  const auto& app = context.app();
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto provider_id = saml_admin_path_id(context, "id", "invalid provider id");
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  auto certificate_id = saml_admin_path_id(context, "certId", "invalid certificate id");
  if (!certificate_id) return std::unexpected(std::move(certificate_id.error()));
  const std::optional<logic::ActingUser> actor = acting_user(*admin);
  // Both ids go into the removal, the provider's as well as the certificate's, so the logic layer
  // can tie the certificate to the provider named in the path.
  auto removed = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::remove_saml_certificate_tx(tx, *app.activities, *provider_id, *certificate_id,
                                             actor);
  });
  if (!removed) return std::unexpected(std::move(removed.error()));
  return http::Response::empty(204);
}

// A preview: it resolves and describes the metadata but opens no transaction and names no
// provider. An administrator can look at the result before importing the same source.
http::HandlerResult saml_parse_metadata(http::RequestContext& context) {
  const auto& app = context.app();
  auto source = read_json_body(context.request(), saml_admin_decode_source,
                               /*accept_sequence=*/true);
  if (!source) return std::unexpected(std::move(source.error()));
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto fetcher = saml_admin_fetcher(app);
  if (!fetcher) return std::unexpected(std::move(fetcher.error()));
  // The double dereference goes first through the expected value and then through the borrowed
  // pointer. Whether the source holds usable fields is decided in this call, as the decoder
  // accepts a body with none of them.
  auto resolved = logic::resolve_metadata_source(**fetcher, *source);
  if (!resolved) return std::unexpected(ApiError::from(std::move(resolved.error())));
  // The current time is handed in by the handler, so the description is made for the moment of
  // this request.
  return http::Response::json(200, logic::parsed_metadata_json(resolved->metadata, now()));
}

http::HandlerResult saml_import_metadata(http::RequestContext& context) {
  const auto& app = context.app();
  auto source = read_json_body(context.request(), saml_admin_decode_source,
                               /*accept_sequence=*/true);
  if (!source) return std::unexpected(std::move(source.error()));
  auto admin = require_sso_admin(context);
  if (!admin) return std::unexpected(std::move(admin.error()));
  auto provider_id = saml_admin_path_id(context, "id", "invalid provider id");
  if (!provider_id) return std::unexpected(std::move(provider_id.error()));
  // Read without a lock and outside any transaction: the download below holds neither.
  auto provider = logic::read_sso_provider(app.pool, *provider_id);
  if (!provider) return std::unexpected(ApiError::from(std::move(provider.error())));
  // Tested before the metadata is resolved, so an import into a provider of another protocol is
  // refused without a download.
  if (provider->protocol != "saml") {
    return std::unexpected(ApiError::invalid_input(std::string(logic::kNotSamlProvider)));
  }
  auto fetcher = saml_admin_fetcher(app);
  if (!fetcher) return std::unexpected(std::move(fetcher.error()));
  auto resolved = logic::resolve_metadata_source(**fetcher, *source);
  if (!resolved) return std::unexpected(ApiError::from(std::move(resolved.error())));
  const auto base = logic::normalized_public_base_url(*app.sso_login);
  const std::optional<logic::ActingUser> actor = acting_user(*admin);
  // The transaction gets the provider's id and not the row read above. That row was read without a
  // lock and may have changed while the metadata was being fetched, so it serves only for the
  // early protocol check.
  auto view = in_own_transaction(app, [&](db::Tx& tx) {
    return logic::import_saml_metadata_tx(tx, *app.activities, *provider_id, *resolved, base,
                                          actor);
  });
  if (!view) return std::unexpected(std::move(view.error()));
  return sso_provider_response(200, *view);
}

}  // namespace

// The three routes below a provider carry its {id}, and removal adds {certId}; the handlers look
// these up by exactly those names, so a rename here must be matched there. The preview route has
// no id, as it concerns no stored provider.
std::vector<http::Route> saml_admin_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/sso/providers/{id}/saml/certificates",
       .operation = "saml_add_certificate",
       .handler = saml_add_certificate},
      {.method = "DELETE",
       .pattern = "/api/v1/sso/providers/{id}/saml/certificates/{certId}",
       .operation = "saml_remove_certificate",
       .handler = saml_remove_certificate},
      {.method = "POST",
       .pattern = "/api/v1/sso/providers/{id}/saml/import-metadata",
       .operation = "saml_import_metadata",
       .handler = saml_import_metadata},
      {.method = "POST",
       .pattern = "/api/v1/sso/saml/parse-metadata",
       .operation = "saml_parse_metadata",
       .handler = saml_parse_metadata},
  };
}

}  // namespace quorvel::rest
