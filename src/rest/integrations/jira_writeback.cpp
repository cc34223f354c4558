/*
 * Saves the write-back settings of an integration and resumes its write-back. Saving decodes the
 * body, resolves the path id and the caller, checks that a key exists if a credential is to be
 * stored, and then runs the logic call in a transaction. Resuming takes the same path without the
 * body and the key. Both answer with the integration as the logic call returned it. The decoder
 * relies on the order of the field names declared at the top.
 */
#include "rest/integrations/jira_writeback.hpp"

#include <string_view>
#include <utility>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "core/uuid.hpp"
#include "database/transaction.hpp"
#include "rest/access/caller.hpp"
#include "rest/integrations/jira_integration_body.hpp"
#include "rest/integrations/jira_integration_transaction.hpp"
#include "rest/json_body.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

// The order matters: the decoder addresses these by position, 0 to 2 as the required booleans and
// 3 to 5 as the optional strings. Inserting or moving a name means changing the indexes there as
// well.
constexpr std::string_view kUpdateJiraWritebackFields[] = {
    "enabled", "comments", "remoteLink", "authKind", "accountEmail", "credential"};

// The integration id of the path and the user acting on it, in that order of checks.
struct WritebackRequest {
  Uuid id;
  logic::ActingUser actor;
};

// Shared by both handlers, so that a malformed id is reported ahead of a missing caller in each.
std::expected<WritebackRequest, ApiError> writeback_request(const http::RequestContext& context) {
  auto id = path_uuid(context, "id", "invalid integration id");
  if (!id) return std::unexpected(std::move(id.error()));
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller.error()));
  return WritebackRequest{.id = *id,
                          .actor = {.id = caller->user_id, .username = caller->username}};
}

http::HandlerResult update_jira_writeback(http::RequestContext& context) {
  const auto& app = context.app();
  // The body is decoded before the path id and the caller are looked at, so its errors are
  // answered first.
  auto body = read_json_body(context.request(), decode_update_jira_writeback);
  if (!body) return std::unexpected(std::move(body.error()));
  auto request = writeback_request(context);
  if (!request) return std::unexpected(std::move(request.error()));
  // Refused before the database is asked anything, so also for an id of no integration. A
  // blank credential clears the stored one and needs no key.
  const crypto::EncryptionKey* key = app.encryption_key.get();
  // An absent credential passes, and so does one of two spaces, which trims to nothing. A
  // credential such as "abc" is refused when there is no key.
  if (body->credential && !text::trim(*body->credential).empty() && key == nullptr) {
    return std::unexpected(ApiError::from(ServiceError(ErrorKind::EncryptionKeyMissing)));
  }
  // The key in here may still be null, namely when the credential is absent or blank.
  const logic::WritebackServerSettings server{
      .key = key,
      .allow_insecure_http = app.config->jira.allow_insecure_http,
      .ui_base_url = app.jira_ui_base_url.value};
  auto saved = in_integration_transaction(app, request->id, [&](db::Tx& tx) {
    return logic::update_jira_writeback_tx(tx, *app.activities, server, request->id, *body,
                                           request->actor);
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return respond_with_integration(200, jira_integration_response(*saved));
}

// Any body is ignored.
http::HandlerResult resume_jira_writeback(http::RequestContext& context) {
  const auto& app = context.app();
  auto request = writeback_request(context);
  if (!request) return std::unexpected(std::move(request.error()));
  // Resuming passes neither the key nor the server settings, so a missing key does not refuse it
  // here.
  auto saved = in_integration_transaction(app, request->id, [&](db::Tx& tx) {
    return logic::resume_jira_writeback_tx(tx, *app.activities, request->id, request->actor);
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return respond_with_integration(200, jira_integration_response(*saved));
}

}  // namespace

json::Decoded<logic::UpdateJiraWritebackRequest> decode_update_jira_writeback(
    const json::Json& body) {
  // Only the object form: the settings are saved whole, each by its name.
  if (!body.is_object()) {
    return std::unexpected(json::invalid_type(body, "struct UpdateJiraWritebackRequest"));
  }
  // The result holds one pointer for each name, in the order of the array, and null where the body
  // lacks the key.
  auto fields = json::record_fields(body, "UpdateJiraWritebackRequest", kUpdateJiraWritebackFields);
  if (!fields) return std::unexpected(std::move(fields.error()));
  const auto& f = *fields;
  logic::UpdateJiraWritebackRequest request;
  // A value of the wrong type is named before a missing key, as a reader that meets the keys
  // one by one finds them.
  for (const auto& [index, target] :
       {std::pair{0, &request.enabled}, std::pair{1, &request.comments},
        std::pair{2, &request.remote_link}}) {
    // An absent flag is only passed over here; the last loop reports it. With "comments" set to a
    // string and "enabled" missing, the answer therefore concerns the type of "comments".
    if (f[index] == nullptr) continue;
    auto flag = json::read<bool>(*f[index]);
    if (!flag) return std::unexpected(std::move(flag.error()));
    *target = *flag;
  }
  for (const auto& [index, target] :
       {std::pair{3, &request.auth_kind}, std::pair{4, &request.account_email},
        std::pair{5, &request.credential}}) {
    if (f[index] == nullptr) continue;
    // Reading into an optional lets an explicit null through as an empty value, the same state in
    // which an absent key leaves the field.
    auto text = json::read<std::optional<std::string>>(*f[index]);
    if (!text) return std::unexpected(std::move(text.error()));
    *target = std::move(*text);
  }
  // Covers the three booleans alone, as the strings may be absent. The first gap in array order is
  // the one named: if "comments" and "remoteLink" are both missing, "comments" is reported.
  for (std::size_t index = 0; index < 3; ++index) {
    if (f[index] == nullptr) {
      return std::unexpected(json::missing_field(kUpdateJiraWritebackFields[index]));
    }
  }
  return request;
}

// Saving is a PUT because the body replaces the settings as a whole.
std::vector<http::Route> jira_writeback_routes() {
  return {
      {.method = "PUT",
       .pattern = "/api/v1/jira-integrations/{id}/writeback",
       .operation = "update_jira_writeback",
       .handler = update_jira_writeback},
      {.method = "POST",
       .pattern = "/api/v1/jira-integrations/{id}/writeback/resume",
       .operation = "resume_jira_writeback",
       .handler = resume_jira_writeback},
  };
}

}  // namespace quorvel::rest
