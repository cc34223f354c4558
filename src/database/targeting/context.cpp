/*
 * Reads and changes contexts, each a key within a team plus a list of entry values, and finds the
 * features that a change touches. Reads of whole contexts go through read_contexts, which fetches
 * the context rows and then the entries of them all in one more statement. add_context,
 * revise_context and remove_context build on the smaller steps and answer the context together
 * with the affected feature ids. Nothing here commits, so rows written and locks taken stand or
 * fall with the caller's Tx. Revising and removing lock the context before reading it, so that
 * what they report is what they change.
 */
#include "database/targeting/context.hpp"

#include <string_view>
#include <utility>

#include <pqxx/except>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"

namespace quorvel::db {
namespace {

// The row stays locked until the transaction ends, so a second revise or remove of the same
// context waits here.
constexpr std::string_view kLockContextSql = "SELECT id FROM contexts WHERE id = $1 FOR UPDATE";

// KEY SHARE is what the foreign key of the new row takes itself; taken first, it turns a team
// that does not exist (or is being deleted) into NotFound instead of a failed insert.
constexpr std::string_view kLockTeamOfNewContextSql =
    "SELECT id FROM teams WHERE id = $1 FOR KEY SHARE";

constexpr std::string_view kContextByIdSql = "SELECT id, team_id, key FROM contexts WHERE id = $1";

// The entries of several contexts at once, each row with the place of its context in the list
// (counted from 1), by place and then by value.
constexpr std::string_view kEntriesOfContextsSql = R"(
  SELECT p.place, e.id, e.value
    FROM unnest($1::uuid[]) WITH ORDINALITY AS p(context_id, place)
    JOIN context_entries e ON e.context_id = p.context_id
   ORDER BY p.place, e.value)";

constexpr std::string_view kDeleteContextEntriesSql =
    "DELETE FROM context_entries WHERE context_id = $1";

constexpr std::string_view kDeleteContextSql = "DELETE FROM contexts WHERE id = $1";

constexpr std::string_view kTeamContextKeySql =
    "SELECT 1 FROM contexts WHERE team_id = $1 AND key = $2";

// Leaves out the context being changed, whose own row must not count as a clash.
constexpr std::string_view kOtherContextKeySql =
    "SELECT 1 FROM contexts WHERE team_id = $1 AND key = $2 AND id <> $3";

constexpr std::string_view kInsertContextSql =
    "INSERT INTO contexts (id, team_id, key) VALUES ($1, $2, $3) RETURNING id, team_id, key";

// The key is $1 and the id $2, so the arguments go in that order.
constexpr std::string_view kSetContextKeySql = "UPDATE contexts SET key = $1 WHERE id = $2";

// All values in one statement; each row gets the id drawn for it.
constexpr std::string_view kInsertContextEntriesSql = R"(
  INSERT INTO context_entries (id, context_id, value)
  SELECT e.id, $1, e.value FROM unnest($2::uuid[], $3::text[]) AS e(id, value))";

// The flags behind the stages linked to the context, and those whose IN conditions name one of
// the keys with a JSON string, which the criteria reader expands into the context's values.
constexpr std::string_view kFeatureIdsAffectedByContextSql = R"(
  SELECT f.id FROM features f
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

// A key that another context of the team holds; `except` leaves the changed context out.
Result<void> check_context_key_free(Tx& tx, const Uuid& team_id, std::string_view key,
                                    const std::optional<Uuid>& except) {
  // The search stays within the team, so two teams may use the same key.
  auto held = except ? mapped(tx.exec(kOtherContextKeySql, team_id, key, *except))
                     : mapped(tx.exec(kTeamContextKeySql, team_id, key));
  if (!held) return std::unexpected(held.error());
  // A returned row is enough to refuse the key; its content is not read.
  if (!held->empty()) return fail(ServiceError::already_exists(std::string(kContextKeyTaken)));
  return {};
}

Result<void> insert_context_entries(Tx& tx, const Uuid& context_id,
                                    std::span<const std::string> entries) {
  if (entries.empty()) return {};
  std::vector<Uuid> ids;
  ids.reserve(entries.size());
  // One id per value, as unnest pairs the two arrays by position. Repeated values are not merged
  // here: "a", "b", "a" is sent as three rows.
  for (std::size_t i = 0; i < entries.size(); ++i) ids.push_back(Uuid::v4());
  auto inserted = mapped(tx.exec(kInsertContextEntriesSql, context_id, ids,
                                 std::vector<std::string>(entries.begin(), entries.end())));
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

}  // namespace

