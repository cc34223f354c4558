/*
 * Answers the SCIM discovery requests. Each handler gives discovery_answer a small function that
 * builds its document, and that function runs inside run_scim_request, so the token, the quotas
 * and the work gate come before any document is built. Resource types and schemas are wrapped as
 * SCIM lists, while the service configuration is sent as a single object.
 */
#include "rest/identity/scim/scim_discovery.hpp"

#include "logic/identity/scim/scim_schema.hpp"
#include "rest/identity/scim/scim_frame.hpp"
#include "rest/identity/scim/scim_response.hpp"

namespace quorvel::rest {
namespace {

using logic::ScimResult;

// The documents take no query parameter: no paging, filter or selection applies to them.
template <class Document>
http::HandlerResult discovery_answer(http::RequestContext& context, Document&& document) {
  const auto frame = scim_frame_of(context);
  // ScimBody::None means a body is neither parsed nor checked, and the handler's body pointer is
  // null. Capturing by reference holds because run_scim_request calls the handler before it
  // returns.
  return run_scim_request(frame, context.request(), ScimBody::None,
                          [&](const ScimRequestContext& request, const logic::ScimCaller&,
                              const json::Json*) -> ScimResult<http::Response> {
                            // This returns no error, so a discovery request leaves the provider's
                            // last error as it was.
                            return scim_json_response(200, document(request));
                          });
}

json::Json discovery_list(json::Json resources) {
  // Counted before the call, because resources is moved into it and the order in which arguments
  // are evaluated is not fixed. The total equals the number of entries sent, as the list is not
  // split into pages.
  const auto total = static_cast<std::int64_t>(resources.size());
  return scim_list_response(std::move(resources), total, 1);
}

http::HandlerResult get_service_provider_config(http::RequestContext& context) {
  return discovery_answer(context, [](const ScimRequestContext& request) {
    return logic::scim_service_provider_config(request.base_url);
  });
}

http::HandlerResult get_resource_types(http::RequestContext& context) {
  return discovery_answer(context, [](const ScimRequestContext& request) {
    return discovery_list(logic::scim_resource_types(request.base_url));
  });
}

http::HandlerResult get_schemas(http::RequestContext& context) {
  return discovery_answer(context,
                          [](const ScimRequestContext&) { return discovery_list(logic::scim_schemas()); });
}

}  // namespace

std::vector<http::Route> scim_discovery_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/scim/v2/ServiceProviderConfig",
       .operation = "get_service_provider_config",
       .handler = get_service_provider_config},
      {.method = "GET",
       .pattern = "/api/v1/scim/v2/ResourceTypes",
       .operation = "get_resource_types",
       .handler = get_resource_types},
      {.method = "GET",
       .pattern = "/api/v1/scim/v2/Schemas",
       .operation = "get_schemas",
       .handler = get_schemas},
  };
}

}  // namespace quorvel::rest
