/*
 * Validates and carries out the four writes on an SDK client: create, update, delete and key
 * rotation. Creation and update first run checks that need no database; the write and then the
 * activity record follow on the caller's transaction. Each step returns its error at once, so a
 * later step runs only if the earlier ones succeeded. Creation and rotation share one key source,
 * whose digest goes to the store while the clear key goes into the response.
 */
#include "logic/delivery/client_tx.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "logic/audit/activity_tx.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kClientEntityType = "client";
constexpr std::string_view kClientNameRange = "Client name must be between 3 and 100 characters";
constexpr std::string_view kClientNameTakenInTeam = "Client with same name in team";

// Fixes the entity type for the records written here, so callers supply only the activity type,
// the client's id and the details. The nested braces they pass as metadata become a JSON object,
// because each inner pair starts with a string.
Result<void> record_client_tx_activity(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                                       std::string_view activity_type, const Uuid& id,
                                       std::string description, nlohmann::json metadata,
                                       const std::optional<ActingUser>& actor) {
  return record_activity_in(tx, activity_log, kClientEntityType, activity_type, id,
                            std::move(description), std::move(metadata), actor);
}

// A key whose digest no client holds. Running out of attempts means the random source or the
// store is broken, which is no fault of the caller's: it is answered as a server failure.
Result<db::GeneratedApiKey> fresh_client_key(db::Tx& tx) {
  auto key = db::generate_unique_api_key(tx);
  // Only InvalidInput is rewritten below; a key that was found and errors of other kinds pass
  // through unchanged. Without this test, the generator's InvalidInput would reach the caller as
  // if the request had been wrong.
  if (key || key.error().kind() != ErrorKind::InvalidInput) return key;
  log::get(kClientLogTarget)->error("{}", key.error().message());
  return fail(ServiceError::database(DatabaseFailure{.message = key.error().text()}));
}

}  // namespace

Result<void> check_client_name(std::string_view name) {
  // The trimmed length decides the minimum, so "  ab  " counts as 2 and is refused despite its 6
  // characters. The untrimmed name is tested as well, because that is the text that gets stored:
  // 100 letters followed by blanks pass.
  const auto trimmed = text::char_count(text::trim(name));
  if (trimmed < kMinClientNameChars || trimmed > kMaxClientNameChars ||
      !text::fits_varchar(name, kMaxClientNameChars)) {
    return fail(ServiceError::invalid_input(std::string(kClientNameRange)));
  }
  return {};
}

Result<void> check_client_description(const std::optional<std::string>& description) {
  // An absent description passes. The text is counted untrimmed and in characters, so 500 pass and
  // 501 are refused, blanks included.
  if (description && text::char_count(*description) > kMaxClientDescriptionChars) {
    return fail(ServiceError::invalid_input("Client description must be 500 characters or fewer"));
  }
  return {};
}

Result<void> check_client_creation(const CreateClientRequest& request) {
  // The first failing check gives the answer, so a request with a bad name and bad origins reports
  // only the name.
  if (auto name = check_client_name(request.name); !name) return name;
  if (auto description = check_client_description(request.description); !description) {
    return description;
  }
  return check_new_client_origins(request.client_type, request.web_origins);
}

Result<void> check_client_change(const UpdateClientRequest& request) {
  // An absent name means no change and is not checked; a name that is given must meet the same
  // rule as at creation.
  if (request.name) {
    if (auto name = check_client_name(*request.name); !name) return name;
  }
  if (auto description = check_client_description(request.description); !description) {
    return description;
  }
  return check_changed_client_origins(request.client_type, request.web_origins);
}

