// The context store: a team's targeting contexts (table `contexts`) with their values (table
// `context_entries`).
//
// Two ways in. The statements on a caller's transaction (the row lock, the reads, the create,
// change and deletion of a context) never begin, commit or roll back: after a failure the caller
// drops the transaction, which rolls it back. `ContextRepository` runs on the pool: its reads
// borrow a connection per statement, and each of its writes runs those same statements in one
// transaction of its own.
//
// Neither checks access rights or input rules (blank keys, repeated or empty values): callers
// do. Keys and values are stored exactly as received. Deleting a context removes its entries
// and, by cascade, every stage's link to it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"
#include "database/targeting/context_records.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {

// "Context key already exists for team": the answer to a key that another context of the team
// holds.
inline constexpr std::string_view kContextKeyTaken = "Context key already exists for team";

// --- Reads on any executor --------------------------------------------------------------------

// The context with its entries by value (as the database orders text). NotFound carrying the id
// when there is no such context.
Result<ContextRow> read_context(Executor& executor, const Uuid& id);

// The contexts a statement selects (its columns: id, team_id, key), in its order, each with its
// entries, which one more statement reads for all of them.
Result<std::vector<ContextRow>> read_contexts(Executor& executor, std::string_view sql,
                                              std::span<const Param> params);

// --- On a caller's transaction ------------------------------------------------------------------

// Locks the context row (FOR UPDATE) until the transaction ends, so that a concurrent change or
// deletion of the same context waits. NotFound carrying the id when there is no such context.
Result<void> lock_context(Tx& tx, const Uuid& id);

// read_context on the transaction.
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

// A new context of the team with one entry per text, read back (entries by value). The team row
// is share-locked, so that the team cannot go while the context is written: NotFound carrying
// the team id when there is no such team; RecordAlreadyExists kContextKeyTaken when the team
// has a context with exactly this key.
Result<ContextRow> create_context_in_tx(Tx& tx, const Uuid& team_id, std::string_view key,
                                        std::span<const std::string> entries);

// A new context and the flags whose IN conditions name its key: they read its values from now on.
struct ContextCreation {
  ContextRow created;
  std::vector<Uuid> affected_features;
};

// create_context_in_tx, then the flags it affects.
Result<ContextCreation> add_context(Tx& tx, const Uuid& team_id, std::string_view key,
                                    std::span<const std::string> entries);

// A change of a context as its callers need it: the context before and after, and the flags
// whose evaluation depends on it under either key (see list_feature_ids_affected_by_context).
struct ContextRevision {
  ContextRow before;
  ContextRow after;
  std::vector<Uuid> affected_features;
};

// Locks the context, reads it, applies write_context_update and finds the flags that depend on
// the context under its old or its new key. NotFound carrying the id when there is no such
// context.
Result<ContextRevision> revise_context(Tx& tx, const Uuid& id,
                                       const std::optional<std::string>& key,
                                       const std::optional<std::vector<std::string>>& entries);

// A deleted context and the flags that depended on it, found before its links went.
struct ContextRemoval {
  ContextRow removed;
  std::vector<Uuid> affected_features;
};

// Locks the context, finds the flags that depend on it, then delete_context_rows. NotFound
// carrying the id when there is no such context.
Result<ContextRemoval> remove_context(Tx& tx, const Uuid& id);

// The flags of the team whose evaluation depends on the context: those with a stage linked to
// it, and those with an IN condition that names one of `keys` (a condition that names a
// context's key is evaluated against its entries). Each once, by flag key.
Result<std::vector<Uuid>> list_feature_ids_affected_by_context(Executor& executor,
                                                               const Uuid& team_id,
                                                               const Uuid& context_id,
                                                               std::span<const std::string> keys);

// --- On the pool
// ----------------------------------------------------------------------------------

// One page of a team's contexts (by key) and the number of all that match, whatever the paging.
// The two are separate statements and may disagree under concurrent changes.
struct ContextPage {
  std::vector<ContextRow> contexts;
  std::int64_t total = 0;
};

class ContextRepository {
 public:
  explicit ContextRepository(std::shared_ptr<Pool> pool);

  // NotFound carrying the id when there is no such context.
  Result<ContextRow> get_context_by_id(const Uuid& id) const;

  // Listings answer the team's contexts ordered by key, each with its entries by value (one
  // statement for the entries of all listed contexts). A key filter keeps the keys that contain
  // it without regard to letter case; it matches literally ('%', '_' and '\' are no wildcards),
  // and an empty one keeps every key. A team id of no team lists nothing.
  Result<std::vector<ContextRow>> get_contexts(const Uuid& team_id,
                                               const std::optional<std::string>& key) const;
  // Pages count from 1: an earlier page, or a negative page size, is InvalidInput before
  // anything is read. A page size of 0 answers the total only.
  Result<ContextPage> get_contexts_paginated(const Uuid& team_id,
                                             const std::optional<std::string>& key,
                                             std::int32_t page, std::int32_t page_size) const;
  // An offset below 0 counts as 0, a limit below 1 as 1.
  Result<ContextPage> get_contexts_with_offset(const Uuid& team_id,
                                               const std::optional<std::string>& key,
                                               std::int64_t offset, std::int64_t limit) const;

  // Each write is one transaction; its errors are those of the routine it runs.
  //
  // add_context.
  Result<ContextCreation> create_context(const Uuid& team_id, std::string_view key,
                                         std::span<const std::string> entries) const;
  // revise_context.
  Result<ContextRevision> update_context(
      const Uuid& id, const std::optional<std::string>& key,
      const std::optional<std::vector<std::string>>& entries) const;
  // remove_context.
  Result<ContextRemoval> delete_context(const Uuid& id) const;

  // Another repository over the same pool.
  std::unique_ptr<ContextRepository> rebind() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
