/*
 * Writes activity_log rows singly or in bulk and reads them back by filter or by position. Single
 * inserts share insert_activity_row, on the pool or on a caller's executor. The searches and the
 * count build their text and parameters together in a Query, while the range reads use one fixed
 * statement; lists of rows from either go through decode_activities. Statement failures pass
 * through logged() on their way out, and exceptions thrown while decoding become errors through
 * to_service_error.
 */
#include "database/audit/activity_log.hpp"

#include <fmt/format.h>

#include <exception>
#include <pqxx/result>
#include <pqxx/row>
#include <utility>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// RETURNING * hands back the row as stored, so that decode_activity finds the columns the database
// filled as well.
constexpr std::string_view kInsertActivity =
    R"(INSERT INTO activity_log (activity_type, entity_type, entity_id, actor_id, actor_name, description, metadata) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING *)";

// unnest lines the arrays up by position: the third element of each makes the third row. The LEFT
// JOIN keeps a record whose actor is absent or no longer in users, with a NULL actor; an inner
// join would drop it.
constexpr std::string_view kInsertActivities = R"(
  INSERT INTO activity_log (activity_type, entity_type, entity_id, actor_id, actor_name, description, metadata, created_at)
  SELECT r.activity_type, r.entity_type, r.entity_id, u.id, r.actor_name, r.description, r.metadata, r.created_at
  FROM unnest($1::text[], $2::text[], $3::text[], $4::uuid[], $5::text[], $6::text[], $7::jsonb[], $8::timestamptz[])
    AS r(activity_type, entity_type, entity_id, actor_id, actor_name, description, metadata, created_at)
  LEFT JOIN users u ON u.id = r.actor_id)";

// The constant condition lets each filter be appended as " AND ..." without knowing whether it is
// the first.
constexpr std::string_view kSearchHead = "SELECT * FROM activity_log WHERE 1=1";
constexpr std::string_view kCountHead = "SELECT COUNT(*) as count FROM activity_log WHERE 1=1";
constexpr std::string_view kSearchOrder = " ORDER BY created_at DESC";

// A NULL $5 switches the position test off. Otherwise the pair comparison resumes just after the
// given row: rows at the same instant with a greater id come first, then later instants. It must
// match the ORDER BY, or batches would skip or repeat rows. An empty type list matches nothing
// here, unlike in the searches.
constexpr std::string_view kListRange =
    R"(SELECT * FROM activity_log WHERE created_at >= $1 AND created_at <= $2 AND activity_type = ANY($3) AND ($5::timestamptz IS NULL OR (created_at, id) > ($5, $6)) ORDER BY created_at, id LIMIT $4)";

// jsonb_set returns NULL for a NULL target, hence the COALESCE; its last argument creates the key
// when it is missing. The key is a single path element, so a key such as a.b is not split into two
// levels.
constexpr std::string_view kSetMetadataKey =
    R"(UPDATE activity_log SET metadata = jsonb_set(COALESCE(metadata, '{}'::jsonb), ARRAY[$2]::text[], $3, true) WHERE id = $1)";

// Failures pass through untranslated; the one log record is written here.
template <class T>
Result<T> logged(Result<T> outcome) {
  // Failures of any other kind are returned without a record here.
  if (!outcome && outcome.error().kind() == ErrorKind::DatabaseError) {
    log_failure(outcome.error().database_failure());
  }
  return outcome;
}

