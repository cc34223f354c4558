// Creation, deletion and change of a targeting context on a transaction that the caller (the
// context endpoints) began. The routines never begin, commit or roll back: the caller commits
// only after success, drops the transaction after a failure, and publishes the flags they
// answer only once the commit has succeeded.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"
#include "database/transaction.hpp"
#include "logic/identity/user.hpp"  // ActingUser
#include "logic/targeting/context_response.hpp"

namespace quorvel::logic {

// The longest key the store holds, in characters.
inline constexpr std::size_t kMaxContextKeyChars = 100;

// "Duplicate context entry" (InvalidInput) when a text occurs twice, compared byte for byte.
Result<void> check_duplicate_context_entries(std::span<const std::string> entries);

// What a creation or change may ask for, checked before any transaction: a key that is blank
// once trimmed of white space ("Context key cannot be empty") or longer than the store holds
// ("Context key must be at most 100 characters"), an empty entry text ("Context entry cannot be
// empty") or one given twice. All InvalidInput. The key's characters are counted without its
// surrounding white space, and again as sent, since it is stored as sent.
Result<void> check_context_input(const std::optional<std::string>& key,
                                 const std::optional<std::vector<std::string>>& entries);

// One activity record of entity type "context" on the transaction; without an actor it names
// none. A failed insert fails the caller's change.
Result<void> record_context_activity(db::Tx& tx, const db::ActivityLogRepository& activity_log,
                                     std::string_view activity_type, const Uuid& context_id,
                                     std::string description, nlohmann::json metadata,
                                     const std::optional<ActingUser>& actor);

struct ContextChange {
  ContextResponse context;  // as it stands after the change
  // The flags whose evaluation the change alters; for an update, empty when neither the key
  // nor the set of values changed.
  std::vector<Uuid> affected_features;
};

// Checks the input again (check_context_input), creates the context in the team with its
// entries and records "context_created"; answers the context as stored (entries by value) and
// the flags whose IN conditions name its key. A team id text that is not a UUID is InvalidInput
// with the parser's sentence; a team that does not exist is NotFound; a key the team holds is
// RecordAlreadyExists.
Result<ContextChange> create_context_tx(db::Tx& tx, std::string_view team_id,
                                        const std::string& key,
                                        const std::vector<std::string>& entries,
                                        const std::optional<ActingUser>& caller,
                                        const db::ActivityLogRepository& activity_log);

// Locks the context, deletes it with its entries (stage links go by cascade) and records
// "context_deleted". Answers the flags whose evaluation the deletion changes, found before it.
// An id text that is not a UUID is InvalidInput with the parser's sentence; a missing context
// is NotFound.
Result<std::vector<Uuid>> delete_context_in_transaction(
    db::Tx& tx, const db::ActivityLogRepository& activity_log, std::string_view id,
    const std::optional<ActingUser>& actor);

// Checks the input again (check_context_input), locks the context, applies the change and,
// when the key or the set of entry values changed, records "context_updated".
Result<ContextChange> update_context_in_transaction(
    db::Tx& tx, std::string_view id, const std::optional<std::string>& key,
    const std::optional<std::vector<std::string>>& entries, const std::optional<ActingUser>& caller,
    const db::ActivityLogRepository& activity_log);

}  // namespace quorvel::logic
