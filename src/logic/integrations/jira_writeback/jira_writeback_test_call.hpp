// The check of an integration's stored write-back settings against its Jira site: one real call
// with the sealed credential to the resource that tells who the caller is. Settings that cannot
// make a client are refused; whatever Jira answers, or its silence, is a result. Nothing is
// stored and the write-back state is not looked at: a switched-off or paused configuration can
// be checked before it is switched on or resumed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "crypto/secret_box.hpp"
#include "database/integrations/jira_integration.hpp"
#include "logic/integrations/jira_writeback/jira_client.hpp"
#include "outbound/outgoing_http.hpp"

namespace quorvel::logic {

struct JiraWritebackTestResult {
  bool ok = false;                      // Jira answered 2xx
  std::optional<std::uint16_t> status;  // none: no answer came
  std::string message;
  bool operator==(const JiraWritebackTestResult&) const = default;
};

// The result of the call: "could not reach Jira: timeout|connect" without an answer; for a 2xx,
// "connected as <displayName>" when the whole decoded body is a JSON object whose displayName
// is a string, else "connected"; "Jira returned <status>" for any other status. The name is
// cleared of `secrets` (jira_redaction_secrets): a site that echoed the credential there would
// otherwise hand it to the caller.
JiraWritebackTestResult jira_writeback_test_result(const JiraOutcome& outcome,
                                                   const std::vector<std::string>& secrets);

// Reads the integration (none when no integration has the id) and calls Jira with its stored
// settings. Refused: a stored credential while the server has no key (EncryptionKeyMissing);
// settings that are not complete ("write-back is not configured"); and the refusals of
// writeback_client_for_integration ("stored Jira credential cannot be decrypted", the base URL
// rules). `http` none: the libcurl client.
// BLOCKS for up to the client's 10 s: call it off the I/O threads.
Result<std::optional<JiraWritebackTestResult>> test_jira_writeback(
    const db::JiraIntegrationRepository& integrations, const Uuid& integration_id,
    const crypto::EncryptionKey* key, bool allow_insecure_http,
    std::shared_ptr<const outbound::OutgoingHttp> http = nullptr);

}  // namespace quorvel::logic