// Invalid UTF-8 in a caller's text is replaced rather than costing the row.
std::string json_text(const nlohmann::json& value) {
  // The library's default handler throws on invalid UTF-8, and the callers run this outside their
  // try blocks, so the exception would escape instead of becoming a Result.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// All or nothing: one row that cannot be decoded fails the whole list, while a result without rows
// gives an empty vector.
Result<std::vector<ActivityLog>> decode_activities(Result<pqxx::result> statement) {
  auto outcome = logged(std::move(statement));
  if (!outcome) return fail(std::move(outcome.error()));
  try {
    std::vector<ActivityLog> activities;
    activities.reserve(outcome->size());
    for (const auto& row : *outcome) activities.push_back(decode_activity(row));
    return activities;
  } catch (const std::exception& error) {
    return fail(to_service_error(error));
  }
}

// A statement and its bound values, numbered in the order the conditions are appended.
struct Query {
  std::string sql;
  std::vector<Param> params;

  // The value is pushed first, so size() is already its placeholder number: with two values bound,
  // " AND actor_id = ${}" becomes " AND actor_id = $3". The fragment is parsed as a format string,
  // so it must be fixed text with one pair of braces; caller text belongs in the value.
  void add(std::string_view fragment, Param value) {
    params.push_back(std::move(value));
    sql += fmt::format(fmt::runtime(fragment), params.size());
  }
};

// Shared by the search and the count, so that a page and its total apply the same conditions.
Query filtered(std::string_view head, const ActivitySearch& search) {
  Query query{std::string(head), {}};
  // Without the emptiness test, = ANY of an empty array would match no row at all instead of
  // leaving the types unfiltered.
  if (search.activity_types && !search.activity_types->empty()) {
    query.add(" AND activity_type = ANY(${})", to_param(*search.activity_types));
  }
  if (search.exclude_activity_types && !search.exclude_activity_types->empty()) {
    query.add(" AND activity_type <> ALL(${})", to_param(*search.exclude_activity_types));
  }
  if (search.entity_type) query.add(" AND entity_type = ${}", to_param(*search.entity_type));
  if (search.entity_id) query.add(" AND entity_id = ${}", to_param(*search.entity_id));
  if (search.actor_id) query.add(" AND actor_id = ${}", to_param(*search.actor_id));
  if (search.from_date) query.add(" AND created_at >= ${}", to_param(*search.from_date));
  if (search.to_date) query.add(" AND created_at <= ${}", to_param(*search.to_date));
  if (search.team_id) query.add(" AND team_id = ${}", to_param(*search.team_id));
  return query;
}

}  // namespace

ActivityLog decode_activity(const pqxx::row& row) {
  return ActivityLog{
      .id = read_uuid(row["id"]),
      .activity_type = read_text(row["activity_type"]),
      .entity_type = read_text(row["entity_type"]),
      .entity_id = read_text(row["entity_id"]),
      .actor_id = read_optional_uuid(row["actor_id"]),
      .actor_name = read_optional_text(row["actor_name"]),
      .description = read_text(row["description"]),
      .metadata = read_optional_json(row["metadata"]),
      .created_at = read_timestamp(row["created_at"]),
      .team_id = read_optional_uuid(row["team_id"]),
  };
}

Result<ActivityLog> insert_activity_row(Executor& executor, NewActivity activity) {
  std::optional<std::string> metadata;
  // An absent value stays empty and is bound as NULL; a JSON null is dumped as the text null and
  // so stays a JSON value.
  if (activity.metadata) metadata = json_text(*activity.metadata);
  auto outcome = logged(executor.exec(kInsertActivity, activity.activity_type, activity.entity_type,
                                      activity.entity_id, activity.actor_id, activity.actor_name,
                                      activity.description, metadata));
  if (!outcome) return fail(std::move(outcome.error()));
  try {
    // Checked before row 0 is touched, and thrown inside the try so that it leaves by the same
    // path as a decoding failure.
    if (outcome->empty()) {
      throw pqxx::unexpected_rows("the activity insert returned no row");
    }
    return decode_activity((*outcome)[0]);
  } catch (const std::exception& error) {
    return fail(to_service_error(error));
  }
}

