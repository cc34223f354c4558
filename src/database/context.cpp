/*
 * Runs the SQL that locks, reads, changes and deletes one context with its entries, and finds the
 * flags that depend on it. Each function works on the caller's transaction and stops at its first
 * failed statement, leaving what it already wrote to be undone by the caller's rollback. Deletion
 * and update both start from the same read, which is what turns an unknown id into NotFound. The
 * flag lookup stands apart and never touches the context's own rows.
 */
#include "database/context.hpp"

#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/feature_repository.hpp"
#include "database/query_builder.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kLockContextSql = "SELECT id FROM contexts WHERE id = $1 FOR UPDATE";

constexpr std::string_view kContextByIdSql = "SELECT id, team_id, key FROM contexts WHERE id = $1";

constexpr std::string_view kEntriesOfContextSql =
    "SELECT id, value FROM context_entries WHERE context_id = $1 ORDER BY value";

constexpr std::string_view kDeleteContextEntriesSql =
    "DELETE FROM context_entries WHERE context_id = $1";

constexpr std::string_view kDeleteContextSql = "DELETE FROM contexts WHERE id = $1";

// `id <> $3` leaves out the context being changed, so its own row never counts as a holder of the
// key.
constexpr std::string_view kContextKeyHeldSql =
    "SELECT 1 FROM contexts WHERE team_id = $1 AND key = $2 AND id <> $3";

constexpr std::string_view kSetContextKeySql = "UPDATE contexts SET key = $1 WHERE id = $2";

constexpr std::string_view kInsertContextEntrySql =
    "INSERT INTO context_entries (id, context_id, value) VALUES ($1, $2, $3)";

// The flags behind the stages linked to the context, and those whose IN conditions name one of
// the keys with a JSON string, which the criteria reader expands into the context's values.
constexpr std::string_view kFeaturesAffectedByContextTail = R"(
  WHERE f.team_id = $1 AND f.id IN (
    SELECT s.feature_id
      FROM feature_stage_contexts fsc
      JOIN features_pipeline_stages s ON s.id = fsc.stage_id
     WHERE fsc.context_id = $2
    UNION
    SELECT s.feature_id
      FROM rule_conditions rc
      JOIN rule_groups g ON g.id = rc.group_id
      JOIN feature_stage_criteria sc ON sc.id = g.criteria_id
      JOIN features_pipeline_stages s ON s.id = sc.stage_id
     WHERE rc.operator = 'IN'
       AND jsonb_typeof(rc.value) = 'string'
       AND rc.value #>> '{}' = ANY($3::text[]))
  ORDER BY f.key)";

}  // namespace

Result<void> lock_context(Tx& tx, const Uuid& id) {
  auto locked = tx.exec(kLockContextSql, id);
  if (!locked) {
    // Passed on as the client reported it; logged here since no mapping sees it.
    if (locked.error().kind() == ErrorKind::DatabaseError) {
      log_failure(locked.error().database_failure());
    }
    return std::unexpected(locked.error());
  }
  // A SELECT that matches no row succeeds and locks nothing, so the empty result has to be turned
  // into NotFound here.
  if (locked->empty()) return fail(ServiceError::not_found(id));
  return {};
}

// Takes two statements: the context's own row, which must exist, then its entries. No entry rows
// is a valid result and gives an empty list.
Result<ContextRow> read_context_in_transaction(Tx& tx, const Uuid& id) {
  auto head = one_row(tx.exec(kContextByIdSql, id), id);
  if (!head) return std::unexpected(head.error());
  auto context = decoded([&] {
    return ContextRow{read_uuid((*head)[0]), read_uuid((*head)[1]), read_text((*head)[2]), {}};
  });
  if (!context) return context;
  auto entries = mapped(tx.exec(kEntriesOfContextSql, id), id);
  if (!entries) return std::unexpected(entries.error());
  // The lambda fills `context->entries` in place; the `true` it returns carries no information,
  // only the error side of `read` matters.
  auto read = decoded([&] {
    context->entries.reserve(entries->size());
    for (const auto& row : *entries) {
      context->entries.push_back(ContextEntryRow{read_uuid(row[0]), read_text(row[1])});
    }
    return true;
  });
  if (!read) return std::unexpected(read.error());
  return context;
}

// The read comes first because a DELETE that matches no row is not an error in SQL: without it, an
// unknown id would be reported as deleted.
Result<void> delete_context_rows(Tx& tx, const Uuid& id) {
  if (auto context = read_context_in_transaction(tx, id); !context) {
    return std::unexpected(context.error());
  }
  if (auto deleted = mapped(tx.exec(kDeleteContextEntriesSql, id), id); !deleted) {
    return std::unexpected(deleted.error());
  }
  if (auto deleted = mapped(tx.exec(kDeleteContextSql, id), id); !deleted) {
    return std::unexpected(deleted.error());
  }
  return {};
}

Result<ContextRow> write_context_update(Tx& tx, const Uuid& id,
                                        const std::optional<std::string>& key,
                                        const std::optional<std::vector<std::string>>& entries) {
  auto current = read_context_in_transaction(tx, id);
  if (!current) return current;
  const std::string& new_key = key ? *key : current->key;
  // An unchanged key skips the lookup. Renaming "beta" to "beta" goes straight to the write, while
  // "beta" to "gamma" first asks whether another context of the team holds "gamma".
  if (new_key != current->key) {
    auto held = mapped(tx.exec(kContextKeyHeldSql, current->team_id, new_key, id), id);
    if (!held) return std::unexpected(held.error());
    if (!held->empty()) return fail(ServiceError::already_exists(std::string(kContextKeyTaken)));
  }
  if (auto written = mapped(tx.exec(kSetContextKeySql, new_key, id), id); !written) {
    return std::unexpected(written.error());
  }
  // No list leaves the entries alone; an empty list deletes them all. Every text gets a fresh id,
  // so going from {a} to {a, b} gives "a" a new entry id too.
  if (entries) {
    if (auto deleted = mapped(tx.exec(kDeleteContextEntriesSql, id), id); !deleted) {
      return std::unexpected(deleted.error());
    }
    for (const auto& value : *entries) {
      if (auto inserted = mapped(tx.exec(kInsertContextEntrySql, Uuid::v4(), id, value), id);
          !inserted) {
        return std::unexpected(inserted.error());
      }
    }
  }
  // Read back rather than built from the arguments, so the entries carry their new ids and come in
  // the database's order: given {b, a}, the answer lists a before b.
  return read_context_in_transaction(tx, id);
}

// With no `keys`, the `= ANY` test matches nothing and only flags with a linked stage are found.
// The UNION inside `IN` keeps a flag that qualifies both ways from appearing twice.
Result<std::vector<Feature>> list_features_affected_by_context(Tx& tx, const Uuid& team_id,
                                                               const Uuid& context_id,
                                                               std::span<const std::string> keys) {
  const std::string sql = std::string(FEATURE_SELECT) + std::string(kFeaturesAffectedByContextTail);
  auto features =
      read_features(tx.exec(sql, team_id, context_id,
                            std::vector<std::string>(keys.begin(), keys.end())));
  if (!features) return features;
  return attach_dependencies(tx, std::move(*features));
}

}  // namespace quorvel::db
