// The activity log: one row per change made in the system (who did what to which entity, a
// sentence and a JSON object of details). Writers hand over the seven describing columns; the
// database fills the id, the time, the writing transaction's id (`tx_id`) and the owning team
// (`team_id`, resolved by an insert trigger from the entity and the metadata).
//
// Failures come back as the database client reported them: nothing is translated into a
// friendlier kind here, since no activity failure is the caller's input error. Each failure is
// logged once at error level, so that a writer that goes on without its row leaves a trace.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <pqxx/row>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

class Pool;

struct NewActivity {
  std::string activity_type;  // at most 50 characters
  std::string entity_type;    // at most 50 characters
  std::string entity_id;
  std::optional<Uuid> actor_id;  // absent for system actions
  std::optional<std::string> actor_name;
  std::string description;
  std::optional<nlohmann::json> metadata;  // absent is SQL NULL
};

struct ActivityLog {
  Uuid id;
  std::string activity_type;
  std::string entity_type;
  std::string entity_id;
  std::optional<Uuid> actor_id;
  std::optional<std::string> actor_name;
  std::string description;
  // Absent for SQL NULL; a stored JSON null is a present null value.
  std::optional<nlohmann::json> metadata;
  Timestamp created_at;  // start of the writing transaction
  std::optional<Uuid> team_id;
};

// Filter of the searches; an absent field adds no condition.
struct ActivitySearch {
  std::optional<std::vector<std::string>> activity_types;          // an empty list adds none either
  std::optional<std::vector<std::string>> exclude_activity_types;  // likewise
  std::optional<std::string> entity_type;  // exact; an empty text is a real condition
  std::optional<std::string> entity_id;
  std::optional<Uuid> actor_id;
  std::optional<Timestamp> from_date;  // inclusive
  std::optional<Timestamp> to_date;    // inclusive
  std::optional<Uuid> team_id;
  // Search only; no default, no cap. 64 bits wide, so that a caller's offset reaches the
  // statement as given: one past the last row reads an empty page.
  std::optional<std::int64_t> limit;
  std::optional<std::int64_t> offset;
};

struct ActivityPage {
  std::vector<ActivityLog> activities;
  std::int64_t total = 0;  // every matching row, regardless of limit and offset
};

// Where a keyset reader stopped: the last row's (created_at, id).
struct ActivityPosition {
  Timestamp created_at;
  Uuid id;
};

// Writes one row on the caller's connection or transaction and returns it as stored (with its
// id, time and resolved team). Inside a transaction the row commits or rolls back with it.
Result<ActivityLog> insert_activity_row(Executor& executor, NewActivity activity);

// A record together with the instant it arose, for writers that store records after the fact.
struct TimedActivity {
  NewActivity activity;
  Timestamp at;
};

// Writes the records in one statement, each with its own instant as `created_at`. An actor
// deleted since its record arose is written as no actor, as its deletion would have left the
// row (actor_name keeps who it was). All or nothing: one bad record fails the whole statement.
Result<void> insert_activity_rows(Executor& executor, std::span<const TimedActivity> records);

// One row read by column name (id, activity_type, entity_type, entity_id, actor_id, actor_name,
// description, metadata, created_at, team_id); the client throws for a missing or bad column.
ActivityLog decode_activity(const pqxx::row& row);

class ActivityLogRepository {
 public:
  explicit ActivityLogRepository(std::shared_ptr<Pool> pool);

  // One statement on a pooled connection of its own, committed when this returns whatever
  // becomes of any transaction the caller holds. A caller with an open transaction uses
  // log_activity_in instead, so that it never holds two connections.
  Result<ActivityLog> log_activity(NewActivity activity) const;

  // Newest first; rows with equal times come in any order.
  Result<std::vector<ActivityLog>> search_activities(const ActivitySearch& search) const;

  // The count and the page run as two statements without a transaction between them, so under
  // concurrent writes they may disagree by the rows written in between.
  Result<ActivityPage> search_activities_page(const ActivitySearch& search) const;

  // Ignores limit and offset.
  Result<std::int64_t> count_activities(const ActivitySearch& search) const;

  Result<ActivityLog> log_activity_in(Executor& executor, NewActivity activity) const;

  Result<std::vector<ActivityLog>> list_activities_for_export(
      const std::vector<std::string>& activity_types, Timestamp from, Timestamp to,
      std::int64_t limit) const;

  // Rows of the given types with from <= created_at <= to, after `after`, in (created_at, id)
  // order. A reader passes the last row of one batch as `after` of the next and stops at a
  // short batch. A row whose transaction commits after the reader has moved past its position
  // is never returned; readers that must see every row use the audit reader instead.
  Result<std::vector<ActivityLog>> list_activities_range(
      const std::vector<std::string>& activity_types, Timestamp from, Timestamp to,
      std::optional<ActivityPosition> after, std::int64_t limit) const;

  // Sets one top-level key of a row's metadata (NULL metadata counts as an empty object). An id
  // that names no row changes nothing and succeeds; metadata that is an array or a scalar makes
  // the database refuse the update.
  Result<void> set_activity_metadata(Uuid id, std::string_view key,
                                     const nlohmann::json& value) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