Result<ClientResponse> create_client_tx(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                                        const Uuid& team_id, const Uuid& environment_id,
                                        const CreateClientRequest& request,
                                        const std::optional<ActingUser>& actor) {
  if (auto valid = check_client_creation(request); !valid) return fail(valid.error());
  // The name is looked up as sent, untrimmed, just as it is inserted below.
  auto taken = db::client_name_taken(tx, team_id, request.name);
  if (!taken) return fail(std::move(taken.error()));
  if (*taken) return fail(ServiceError::already_exists(std::string(kClientNameTakenInTeam)));
  if (auto environment = db::lock_team_environment_for_client(tx, team_id, environment_id);
      !environment) {
    return fail(std::move(environment.error()));
  }
  // Made only after the refusals above, so a request with a taken name or a foreign environment
  // generates no key.
  auto key = fresh_client_key(tx);
  if (!key) return fail(std::move(key.error()));

  // A request that leaves the enabled flag out creates an enabled client. The insert receives only
  // the key's digest.
  auto created = db::insert_client_in_tx(tx, team_id,
                                         db::NewSdkClient{.name = request.name,
                                                          .description = request.description,
                                                          .web_origins = request.web_origins,
                                                          .environment_id = environment_id,
                                                          .enabled = request.enabled.value_or(true),
                                                          .client_type = request.client_type},
                                         key->digest);
  if (!created) return fail(std::move(created.error()));
  if (auto recorded = record_client_tx_activity(tx, activity_log, "client_created", created->id,
                                                fmt::format("Created client '{}'", created->name),
                                                {{"client_id", created->id.to_string()},
                                                 {"client_name", created->name},
                                                 {"team_id", created->team_id.to_string()}},
                                                actor);
      !recorded) {
    return fail(std::move(recorded.error()));
  }
  // The response is built from the inserted row, so the clear key has to be added from the
  // generated pair.
  ClientResponse response = client_to_response(*created);
  response.api_key = std::move(key->key);
  return response;
}

Result<ClientResponse> update_client_tx(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                                        const Uuid& id, const UpdateClientRequest& request,
                                        const std::optional<ActingUser>& actor) {
  if (auto valid = check_client_change(request); !valid) return fail(valid.error());
  // Locked from the read to the commit: two partial changes must not undo each other's members.
  auto current = db::lock_client_in_tx(tx, id);
  if (!current) return fail(std::move(current.error()));
  db::SdkClient merged = std::move(*current);
  // Each test asks whether the member was given, not what it holds: enabled given as false still
  // disables the client, and an empty description replaces the stored one. Members left out keep
  // the values read under the lock.
  if (request.name) merged.name = *request.name;
  if (request.description) merged.description = request.description;
  if (request.enabled) merged.enabled = *request.enabled;
  if (request.client_type) merged.client_type = *request.client_type;

  // The origins travel beside the merged client as the request's own optional list, so that an
  // absent list stays distinct from a given one.
  auto updated = db::write_client_in_tx(tx, merged, request.web_origins);
  if (!updated) return fail(std::move(updated.error()));
  // The record takes its values from the written row, so after a rename it shows the new name.
  if (auto recorded = record_client_tx_activity(tx, activity_log, "client_updated", updated->id,
                                                fmt::format("Updated client '{}'", updated->name),
                                                {{"client_id", updated->id.to_string()},
                                                 {"client_name", updated->name},
                                                 {"enabled", updated->enabled}},
                                                actor);
      !recorded) {
    return fail(std::move(recorded.error()));
  }
  return client_to_response(*updated);
}

Result<void> delete_client_tx(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                              const DeletedClient& client, const std::optional<ActingUser>& actor) {
  // Another request may have deleted it since the caller read it.
  if (auto present = db::lock_client_in_tx(tx, client.id); !present) {
    return fail(std::move(present.error()));
  }
  if (auto deleted = db::delete_client_in_tx(tx, client.id); !deleted) return deleted;
  // The row is gone by now, so the record's name and team come from what the caller read before
  // the transaction.
  return record_client_tx_activity(tx, activity_log, "client_deleted", client.id,
                                   fmt::format("Deleted client '{}'", client.name),
                                   {{"client_id", client.id.to_string()},
                                    {"client_name", client.name},
                                    {"team_id", client.team_id}},
                                   actor);
}

Result<ClientResponse> rotate_client_key_tx(db::Tx& tx,
                                            const db::ActivityLogRepository& activity_log,
                                            const Uuid& id,
                                            const std::optional<ActingUser>& actor) {
  auto key = fresh_client_key(tx);
  if (!key) return fail(std::move(key.error()));
  // No lock is taken beforehand: the replacement itself reports an unknown id, and the key just
  // made is then dropped unused.
  auto rotated = db::replace_client_key_in_tx(tx, id, key->digest);
  if (!rotated) return fail(std::move(rotated.error()));
  if (auto recorded = record_client_tx_activity(
          tx, activity_log, "client_key_rotated", rotated->id,
          fmt::format("Rotated the API key of client '{}'", rotated->name),
          {{"client_id", rotated->id.to_string()},
           {"client_name", rotated->name},
           {"team_id", rotated->team_id.to_string()}},
          actor);
      !recorded) {
    return fail(std::move(recorded.error()));
  }
  ClientResponse response = client_to_response(*rotated);
  response.api_key = std::move(key->key);
  return response;
}

}  // namespace quorvel::logic
