// How an inbound Jira delivery proves where it comes from. The webhook path is public, so each
// delivery must carry either the integration's shared inbound secret (stored only as its
// SHA-256 digest) or Jira's native webhook signature: an HMAC-SHA-256 of the raw body under the
// integration's sealed native webhook secret. Either proof alone suffices; every failure, of
// whatever kind, ends in the same refusal, so a caller learns nothing about which integrations
// exist or which check failed.
//
// Both comparisons run over their whole length: how long they take does not tell how much of a
// guess was right. Presented secrets are never stored or logged.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "crypto/secret_box.hpp"
#include "database/integrations/jira_integration.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kJiraEventsLogTarget = "cindral_backend::rest::jira_events";

// The request headers these checks read; names match in any letter case.
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kJiraSecretHeader = "X-Quorvel-Jira-Secret";
inline constexpr std::string_view kHubSignatureHeader = "X-Hub-Signature";

// The first value of each header the checks read, as the request carried it (views into the
// request, which must outlive the head); none when the header was not sent.
struct JiraInboundHead {
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> jira_secret;
  std::optional<std::string_view> hub_signature;
};

// The presented inbound secret. A Bearer value of `Authorization` (exactly "Bearer " after
// trimming, the value visible ASCII or tabs only) wins, right or wrong; otherwise the trimmed,
// non-empty `X-Quorvel-Jira-Secret` of visible ASCII; otherwise none.
std::optional<std::string> extract_inbound_secret(const JiraInboundHead& head);

// True only when a secret was presented and its SHA-256 hex digest equals `secret_hash`.
bool verify_inbound_secret(const std::optional<std::string>& candidate,
                           std::string_view secret_hash);

// True only when `X-Hub-Signature` is "sha256=" and 64 hex digits (either case) that equal the
// HMAC-SHA-256 of `body` exactly as received, keyed by the integration's native webhook secret
// opened under `key` (the server encryption key; null when none is configured). A secret that
// cannot be opened fails the check and is warned about once per integration for the life of the
// process ("Jira integration {id}: native webhook secret cannot be decrypted").
bool verify_native_signature(const JiraInboundHead& head, const db::JiraIntegration& integration,
                             std::string_view body, const crypto::EncryptionKey* key);

// The shared secret first; the signature only when the secret did not prove the delivery.
bool authenticate_inbound_delivery(const JiraInboundHead& head,
                                   const db::JiraIntegration& integration, std::string_view body,
                                   const crypto::EncryptionKey* key);

// The one answer to every unknown, disabled or unproven delivery: Unauthorized "unknown
// integration or wrong secret", answered 401 with neither code nor details.
ServiceError refuse_inbound_delivery();

}  // namespace quorvel::logic
