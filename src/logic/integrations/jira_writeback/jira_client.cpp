/*
 * Turns a stored integration record into a ready client and carries single requests to Jira with
 * it. The record's settings are checked first and its credential is opened last, so a record that
 * is not set up gives no client rather than an error. The URL helpers and the Authorization header
 * read nothing but that client, and sending joins them, then reduces the reply to a status, a wait
 * time and text. The header and the redaction list must encode the credential the same way, or the
 * encoded form would slip through into the excerpt.
 */
#include "logic/integrations/jira_writeback/jira_client.hpp"

#include <fmt/format.h>

#include "core/text.hpp"
#include "crypto/base64.hpp"
#include "logic/integrations/jira_writeback/jira_writeback_settings.hpp"
#include "logic/link_url.hpp"

namespace quorvel::logic {
namespace {

// Plain ASCII ranges, so the result does not depend on the locale and bytes from 0x80 up are
// always escaped. The caller adds the four punctuation marks that also stay as they are.
bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// Two upper-case hex digits for each byte: a slash becomes %2F and the byte 0x0A becomes %0A.
void append_escaped(std::string& out, unsigned char c) { out += fmt::format("%{:02X}", c); }

// Pairs (a, 1) and (b, 2) append "?a=1&b=2". The first separator is a question mark whatever the
// URL holds, so the request's URL must not carry a query of its own.
std::string with_query(const JiraRequest& request) {
  if (request.query.empty()) return request.url;
  std::string url = request.url;
  char separator = '?';
  for (const auto& [name, value] : request.query) {
    url += separator;
    url += form_encode(name);
    url += '=';
    url += form_encode(value);
    separator = '&';
  }
  return url;
}

}  // namespace

ServiceError credential_undecryptable_error() {
  return ServiceError::invalid_input("stored Jira credential cannot be decrypted");
}

Result<std::optional<JiraClient>> writeback_client_for_integration(
    const db::JiraIntegration& integration, bool allow_insecure_http,
    const crypto::EncryptionKey* key, std::shared_ptr<const outbound::OutgoingHttp> http) {
  if (!integration.jira_credential_enc || !integration.jira_auth_kind ||
      !integration.jira_base_url) {
    return std::nullopt;
  }
  const auto kind = parse_auth_kind(*integration.jira_auth_kind);
  if (!kind) return std::nullopt;
  const bool uses_api_v2 = *kind == JiraAuthKind::DcPat;
  std::optional<std::string> account_email;
  // The presence of an e-mail is what selects Basic authentication later, so an address stored
  // beside a personal access token is deliberately not passed on.
  if (*kind == JiraAuthKind::CloudBasic) {
    if (!integration.jira_account_email) return std::nullopt;
    account_email = integration.jira_account_email;
  }

  const std::string& base_url = *integration.jira_base_url;
  if (auto components = validate_base_url_components(base_url); !components) {
    return fail(std::move(components).error());
  }
  // Read around the white space the settings endpoints trim anyway, as the component check
  // above does. Plain http only where an administrator allowed it; a text that begins so but
  // does not parse is refused by the client builder below.
  const auto parsed = parse_absolute_url(text::trim(base_url));
  const bool https = parsed && parsed->scheme == "https";
  const bool allowed_http =
      allow_insecure_http && base_url.size() > 6 && base_url.starts_with("http://");
  if (!https && !allowed_http)
    return fail(ServiceError::invalid_input("Jira base URL must use https"));

  if (key == nullptr) return fail(credential_undecryptable_error());
  // The integration's id is part of what is authenticated, so a credential sealed for one record
  // does not open when it sits in another.
  auto secret = crypto::open(*key, *integration.jira_credential_enc,
                             crypto::record_id_associated_data(integration.id));
  if (!secret) return fail(credential_undecryptable_error());

  auto client = build_jira_client(
      base_url, uses_api_v2,
      JiraAuth{.account_email = std::move(account_email), .secret = std::move(*secret)},
      std::move(http));
  if (!client) return fail(std::move(client).error());
  return std::optional<JiraClient>(std::move(*client));
}

Result<JiraClient> build_jira_client(std::string_view base_url, bool uses_api_v2, JiraAuth auth,
                                     std::shared_ptr<const outbound::OutgoingHttp> http) {
  // The URL builders append "/rest/api/...", which would give a double slash if a trailing one
  // stayed. A path inside the base URL is kept: one ending in "/jira/" leads to
  // "/jira/rest/api/3/myself" for Cloud.
  const std::string_view trimmed = text::trim_trailing_slashes(text::trim(base_url));
  if (!parse_absolute_url(trimmed)) {
    return fail(ServiceError::invalid_input("jira base URL must be a valid URL"));
  }
  if (!http) http = outbound::curl_outgoing_http();
  return JiraClient{.base_url = std::string(trimmed),
                    .auth = std::move(auth),
                    .http = std::move(http),
                    .uses_api_v2 = uses_api_v2};
}

std::string_view jira_api_version(const JiraClient& client) {
  return client.uses_api_v2 ? "2" : "3";
}

std::string build_jira_issue_url(const JiraClient& client, std::string_view issue_key,
                                 std::string_view suffix) {
  std::string url =
      client.base_url + "/rest/api/" + std::string(jira_api_version(client)) + "/issue/";
  // Escaping keeps the key within one path segment: "A/B" becomes "A%2FB". The suffix is appended
  // as given, so it must already be valid in a URL.
  for (const char c : issue_key) {
    const auto byte = static_cast<unsigned char>(c);
    if (is_unreserved(byte) || c == '-' || c == '.' || c == '_' || c == '~') {
      url += c;
    } else {
      append_escaped(url, byte);
    }
  }
  url += '/';
  url += suffix;
  return url;
}

std::string jira_myself_url(const JiraClient& client) {
  return client.base_url + "/rest/api/" + std::string(jira_api_version(client)) + "/myself";
}

std::string jira_authorization(const JiraAuth& auth) {
  if (auth.account_email) {
    return "Basic " + crypto::base64_encode(*auth.account_email + ":" + auth.secret);
  }
  return "Bearer " + auth.secret;
}

std::vector<std::string> jira_redaction_secrets(const JiraAuth& auth) {
  if (!auth.account_email) return {auth.secret};
  // The secret cannot be found by searching inside its Base64 form, so that form is listed too,
  // built exactly as jira_authorization builds it.
  return {auth.secret, crypto::base64_encode(*auth.account_email + ":" + auth.secret)};
}

std::string redact_secrets(std::string text, const std::vector<std::string>& secrets) {
  for (const auto& secret : secrets) {
    // An empty secret would match at every position without moving the search on, and the loop
    // below would never end.
    if (secret.empty()) continue;
    std::string redacted;
    std::size_t from = 0;
    for (std::size_t at = text.find(secret); at != std::string::npos;
         at = text.find(secret, from)) {
      redacted.append(text, from, at - from);
      redacted += "***";
      // The search goes on behind the match in the unchanged text, so inserted stars are not
      // scanned for the same secret: "ab" in "xabyab" gives "x***y***".
      from = at + secret.size();
    }
    redacted.append(text, from, std::string::npos);
    text = std::move(redacted);
  }
  return text;
}

std::optional<std::uint64_t> parse_retry_after(std::string_view value) {
  return outbound::retry_after_seconds(value);
}

JiraOutcome send_jira_request(const JiraClient& client, const JiraRequest& request) {
  outbound::OutgoingRequest outgoing{
      .method = request.method,
      .url = with_query(request),
      .headers = {{"Authorization", jira_authorization(client.auth)}},
      .body = request.json_body};
  if (request.json_body) outgoing.headers.emplace_back("Content-Type", "application/json");

  const auto sent = client.http->send(
      outgoing, {.total = kJiraRequestTimeout, .max_body_bytes = kJiraMaxAnswerBytes});
  if (!sent) {
    return std::unexpected(JiraTransportError{
        .kind = sent.error().kind == outbound::OutgoingFailure::Timeout ? "timeout" : "connect"});
  }

  JiraAnswer answer{.status = sent->status, .retry_after_secs = std::nullopt};
  if (const auto retry_after = outbound::header_value(sent->headers, "Retry-After")) {
    answer.retry_after_secs = outbound::retry_after_seconds(*retry_after);
  }
  answer.body_text =
      text::replace_invalid_utf8(std::string_view(sent->body).substr(0, kJiraMaxAnswerBytes));
  // Redaction comes before the cut: a secret running across the 300th character would otherwise
  // lose its end, no longer match, and leave its beginning in the excerpt.
  answer.body_excerpt = std::string(text::first_chars(
      redact_secrets(answer.body_text, jira_redaction_secrets(client.auth)), kJiraExcerptChars));
  return answer;
}

}  // namespace quorvel::logic