// The given SQL must select id, team_id and key as its first three columns, because they are read
// by position. Its row order is the order of the answer.
Result<std::vector<ContextRow>> read_contexts(Executor& executor, std::string_view sql,
                                              std::span<const Param> params) {
  auto rows = mapped(executor.exec_bound(sql, params));
  if (!rows) return std::unexpected(rows.error());
  auto contexts = decoded([&] {
    std::vector<ContextRow> heads;
    heads.reserve(rows->size());
    for (const auto& row : *rows) {
      heads.push_back(ContextRow{read_uuid(row[0]), read_uuid(row[1]), read_text(row[2]), {}});
    }
    return heads;
  });
  // Passes on a decoding failure and also ends an empty answer here, which saves the entries
  // statement.
  if (!contexts || contexts->empty()) return contexts;

  // The ids are listed in the order of the contexts, so place p in the entries statement belongs
  // to (*contexts)[p - 1]. With contexts A, B and C where B has no entries, rows arrive with
  // places 1 and 3 and go to indexes 0 and 2, while B keeps its empty list.
  std::vector<Uuid> ids;
  ids.reserve(contexts->size());
  for (const auto& context : *contexts) ids.push_back(context.id);
  auto entries = mapped(executor.exec(kEntriesOfContextsSql, ids));
  if (!entries) return std::unexpected(entries.error());
  auto filled = decoded([&] {
    for (const auto& row : *entries) {
      const auto place = row[0].as<std::size_t>();
      // Checked before it becomes an index: the type is unsigned, so place 0 would wrap around to
      // a huge index.
      if (place < 1 || place > contexts->size()) {
        throw pqxx::conversion_error("entry of a context that was not asked for");
      }
      (*contexts)[place - 1].entries.push_back(
          ContextEntryRow{read_uuid(row[1]), read_text(row[2])});
    }
    // The lambda fills contexts in place; the value only gives decoded() something to answer.
    return true;
  });
  if (!filled) return std::unexpected(filled.error());
  return contexts;
}

Result<ContextRow> read_context(Executor& executor, const Uuid& id) {
  const auto params = bind_params(id);
  auto contexts = read_contexts(executor, kContextByIdSql, params);
  if (!contexts) return std::unexpected(contexts.error());
  // An empty list is a valid answer of read_contexts, but a read by id has to turn it into an
  // error that names the id.
  if (contexts->empty()) return std::unexpected(no_row_error(id));
  return std::move(contexts->front());
}

Result<void> lock_context(Tx& tx, const Uuid& id) {
  auto locked = tx.exec(kLockContextSql, id);
  if (!locked) {
    // Passed on as the client reported it; logged here since no mapping sees it.
    if (locked.error().kind() == ErrorKind::DatabaseError) {
      log_failure(locked.error().database_failure());
    }
    return std::unexpected(locked.error());
  }
  // Also reached after waiting for a transaction that deleted the context: once that commits, the
  // locking read finds no row under PostgreSQL's default isolation level.
  if (locked->empty()) return fail(ServiceError::not_found(id));
  return {};
}

// Runs on the transaction's own connection, so it sees rows that this transaction wrote and has
// not committed yet.
Result<ContextRow> read_context_in_transaction(Tx& tx, const Uuid& id) {
  return read_context(tx, id);
}

Result<void> delete_context_rows(Tx& tx, const Uuid& id) {
  // Read just for its failure on an unknown id, since the deletes below succeed without matching a
  // row.
  if (auto context = read_context_in_transaction(tx, id); !context) {
    return std::unexpected(context.error());
  }
  // Entries refer to the context, so they go before it.
  if (auto deleted = mapped(tx.exec(kDeleteContextEntriesSql, id)); !deleted) {
    return std::unexpected(deleted.error());
  }
  if (auto deleted = mapped(tx.exec(kDeleteContextSql, id)); !deleted) {
    return std::unexpected(deleted.error());
  }
  return {};
}

Result<ContextRow> write_context_update(Tx& tx, const Uuid& id,
                                        const std::optional<std::string>& key,
                                        const std::optional<std::vector<std::string>>& entries) {
  auto current = read_context_in_transaction(tx, id);
  if (!current) return current;
  // A reference into either key or current, so current must stay alive and unmoved until the
  // update below has run.
  const std::string& new_key = key ? *key : current->key;
  // An unchanged key needs no search for a clash.
  if (new_key != current->key) {
    if (auto free = check_context_key_free(tx, current->team_id, new_key, id); !free) {
      return std::unexpected(free.error());
    }
  }
  if (auto written = mapped(tx.exec(kSetContextKeySql, new_key, id)); !written) {
    return std::unexpected(written.error());
  }
  // Without a list the stored entries stay; an empty list clears them and inserts nothing. The
  // delete must come first, since it goes by context id and would take the new rows too.
  if (entries) {
    if (auto deleted = mapped(tx.exec(kDeleteContextEntriesSql, id)); !deleted) {
      return std::unexpected(deleted.error());
    }
    if (auto inserted = insert_context_entries(tx, id, *entries); !inserted) {
      return std::unexpected(inserted.error());
    }
  }
  // Read again so that the answer holds the stored key and entries, the entries sorted by value.
  return read_context_in_transaction(tx, id);
}

