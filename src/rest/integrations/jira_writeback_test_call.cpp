/*
 * Tries out the stored write-back settings of one integration and reports the result as JSON. The
 * handler parses the id, hands the service the key, the insecure HTTP setting and the outgoing
 * HTTP client, and renders what it returns.
 */
#include "rest/integrations/jira_writeback_test_call.hpp"

#include <utility>

#include "app/app_state.hpp"
#include "logic/integrations/jira/jira_integration_logic.hpp"
#include "rest/integrations/jira_integration_body.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// Any body is ignored. No transaction or lock is held while Jira is waited for: the row is used
// as it was read.
http::HandlerResult test_jira_writeback(http::RequestContext& context) {
  const auto& app = context.app();
  auto id = path_uuid(context, "id", "invalid integration id");
  if (!id) return std::unexpected(std::move(id.error()));
  // A missing encryption key is not refused here: the pointer is passed on as it is, null
  // included.
  auto result = app.jira_integrations->test_writeback(
      *id, app.encryption_key.get(), app.config->jira.allow_insecure_http, app.outgoing_http);
  if (!result) return std::unexpected(ApiError::from(std::move(result).error()));
  // An empty optional means that there is no such integration; a test that ran arrives as a
  // result, even if its "ok" is false.
  if (!*result) return std::unexpected(jira_integration_not_found(*id));
  return http::Response::json(200, jira_writeback_test_response(**result));
}

}  // namespace

nlohmann::ordered_json jira_writeback_test_response(const logic::JiraWritebackTestResult& result) {
  nlohmann::ordered_json view;
  view["ok"] = result.ok;
  // Null is written out explicitly, so the key is present in either case.
  view["status"] =
      result.status ? nlohmann::ordered_json(*result.status) : nlohmann::ordered_json(nullptr);
  view["message"] = result.message;
  return view;
}

std::vector<http::Route> jira_writeback_test_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/jira-integrations/{id}/writeback/test",
       .operation = "test_jira_writeback",
       .handler = test_jira_writeback},
  };
}

}  // namespace quorvel::rest
