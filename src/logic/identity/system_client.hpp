// System clients as the API shows them, the issuing of their scoped access tokens, and the
// service through which the reading endpoints reach the store.
//
// Writes (creation, update, tokens) do not pass through the service: their endpoints run them
// inside transactions of their own, together with their activity records
// (logic/identity/system_client_tx.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "crypto/jwt.hpp"
#include "database/executor.hpp"
#include "database/identity/system_client.hpp"

namespace quorvel::logic {

// --- answers -------------------------------------------------------------------------------

// A client as the API shows it (ids as lower-case hyphenated text).
struct SystemClientResponse {
  std::string id;
  std::string team_id;
  std::string name;
  std::optional<std::string> description;
  bool enabled = true;
  Timestamp expires_at;
  Timestamp created_at;
  Timestamp updated_at;
  std::optional<Timestamp> last_used_at;
  bool operator==(const SystemClientResponse&) const = default;
};

// A token as the API shows it: never its digest, never its text.
struct SystemClientTokenResponse {
  std::string id;
  std::string system_client_id;
  std::string name;
  std::vector<std::string> scopes;  // in stored order
  Timestamp expires_at;
  Timestamp created_at;
  std::optional<Timestamp> revoked_at;
  bool is_revoked = false;
  std::optional<Timestamp> last_used_at;
  bool operator==(const SystemClientTokenResponse&) const = default;
};

// The one answer that shows a token's text: right after it was issued.
struct SystemClientWithTokenResponse {
  SystemClientResponse system_client;
  SystemClientTokenResponse token_meta;
  std::string token;
};

struct SystemClientList {
  std::vector<SystemClientResponse> items;  // newest first
  std::int64_t total = 0;                   // every match, regardless of paging
};

SystemClientResponse to_system_client_response(const db::SystemClientRecord& client);
SystemClientTokenResponse to_system_client_token_response(const db::SystemClientTokenRecord& token);

// JSON in the key order the API fixes; absent values are null, times RFC 3339 in UTC.
nlohmann::ordered_json to_json(const SystemClientResponse& client);
nlohmann::ordered_json to_json(const SystemClientTokenResponse& token);
nlohmann::ordered_json to_json(const SystemClientWithTokenResponse& answer);

// --- scopes and token issuance ---------------------------------------------------------------

// The scope words a token may carry, and those it gets when none are asked for.
const std::vector<std::string>& system_client_scopes();
const std::vector<std::string>& default_system_client_scopes();

// Token names are kept in a column of this many characters.
inline constexpr std::size_t kMaxSystemClientTokenNameChars = 100;

// The prefix of the messages of a failed signing, which is the server's fault.
inline constexpr std::string_view kFailedToCreateToken = "Failed to create token: ";

struct PreparedSystemClientToken {
  std::string name;
  std::vector<std::string> scopes;  // distinct, in ascending byte order
  Timestamp expires_at;
  bool operator==(const PreparedSystemClientToken&) const = default;
};

// The checks before a token is issued, in this order, each InvalidInput:
//  - the client must be enabled ("Cannot generate token for disabled system client");
//  - the expiry (`expires_at`, else the client's own) must lie after `at`
//    ("System client expiry must be in the future");
//  - the name is trimmed, blank or absent becomes "default", and it must fit its column
//    ("System client token name must be 100 characters or fewer");
//  - every scope is trimmed; blank ones are skipped, any other word than the six fails
//    ("Unsupported system client scope: <trimmed>"); none left fails
//    ("At least one system client scope is required").
// `scopes` are taken as given: the caller replaces an empty list by the defaults first.
Result<PreparedSystemClientToken> prepare_system_client_token(
    const db::SystemClientRecord& client, const std::vector<std::string>& scopes,
    const std::optional<std::string>& name, const std::optional<Timestamp>& expires_at,
    Timestamp at = now());

struct IssuedSystemClientToken {
  db::SystemClientTokenRecord record;
  std::string token;  // the clear text, to be shown once and never stored
};

// The claims a prepared token is signed with, issued at `at` under a fresh `jti`.
crypto::Claims system_client_claims(const PreparedSystemClientToken& prepared,
                                    const db::SystemClientRecord& client, Timestamp at);

// Signs a token for `client` and stores its digest on `executor` (the caller's transaction;
// nothing is committed here). A signing failure is InvalidInput "Failed to create token: ...".
Result<IssuedSystemClientToken> issue_system_client_token(const PreparedSystemClientToken& prepared,
                                                          db::Executor& executor,
                                                          const db::SystemClientRecord& client,
                                                          const crypto::SigningSecret& secret);

// --- the reading service -----------------------------------------------------------------

class SystemClientLogic {
 public:
  SystemClientLogic(db::SystemClientRepository clients, db::SystemClientTokenRepository tokens);
  // Over repositories of `pool`. The service holds nothing else, so it is cheap to make where
  // it is used.
  explicit SystemClientLogic(const std::shared_ptr<db::Pool>& pool);

  // Ids arrive as text in any form Uuid::parse reads; a malformed one is InvalidInput
  // "Invalid team id: ..." / "Invalid system client id: ..." with the parser's reason, and
  // nothing is read.

  // The team's clients, newest first (see SystemClientRepository::list_by_team).
  Result<SystemClientList> list_system_clients(std::string_view team_id,
                                               const std::optional<std::string>& search,
                                               std::optional<bool> enabled, std::int64_t offset,
                                               std::int64_t limit) const;
  // NotFound when there is no such client.
  Result<SystemClientResponse> get_system_client(std::string_view id) const;
  // Every token of the client, newest first; NotFound when there is no such client.
  Result<std::vector<SystemClientTokenResponse>> list_system_client_tokens(
      std::string_view id) const;

 private:
  db::SystemClientRepository clients_;
  db::SystemClientTokenRepository tokens_;
};

}  // namespace quorvel::logic