Result<ContextRow> create_context_in_tx(Tx& tx, const Uuid& team_id, std::string_view key,
                                        std::span<const std::string> entries) {
  // Locking the team comes first, so an unknown team answers NotFound before the key is looked up.
  // The lock also keeps the team from being deleted until this transaction ends.
  auto team = mapped(tx.exec(kLockTeamOfNewContextSql, team_id));
  if (!team) return std::unexpected(team.error());
  if (team->empty()) return fail(ServiceError::not_found(team_id));
  if (auto free = check_context_key_free(tx, team_id, key, std::nullopt); !free) {
    return std::unexpected(free.error());
  }
  const Uuid drawn = Uuid::v4();
  auto inserted = one_row(tx.exec(kInsertContextSql, drawn, team_id, key));
  if (!inserted) return std::unexpected(inserted.error());
  // From here on the id is the one the database returned, not the one drawn above.
  auto id = decoded([&] { return read_uuid((*inserted)[0]); });
  if (!id) return std::unexpected(id.error());
  if (auto written = insert_context_entries(tx, *id, entries); !written) {
    return std::unexpected(written.error());
  }
  // The answer comes from the tables and lists entries by value, so a context created with "b",
  // "a" comes back as "a", "b".
  return read_context_in_transaction(tx, *id);
}

Result<ContextCreation> add_context(Tx& tx, const Uuid& team_id, std::string_view key,
                                    std::span<const std::string> entries) {
  auto created = create_context_in_tx(tx, team_id, key, entries);
  if (!created) return std::unexpected(created.error());
  // A condition may have named this key before the context existed, so even a new context can
  // affect features.
  const std::string keys[] = {created->key};
  auto affected = list_feature_ids_affected_by_context(tx, team_id, created->id, keys);
  if (!affected) return std::unexpected(affected.error());
  return ContextCreation{.created = std::move(*created), .affected_features = std::move(*affected)};
}

Result<ContextRevision> revise_context(Tx& tx, const Uuid& id,
                                       const std::optional<std::string>& key,
                                       const std::optional<std::vector<std::string>>& entries) {
  // Taken before the first read, so that no other revise or remove can change the context between
  // before and after.
  if (auto locked = lock_context(tx, id); !locked) return std::unexpected(locked.error());
  auto before = read_context_in_transaction(tx, id);
  if (!before) return std::unexpected(before.error());
  auto after = write_context_update(tx, id, key, entries);
  if (!after) return std::unexpected(after.error());
  // A condition naming the old key no longer reads these values, one naming the new key now
  // does; flags linked to the context read the new ones.
  std::vector<std::string> keys = {before->key};
  // A rename from "beta" to "gamma" searches for both keys; an update of the entries alone
  // searches for "beta" once.
  if (after->key != before->key) keys.push_back(after->key);
  auto affected = list_feature_ids_affected_by_context(tx, after->team_id, id, keys);
  if (!affected) return std::unexpected(affected.error());
  return ContextRevision{.before = std::move(*before),
                         .after = std::move(*after),
                         .affected_features = std::move(*affected)};
}

Result<ContextRemoval> remove_context(Tx& tx, const Uuid& id) {
  if (auto locked = lock_context(tx, id); !locked) return std::unexpected(locked.error());
  auto context = read_context_in_transaction(tx, id);
  if (!context) return std::unexpected(context.error());
  // Read while the links and the context still exist.
  const std::string keys[] = {context->key};
  auto affected = list_feature_ids_affected_by_context(tx, context->team_id, id, keys);
  if (!affected) return std::unexpected(affected.error());
  // The context was read before this delete, so the answer can still carry its key and entries.
  if (auto deleted = delete_context_rows(tx, id); !deleted) {
    return std::unexpected(deleted.error());
  }
  return ContextRemoval{.removed = std::move(*context), .affected_features = std::move(*affected)};
}

Result<std::vector<Uuid>> list_feature_ids_affected_by_context(Executor& executor,
                                                               const Uuid& team_id,
                                                               const Uuid& context_id,
                                                               std::span<const std::string> keys) {
  // UNION drops duplicates, so a feature that is both linked and named by a condition is listed
  // once. Only features of the given team are answered, ordered by feature key. With no keys the
  // condition branch matches nothing and the links alone decide.
  auto rows = mapped(executor.exec(kFeatureIdsAffectedByContextSql, team_id, context_id,
                                   std::vector<std::string>(keys.begin(), keys.end())));
  if (!rows) return std::unexpected(rows.error());
  return decoded([&] {
    std::vector<Uuid> ids;
    ids.reserve(rows->size());
    for (const auto& row : *rows) ids.push_back(read_uuid(row[0]));
    return ids;
  });
}

}  // namespace quorvel::db
