// The only code that talks to a Jira site: for one integration at a time it builds the request
// URLs and the Authorization header, sends one request, and hands back what Jira answered (its
// status, the Retry-After seconds, a short excerpt with every credential taken out, and the
// decoded answer text). It never retries and never judges the answer: the write-back sender and
// the connection test do.
//
// Jira Cloud (`cloud_basic`) takes an account e-mail and an API token as Basic authentication
// on REST API version 3; Jira Data Center (`dc_pat`) a personal access token as a Bearer token
// on version 2.
//
// The credential in clear lives only in a JiraClient, built for one piece of work and dropped
// after it; it is never logged, stored or returned.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.hpp"
#include "core/text.hpp"
#include "crypto/secret_box.hpp"
#include "database/integrations/jira_integration.hpp"
#include "outbound/outgoing_http.hpp"

namespace quorvel::logic {

// The opened credential.
struct JiraAuth {
  std::optional<std::string> account_email;  // Basic authentication when present, else Bearer
  std::string secret;                        // the API token or personal access token
};

struct JiraClient {
  std::string base_url;  // trimmed, trailing slashes removed, otherwise as stored
  JiraAuth auth;
  std::shared_ptr<const outbound::OutgoingHttp> http;
  bool uses_api_v2 = false;  // Data Center
};

// Bounds of one request to Jira.
inline constexpr std::chrono::milliseconds kJiraRequestTimeout{10'000};
inline constexpr std::size_t kJiraMaxAnswerBytes = 65'536;
inline constexpr std::size_t kJiraExcerptChars = 300;

// What Jira answered, whatever the status (redirects included: they are not followed).
struct JiraAnswer {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> retry_after_secs;
  std::string body_excerpt;  // redacted, at most 300 characters
  // The whole kept body (at most 65,536 bytes) decoded as UTF-8, before redaction: only the
  // connection test reads it, for the caller's name, and drops it at once. Never store or log it.
  std::string body_text;
  bool operator==(const JiraAnswer&) const = default;
};

// No answer from Jira: `kind` is "timeout" when the 10 s ran out, else "connect" (refused or
// failed connection, TLS, name lookup, or a request that cannot be built or sent).
struct JiraTransportError {
  std::string kind;
  bool operator==(const JiraTransportError&) const = default;
};

using JiraOutcome = std::expected<JiraAnswer, JiraTransportError>;

// One request the callers prepare: `url` from build_jira_issue_url or jira_myself_url, `query`
// pairs form-encoded onto it, `json_body` sent with Content-Type application/json.
struct JiraRequest {
  std::string method;
  std::string url;
  std::vector<std::pair<std::string, std::string>> query;
  std::optional<std::string> json_body;
};

// "stored Jira credential cannot be decrypted" as invalid input: no server key, or the sealed
// credential does not open under it for this integration.
ServiceError credential_undecryptable_error();

// The client for an integration's write-back, or none when write-back is not configured (no
// base URL, auth kind or credential; an unknown kind; `cloud_basic` without an account e-mail).
// Refusals are invalid input: the base URL has credentials, a query or a fragment; it is not
// https (http only with `allow_insecure_http`); the credential does not open under `key`
// (credential_undecryptable_error); and those of build_jira_client. Makes no network call.
// `http` none: the libcurl client.
Result<std::optional<JiraClient>> writeback_client_for_integration(
    const db::JiraIntegration& integration, bool allow_insecure_http,
    const crypto::EncryptionKey* key, std::shared_ptr<const outbound::OutgoingHttp> http = nullptr);

// The base URL trimmed of white space and trailing slashes must parse as an absolute URL ("jira
// base URL must be a valid URL"). `http` none: the libcurl client.
Result<JiraClient> build_jira_client(std::string_view base_url, bool uses_api_v2, JiraAuth auth,
                                     std::shared_ptr<const outbound::OutgoingHttp> http = nullptr);

// "2" for Data Center, "3" for Cloud.
std::string_view jira_api_version(const JiraClient& client);

// base URL + "/rest/api/{v}/issue/" + the key percent-encoded byte by byte (letters, digits and
// "-._~" kept) + "/" + suffix.
std::string build_jira_issue_url(const JiraClient& client, std::string_view issue_key,
                                 std::string_view suffix);

// base URL + "/rest/api/{v}/myself": who the credential belongs to.
std::string jira_myself_url(const JiraClient& client);

// "Basic " + Base64(e-mail ":" secret) with an e-mail, else "Bearer " + secret.
std::string jira_authorization(const JiraAuth& auth);

// The texts that must never reach storage or logs: the secret, and for Basic authentication
// also the Base64 of e-mail, ":" and secret, in that order.
std::vector<std::string> jira_redaction_secrets(const JiraAuth& auth);

// Every occurrence of each non-empty secret replaced by "***", secret by secret in list order.
std::string redact_secrets(std::string text, const std::vector<std::string>& secrets);

// A Retry-After value as whole seconds: visible ASCII and tabs only, trimmed, decimal digits
// with an optional leading "+", within 64 bits. An HTTP date, a negative or fractional number
// gives none.
std::optional<std::uint64_t> parse_retry_after(std::string_view value);

using text::form_encode;

// Sends the request with the Authorization header and reads the answer: the first Retry-After,
// at most 65,536 bytes of the body decoded as UTF-8 (invalid sequences, a character cut at the
// limit included, as U+FFFD), the excerpt redacted and cut to 300 characters. A secret holding
// a control character cannot make a header: nothing is sent, and the outcome is "connect".
// BLOCKS for up to 10 s: call it off the I/O threads.
JiraOutcome send_jira_request(const JiraClient& client, const JiraRequest& request);

}  // namespace quorvel::logic