Result<void> insert_activity_rows(Executor& executor, std::span<const TimedActivity> records) {
  // Nothing to write is a success that never reaches the database.
  if (records.empty()) return {};
  const std::size_t count = records.size();
  std::vector<std::string> activity_types, entity_types, entity_ids, descriptions, times;
  std::vector<std::optional<Uuid>> actor_ids;
  std::vector<std::optional<std::string>> actor_names, metadata;
  for (auto* column : {&activity_types, &entity_types, &entity_ids, &descriptions, &times}) {
    column->reserve(count);
  }
  actor_ids.reserve(count);
  actor_names.reserve(count);
  metadata.reserve(count);
  // Each record must add exactly one element to every list, absent values included. A skipped push
  // would shift the later values of that column onto the wrong records, and unnest would fill the
  // gap at the end with NULL.
  for (const auto& [activity, at] : records) {
    activity_types.push_back(activity.activity_type);
    entity_types.push_back(activity.entity_type);
    entity_ids.push_back(activity.entity_id);
    actor_ids.push_back(activity.actor_id);
    actor_names.push_back(activity.actor_name);
    descriptions.push_back(activity.description);
    metadata.push_back(activity.metadata ? std::optional(json_text(*activity.metadata))
                                         : std::nullopt);
    times.push_back(*to_param(at));
  }
  auto outcome =
      logged(executor.exec(kInsertActivities, activity_types, entity_types, entity_ids, actor_ids,
                           actor_names, descriptions, metadata, times));
  if (!outcome) return fail(std::move(outcome.error()));
  return {};
}

ActivityLogRepository::ActivityLogRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<ActivityLog> ActivityLogRepository::log_activity(NewActivity activity) const {
  // The pool borrows a connection for this one statement, which commits by itself.
  return insert_activity_row(*pool_, std::move(activity));
}

Result<std::vector<ActivityLog>> ActivityLogRepository::search_activities(
    const ActivitySearch& search) const {
  Query query = filtered(kSearchHead, search);
  query.sql += kSearchOrder;
  // Numbering carries on from the filters: after two of them the limit is $3 and the offset $4.
  // Both must follow the ORDER BY.
  if (search.limit) query.add(" LIMIT ${}", to_param(*search.limit));
  if (search.offset) query.add(" OFFSET ${}", to_param(*search.offset));
  return decode_activities(pool_->exec_bound(query.sql, query.params));
}

Result<ActivityPage> ActivityLogRepository::search_activities_page(
    const ActivitySearch& search) const {
  // The count runs first, and its failure ends the call before any rows are fetched.
  auto total = count_activities(search);
  if (!total) return fail(std::move(total.error()));
  auto activities = search_activities(search);
  if (!activities) return fail(std::move(activities.error()));
  return ActivityPage{std::move(*activities), *total};
}

Result<std::int64_t> ActivityLogRepository::count_activities(const ActivitySearch& search) const {
  const Query query = filtered(kCountHead, search);
  auto outcome = logged(pool_->exec_bound(query.sql, query.params));
  if (!outcome) return fail(std::move(outcome.error()));
  try {
    return outcome->at(0)["count"].as<std::int64_t>();
  } catch (const std::exception& error) {
    return fail(to_service_error(error));
  }
}

Result<ActivityLog> ActivityLogRepository::log_activity_in(Executor& executor,
                                                           NewActivity activity) const {
  return insert_activity_row(executor, std::move(activity));
}

Result<std::vector<ActivityLog>> ActivityLogRepository::list_activities_for_export(
    const std::vector<std::string>& activity_types, Timestamp from, Timestamp to,
    std::int64_t limit) const {
  // With no starting position and ascending order, a limit smaller than the match keeps the oldest
  // rows of the range, not the newest.
  return list_activities_range(activity_types, from, to, std::nullopt, limit);
}

Result<std::vector<ActivityLog>> ActivityLogRepository::list_activities_range(
    const std::vector<std::string>& activity_types, Timestamp from, Timestamp to,
    std::optional<ActivityPosition> after, std::int64_t limit) const {
  // Time and id are set together or not at all, so the statement needs to test just the time for
  // NULL.
  std::optional<Timestamp> after_time;
  std::optional<Uuid> after_id;
  if (after) {
    after_time = after->created_at;
    after_id = after->id;
  }
  return decode_activities(
      pool_->exec(kListRange, from, to, activity_types, limit, after_time, after_id));
}

Result<void> ActivityLogRepository::set_activity_metadata(Uuid id, std::string_view key,
                                                          const nlohmann::json& value) const {
  // The value travels as JSON text, so a string arrives with its quotes, as a jsonb parameter
  // requires.
  auto outcome = logged(pool_->exec(kSetMetadataKey, id, key, json_text(value)));
  if (!outcome) return fail(std::move(outcome.error()));
  return {};
}

}  // namespace quorvel::db
