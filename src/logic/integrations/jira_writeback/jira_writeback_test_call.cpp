/*
 * Checks stored write-back settings by sending one GET to Jira and turning the outcome into a
 * result with a readable message. The integration is read first, then a client is built from it; a
 * failure in either step returns as an error. Once the request is sent, an unreachable site or a
 * refusing status is an ordinary result with ok false.
 */
#include "logic/integrations/jira_writeback/jira_writeback_test_call.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

namespace quorvel::logic {
namespace {

// The caller's name in the answer to "myself", read from the whole decoded body: Jira may put
// it after any number of other members.
std::optional<std::string> display_name(const std::string& body) {
  // With exceptions off, malformed text parses to a discarded value, which is not an object, so
  // the next check covers broken JSON, arrays and plain values alike.
  const auto document = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!document.is_object()) return std::nullopt;
  const auto member = document.find("displayName");
  if (member == document.end() || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

}  // namespace

JiraWritebackTestResult jira_writeback_test_result(const JiraOutcome& outcome,
                                                   const std::vector<std::string>& secrets) {
  if (!outcome) {
    return {.ok = false,
            .status = std::nullopt,
            .message = "could not reach Jira: " + outcome.error().kind};
  }
  const auto status = outcome->status;
  // Redirects count as failure too: 204 passes, while 302 gives "Jira returned 302".
  if (status < 200 || status > 299) {
    return {.ok = false, .status = status, .message = fmt::format("Jira returned {}", status)};
  }
  const auto name = display_name(outcome->body_text);
  return {.ok = true,
          .status = status,
          .message = name ? "connected as " + redact_secrets(*name, secrets) : "connected"};
}

Result<std::optional<JiraWritebackTestResult>> test_jira_writeback(
    const db::JiraIntegrationRepository& integrations, const Uuid& integration_id,
    const crypto::EncryptionKey* key, bool allow_insecure_http,
    std::shared_ptr<const outbound::OutgoingHttp> http) {
  auto integration = integrations.get_integration(integration_id);
  if (!integration) return fail(std::move(integration).error());
  // An unknown id is a successful call holding an empty optional, so the caller can tell it from a
  // failed read.
  if (!*integration) return std::optional<JiraWritebackTestResult>();
  // Tested before the client is built, so a missing server key is reported under its own error
  // kind.
  if ((*integration)->jira_credential_enc && key == nullptr) {
    return fail(ServiceError(ErrorKind::EncryptionKeyMissing));
  }
  auto client =
      writeback_client_for_integration(**integration, allow_insecure_http, key, std::move(http));
  if (!client) return fail(std::move(client).error());
  if (!*client) return fail(ServiceError::invalid_input("write-back is not configured"));

  const JiraRequest request{.method = "GET", .url = jira_myself_url(**client)};
  const auto outcome = send_jira_request(**client, request);
  return std::optional<JiraWritebackTestResult>(
      jira_writeback_test_result(outcome, jira_redaction_secrets((*client)->auth)));
}

}  // namespace quorvel::logic
