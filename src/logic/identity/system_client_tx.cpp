#include "logic/identity/system_client_tx.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

namespace quorvel::logic {
namespace {

constexpr std::string_view kCreatedActivity = "system_client_created";
constexpr std::string_view kUpdatedActivity = "system_client_updated";
constexpr std::string_view kTokenCreatedActivity = "system_client_token_created";
constexpr std::string_view kTokenRegeneratedActivity = "system_client_token_regenerated";

Result<void> check_future(Timestamp expiry) {
  if (expiry <= now()) {
    return fail(ServiceError::invalid_input("System client expiry must be in the future"));
  }
  return {};
}

// Absent, null or an empty list: the default scopes.
std::vector<std::string> requested_scopes(const std::optional<std::vector<std::string>>& scopes) {
  if (!scopes || scopes->empty()) return default_system_client_scopes();
  return *scopes;
}

// The metadata form of a time: numeric offset, as many fraction digits as it needs.
std::string metadata_time(Timestamp at) { return format_rfc3339(at, Rfc3339Style::PlusZero); }

// The columns whose stored value the update changed, in a fixed order.
std::vector<std::string> changed_fields(const db::SystemClientRecord& before,
                                        const db::SystemClientRecord& after) {
  std::vector<std::string> fields;
  if (before.description != after.description) fields.emplace_back("description");
  if (before.enabled != after.enabled) fields.emplace_back("enabled");
  if (before.expires_at != after.expires_at) fields.emplace_back("expires_at");
  if (before.name != after.name) fields.emplace_back("name");
  return fields;
}

// What issuing one more token and regenerating share: the client locked, the token prepared
// from the request (a refusal here touches nothing), then `before_issue` (regeneration revokes
// the live tokens there), the new token, and the activity record.
template <class BeforeIssue, class Describe>
Result<SystemClientWithToken> issue_for_client(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& client_id,
    const SystemClientTokenRequest& request, const crypto::SigningSecret& secret,
    const std::optional<db::SystemClientActor>& actor, std::string_view activity_type,
    BeforeIssue&& before_issue, Describe&& describe) {
  auto client = db::fetch_system_client_row(tx, client_id);
  if (!client) return fail(std::move(client.error()));
  auto prepared = prepare_system_client_token(*client, requested_scopes(request.scopes),
                                              request.name, request.expires_at);
  if (!prepared) return fail(std::move(prepared.error()));
  nlohmann::json metadata = nlohmann::json::object();
  if (auto done = before_issue(metadata); !done) return fail(std::move(done.error()));
  auto issued = issue_system_client_token(*prepared, tx, *client, secret);
  if (!issued) return fail(std::move(issued.error()));

  metadata["token_id"] = issued->record.id.to_string();
  metadata["token_name"] = issued->record.name;
  metadata["scopes"] = issued->record.scopes;
  metadata["expires_at"] = metadata_time(issued->record.expires_at);
  auto recorded =
      db::record_system_client_activity(tx, activities, activity_type, *client, actor,
                                        describe(*client, issued->record), std::move(metadata));
  if (!recorded) return fail(std::move(recorded.error()));
  return SystemClientWithToken{std::move(*client), std::move(*issued)};
}

}  // namespace

Result<SystemClientWithToken> create_system_client_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& team_id,
    const db::NewSystemClient& fields, const std::optional<std::vector<std::string>>& scopes,
    const std::optional<std::string>& token_name, const crypto::SigningSecret& secret,
    const std::optional<db::SystemClientActor>& actor) {
  if (auto future = check_future(fields.expires_at); !future) return fail(future.error());
  auto client = db::insert_system_client(tx, team_id, fields);
  if (!client) return fail(std::move(client.error()));
  // The first token lives as long as its client.
  auto prepared =
      prepare_system_client_token(*client, requested_scopes(scopes), token_name, std::nullopt);
  if (!prepared) return fail(std::move(prepared.error()));
  auto issued = issue_system_client_token(*prepared, tx, *client, secret);
  if (!issued) return fail(std::move(issued.error()));

  nlohmann::json metadata = nlohmann::json::object();
  metadata["enabled"] = client->enabled;
  metadata["expires_at"] = metadata_time(client->expires_at);
  metadata["token_id"] = issued->record.id.to_string();
  metadata["token_name"] = issued->record.name;
  metadata["scopes"] = issued->record.scopes;
  auto recorded = db::record_system_client_activity(
      tx, activities, kCreatedActivity, *client, actor,
      fmt::format("Created system client '{}'", client->name), std::move(metadata));
  if (!recorded) return fail(std::move(recorded.error()));
  return SystemClientWithToken{std::move(*client), std::move(*issued)};
}

