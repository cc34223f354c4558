// The context store's statements on a caller's transaction: the row lock, the read of a context
// with its entries, its deletion and its change. None of them begins, commits or rolls back;
// after a failure the caller drops the transaction, which rolls it back.
//
// Deleting a context removes its entries and, by cascade, every stage's link to it.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/context_records.hpp"
#include "database/feature_records.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {

// "Context key already exists for team": the answer to a new key that another context of the
// team holds.
inline constexpr std::string_view kContextKeyTaken = "Context key already exists for team";

// Locks the context row (FOR UPDATE) until the transaction ends, so that a concurrent change or
// deletion of the same context waits. NotFound carrying the id when there is no such context.
Result<void> lock_context(Tx& tx, const Uuid& id);

// The context with its entries by value (as the database orders text). NotFound carrying the id
// when there is no such context.
Result<ContextRow> read_context_in_transaction(Tx& tx, const Uuid& id);

// Reads the context (NotFound when there is none), then deletes its entries and the context.
Result<void> delete_context_rows(Tx& tx, const Uuid& id);

// Sets the key (the current one when none is given; the write happens either way) and, when
// entries are given, replaces every entry by a new one per text, in list order; answers the
// context as it then stands. A new key that another context of the team holds is
// RecordAlreadyExists kContextKeyTaken.
Result<ContextRow> write_context_update(Tx& tx, const Uuid& id,
                                        const std::optional<std::string>& key,
                                        const std::optional<std::vector<std::string>>& entries);

// The flags of the team whose evaluation depends on the context: those with a stage linked to
// it, and those with an IN condition that names one of `keys` (a condition that names a
// context's key is evaluated against its entries). Each once, by key, with dependency edges.
Result<std::vector<Feature>> list_features_affected_by_context(Tx& tx, const Uuid& team_id,
                                                               const Uuid& context_id,
                                                               std::span<const std::string> keys);

}  // namespace quorvel::db
