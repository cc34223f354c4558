/*
 * Manages the API clients of a team: reads clients and their tokens for answers, and turns a token
 * request into a signed JWT with a stored record. Issuing runs in two steps. The request is first
 * checked and defaulted into a prepared token without touching the database, then that prepared
 * token is signed and its digest inserted through the caller's executor. Reads go through the
 * logic class, which parses the textual IDs, asks its repositories and maps records to response
 * structs that the JSON functions then render. Errors travel back as failed results, and the first
 * one ends the call.
 */
#include "logic/identity/system_client.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "crypto/hash.hpp"
#include "logic/access/path_classification.hpp"

namespace quorvel::logic {
namespace {

// Given to a token whose requested name is absent or blank after trimming.
constexpr std::string_view kDefaultTokenName = "default";

// An absent time becomes an explicit JSON null, so the key stays in the object instead of
// disappearing.
nlohmann::ordered_json time_or_null(const std::optional<Timestamp>& at) {
  if (!at) return nullptr;
  return format_rfc3339(*at, Rfc3339Style::Z);
}

// The label names the bad ID in the message, so a malformed team ID reads "Invalid team id: "
// followed by the parser's reason. Callers run this before any repository call, so malformed text
// never reaches a query.
Result<Uuid> parse_id(std::string_view text, std::string_view label) {
  auto id = Uuid::parse(text);
  if (!id)
    return fail(ServiceError::invalid_input(fmt::format("Invalid {}: {}", label, id.error())));
  return *id;
}

}  // namespace

SystemClientResponse to_system_client_response(const db::SystemClientRecord& client) {
  return SystemClientResponse{.id = client.id.to_string(),
                              .team_id = client.team_id.to_string(),
                              .name = client.name,
                              .description = client.description,
                              .enabled = client.enabled,
                              .expires_at = client.expires_at,
                              .created_at = client.created_at,
                              .updated_at = client.updated_at,
                              .last_used_at = client.last_used_at};
}

// Neither the token's text nor its digest is among the fields copied, so listing tokens cannot
// reveal them. The revoked flag is taken from the record as it stands, not worked out from the
// revocation time.
SystemClientTokenResponse to_system_client_token_response(
    const db::SystemClientTokenRecord& token) {
  return SystemClientTokenResponse{.id = token.id.to_string(),
                                   .system_client_id = token.system_client_id.to_string(),
                                   .name = token.name,
                                   .scopes = token.scopes,
                                   .expires_at = token.expires_at,
                                   .created_at = token.created_at,
                                   .revoked_at = token.revoked_at,
                                   .is_revoked = token.is_revoked,
                                   .last_used_at = token.last_used_at};
}

// The ordered JSON type keeps keys in insertion order, so the order of these assignments is the
// order in the answer.
nlohmann::ordered_json to_json(const SystemClientResponse& client) {
  nlohmann::ordered_json json;
  json["id"] = client.id;
  json["teamId"] = client.team_id;
  json["name"] = client.name;
  // Both branches must have the same type, hence the wrapping; a default-constructed JSON value is
  // null.
  json["description"] =
      client.description ? nlohmann::ordered_json(*client.description) : nlohmann::ordered_json();
  json["enabled"] = client.enabled;
  json["expiresAt"] = format_rfc3339(client.expires_at, Rfc3339Style::Z);
  json["createdAt"] = format_rfc3339(client.created_at, Rfc3339Style::Z);
  json["updatedAt"] = format_rfc3339(client.updated_at, Rfc3339Style::Z);
  json["lastUsedAt"] = time_or_null(client.last_used_at);
  return json;
}

nlohmann::ordered_json to_json(const SystemClientTokenResponse& token) {
  nlohmann::ordered_json json;
  json["id"] = token.id;
  json["systemClientId"] = token.system_client_id;
  json["name"] = token.name;
  json["scopes"] = token.scopes;
  json["expiresAt"] = format_rfc3339(token.expires_at, Rfc3339Style::Z);
  json["createdAt"] = format_rfc3339(token.created_at, Rfc3339Style::Z);
  json["revokedAt"] = time_or_null(token.revoked_at);
  json["isRevoked"] = token.is_revoked;
  json["lastUsedAt"] = time_or_null(token.last_used_at);
  return json;
}

// Here the token's text sits beside its metadata, so this answer belongs only to the call that
// issued the token.
nlohmann::ordered_json to_json(const SystemClientWithTokenResponse& answer) {
  nlohmann::ordered_json json;
  json["systemClient"] = to_json(answer.system_client);
  json["tokenMeta"] = to_json(answer.token_meta);
  json["token"] = answer.token;
  return json;
}

// The full set that a token request is checked against; a scope missing here is refused as
// unsupported. The vector is built once, on first use, and callers share it by reference.
const std::vector<std::string>& system_client_scopes() {
  static const std::vector<std::string> scopes = {
      std::string(kScopeEvaluate),     std::string(kScopeMetricsWrite),
      std::string(kScopeEdgeSnapshot), std::string(kScopeAdminRead),
      std::string(kScopeFlagWrite),    std::string(kScopeCodeRefsWrite)};
  return scopes;
}

// A subset of the accepted scopes, without the edge snapshot and code refs ones. Token preparation
// does not fall back on it: a caller wanting these defaults must pass them in, since an empty list
// is refused there.
const std::vector<std::string>& default_system_client_scopes() {
  static const std::vector<std::string> scopes = {
      std::string(kScopeEvaluate), std::string(kScopeMetricsWrite), std::string(kScopeAdminRead),
      std::string(kScopeFlagWrite)};
  return scopes;
}

// Works only on its arguments: the enabled flag and default expiry come from the client record
// passed in, and the expiry is judged against the given instant. The checks run in the order
// client, expiry, name, scopes, and the first failure is the one reported.
Result<PreparedSystemClientToken> prepare_system_client_token(
    const db::SystemClientRecord& client, const std::vector<std::string>& scopes,
    const std::optional<std::string>& name, const std::optional<Timestamp>& expires_at,
    Timestamp at) {
  if (!client.enabled) {
    return fail(ServiceError::invalid_input("Cannot generate token for disabled system client"));
  }
  // A token may outlive its client's expiry; the guard refuses it once the client has expired.
  const Timestamp expiry = expires_at.value_or(client.expires_at);
  // An expiry equal to the given instant is already too late. With no requested expiry the
  // client's own is judged, so a client that has expired gets a token only if a later expiry is
  // requested.
  if (expiry <= at) {
    return fail(ServiceError::invalid_input("System client expiry must be in the future"));
  }

  // Trimming comes before both the default and the length check, so a name of three spaces becomes
  // the default and surrounding blanks do not count towards the limit.
  std::string token_name(name ? text::trim(*name) : std::string_view());
  if (token_name.empty()) token_name = kDefaultTokenName;
  // Refused here with a clear message rather than by the column as a server failure.
  if (text::char_count(token_name) > kMaxSystemClientTokenNameChars) {
    // The message spells the limit out, so it has to change together with the constant.
    return fail(
        ServiceError::invalid_input("System client token name must be 100 characters or fewer"));
  }

  // The set drops duplicates and sorts, so the stored and signed scopes do not depend on the
  // request's order. The same scope sent twice, once with spaces around it, ends up as one entry.
  std::set<std::string> accepted;
  for (const auto& requested : scopes) {
    const std::string_view scope = text::trim(requested);
    if (scope.empty()) continue;
    // Comparing the two iterators is valid because both calls return the same static vector;
    // returning it by value would break this.
    if (std::ranges::find(system_client_scopes(), scope) == system_client_scopes().end()) {
      return fail(
          ServiceError::invalid_input(fmt::format("Unsupported system client scope: {}", scope)));
    }
    accepted.emplace(scope);
  }
  // Blank entries are skipped rather than refused, so a list holding only blanks arrives here just
  // like an empty one.
  if (accepted.empty()) {
    return fail(ServiceError::invalid_input("At least one system client scope is required"));
  }

  return PreparedSystemClientToken{.name = std::move(token_name),
                                   .scopes = {accepted.begin(), accepted.end()},
                                   .expires_at = expiry};
}

// The roles are fixed and the admin flag is off for every client; what differs between tokens of
// one client is the scopes, times and the random token ID. That ID also keeps two otherwise
// identical tokens issued in the same second distinct, and so their digests too.
crypto::Claims system_client_claims(const PreparedSystemClientToken& prepared,
                                    const db::SystemClientRecord& client, Timestamp at) {
  return crypto::Claims{.sub = client.id.to_string(),
                        .username = client.name,
                        .is_admin = false,
                        .roles = {"Requester", "Approver"},
                        .exp = static_cast<std::uint64_t>(to_unix_seconds(prepared.expires_at)),
                        .iat = static_cast<std::uint64_t>(to_unix_seconds(at)),
                        .jti = Uuid::v4().to_string(),
                        .token_type = "system_client",
                        .team_id = client.team_id.to_string(),
                        .scopes = prepared.scopes,
                        .iss = std::string(crypto::kIssuer),
                        .aud = std::string(crypto::kAudience)};
}

// Expects a token that has passed preparation, as nothing is checked again here. Signing comes
// first because the row needs the digest of the finished text. If the insert fails, the signed
// text is dropped and the caller gets only the error.
Result<IssuedSystemClientToken> issue_system_client_token(const PreparedSystemClientToken& prepared,
                                                          db::Executor& executor,
                                                          const db::SystemClientRecord& client,
                                                          const crypto::SigningSecret& secret) {
  // The issue time is read at signing, separately from the instant used to judge the expiry.
  auto token = crypto::encode_jwt(system_client_claims(prepared, client, now()), secret);
  if (!token) {
    return fail(ServiceError::invalid_input(std::string(kFailedToCreateToken) + token.error()));
  }
  // Only the digest is stored; the text leaves with the answer and is never shown again.
  auto record = db::insert_system_client_token(executor, client.id, crypto::sha256_hex(*token),
                                               prepared.name, prepared.scopes, prepared.expires_at);
  if (!record) return fail(std::move(record.error()));
  return IssuedSystemClientToken{.record = std::move(*record), .token = std::move(*token)};
}

SystemClientLogic::SystemClientLogic(db::SystemClientRepository clients,
                                     db::SystemClientTokenRepository tokens)
    : clients_(std::move(clients)), tokens_(std::move(tokens)) {}

// Both repositories are built on the same pool.
SystemClientLogic::SystemClientLogic(const std::shared_ptr<db::Pool>& pool)
    : SystemClientLogic(db::SystemClientRepository(pool), db::SystemClientTokenRepository(pool)) {}

Result<SystemClientList> SystemClientLogic::list_system_clients(
    std::string_view team_id, const std::optional<std::string>& search, std::optional<bool> enabled,
    std::int64_t offset, std::int64_t limit) const {
  auto team = parse_id(team_id, "team id");
  if (!team) return fail(std::move(team.error()));
  auto page = clients_.list_by_team(*team, search, enabled, offset, limit);
  if (!page) return fail(std::move(page.error()));
  // The total comes from the repository's page, not from the number of items returned, and offset
  // and limit are passed on unchanged.
  SystemClientList list{.items = {}, .total = page->total};
  list.items.reserve(page->items.size());
  for (const auto& client : page->items) list.items.push_back(to_system_client_response(client));
  return list;
}

Result<SystemClientResponse> SystemClientLogic::get_system_client(std::string_view id) const {
  auto client_id = parse_id(id, "system client id");
  if (!client_id) return fail(std::move(client_id.error()));
  auto client = clients_.get_by_id(*client_id);
  if (!client) return fail(std::move(client.error()));
  return to_system_client_response(*client);
}

Result<std::vector<SystemClientTokenResponse>> SystemClientLogic::list_system_client_tokens(
    std::string_view id) const {
  auto client_id = parse_id(id, "system client id");
  if (!client_id) return fail(std::move(client_id.error()));
  // Tokens of a client that does not exist are not an empty list.
  if (auto client = clients_.get_by_id(*client_id); !client) return fail(std::move(client.error()));
  auto tokens = tokens_.list_for_client(*client_id);
  if (!tokens) return fail(std::move(tokens.error()));
  std::vector<SystemClientTokenResponse> answers;
  answers.reserve(tokens->size());
  for (const auto& token : *tokens) answers.push_back(to_system_client_token_response(token));
  return answers;
}

}  // namespace quorvel::logic