Result<db::SystemClientRecord> update_system_client_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& client_id,
    const db::SystemClientChanges& changes, const std::optional<db::SystemClientActor>& actor) {
  if (changes.expires_at) {
    if (auto future = check_future(*changes.expires_at); !future) return fail(future.error());
  }
  // Locked first, so that concurrent changes of this client each compare against the
  // committed row and describe their own change.
  auto before = db::fetch_system_client_row(tx, client_id);
  if (!before) return fail(std::move(before.error()));
  auto after = db::update_system_client_row(tx, client_id, changes);
  if (!after) return fail(std::move(after.error()));

  const auto fields = changed_fields(*before, *after);
  nlohmann::json metadata = nlohmann::json::object();
  metadata["enabled"] = after->enabled;
  metadata["changed_fields"] = fields;
  if (before->name != after->name) metadata["previous_name"] = before->name;
  auto recorded = db::record_system_client_activity(
      tx, activities, kUpdatedActivity, *after, actor,
      fmt::format("Updated system client '{}'", after->name), std::move(metadata));
  if (!recorded) return fail(std::move(recorded.error()));
  return std::move(*after);
}

Result<SystemClientWithToken> create_system_client_token_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& client_id,
    const SystemClientTokenRequest& request, const crypto::SigningSecret& secret,
    const std::optional<db::SystemClientActor>& actor) {
  return issue_for_client(
      tx, activities, client_id, request, secret, actor, kTokenCreatedActivity,
      [](nlohmann::json&) -> Result<void> { return {}; },
      [](const db::SystemClientRecord& client, const db::SystemClientTokenRecord& token) {
        return fmt::format("Issued token '{}' for system client '{}'", token.name, client.name);
      });
}

Result<SystemClientWithToken> regenerate_system_client_token_tx(
    db::Tx& tx, const db::ActivityLogRepository& activities, const Uuid& client_id,
    const SystemClientTokenRequest& request, const crypto::SigningSecret& secret,
    const std::optional<db::SystemClientActor>& actor) {
  return issue_for_client(
      tx, activities, client_id, request, secret, actor, kTokenRegeneratedActivity,
      [&](nlohmann::json& metadata) -> Result<void> {
        auto revoked = db::revoke_all_system_client_tokens(tx, client_id);
        if (!revoked) return fail(std::move(revoked.error()));
        metadata["revoked_tokens"] = *revoked;
        return {};
      },
      [](const db::SystemClientRecord& client, const db::SystemClientTokenRecord&) {
        return fmt::format("Regenerated the token of system client '{}'", client.name);
      });
}

Result<bool> revoke_system_client_token_tx(db::Tx& tx, const db::ActivityLogRepository& activities,
                                           const Uuid& token_id,
                                           const std::optional<db::SystemClientActor>& actor) {
  // An id that names no token is the caller's mistake, not a revocation that found nothing
  // left to do (which a repeated revocation is).
  auto owner = db::find_system_client_of_token(tx, token_id);
  if (!owner) return fail(std::move(owner.error()));
  if (!owner->has_value()) return fail(ServiceError::not_found(token_id));
  return db::revoke_system_client_token_by_id(actor, tx, activities, token_id, false);
}

Result<bool> revoke_own_system_client_token_tx(db::Tx& tx,
                                               const db::ActivityLogRepository& activities,
                                               std::string_view token_hash,
                                               const db::SystemClientActor& actor) {
  auto token_id = db::find_unrevoked_system_client_token_id(tx, token_hash);
  if (!token_id) return fail(std::move(token_id.error()));
  if (!*token_id) return false;
  return db::revoke_system_client_token_by_id(actor, tx, activities, **token_id,
                                              /*via_logout=*/true);
}

}  // namespace quorvel::logic
