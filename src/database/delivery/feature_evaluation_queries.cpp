// The read side of the evaluation record store: filtered list and count, rate series, summary
// and per-flag statistics. Each statement is assembled per call; a condition (and the join to
// `environments`) enters only when its filter is present.
//
// The figures are read from the roll-ups the store keeps as records are written (see the
// migrations that add them), so that their cost follows the hours, minutes and users of the
// window, not the records stored in it:
//   - counts: the whole hours strictly inside the window, the whole ten minutes inside it of the
//     hours its ends fall in, the whole minutes inside it of the ten minutes its ends fall in,
//     and the records of the minute each end falls in, so that both ends hold to the
//     microsecond; per flag only where the figure shows flags or the scope names one (the
//     roll-ups of every flag together have a row per environment and client, and no ten
//     minutes: their edge hours go by minutes). The evaluations counted in memory and stored
//     by the minute (`feature_evaluation_counts`) are in the roll-ups beside the records, and
//     count in an edge minute at its start;
//   - distinct users, which only the records name: the users last seen within the window from
//     the users tables, and for those seen again after its end, whether their records show them
//     within it. Where that second group is large (a window that ends long ago) the window's
//     records are counted instead.
//     The summaries of one team and of every team read the first group from the count of users
//     last seen in each minute: the minutes strictly inside the window, and the users of its two
//     edge minutes one by one, so that this cost too follows the minutes, not the users; the
//     second group (or the records) only when there is one, in a statement of its own.
//     The by-flag pages of one team and of every team do the same per flag of the page, from
//     the count of each flag's users last seen in each hour and minute: the hours strictly
//     inside the window, the minutes strictly inside it of the hours its ends fall in, and the
//     users of its two edge minutes one by one.
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/columns.hpp"
#include "database/delivery/feature_evaluation.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"
#include "database/query_builder.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kListEvaluationsHead =
    "SELECT fe.id, fe.feature_key, fe.environment_id, fe.client_id, fe.evaluated_at, "
    "fe.evaluation_result, fe.evaluation_context, fe.user_context, fe.prior_assignment, "
    "fe.created_at, fe.evaluation_success, fe.evaluation_value, fe.variant, "
    "fe.ingest_fingerprint FROM feature_evaluations fe";

constexpr std::string_view kCountEvaluationsHead =
    "SELECT COUNT(*) as count FROM feature_evaluations fe";

constexpr std::string_view kTeamEnvironmentsJoin =
    " JOIN environments env ON env.id = fe.environment_ref_id";

// Both ends of the window as $1 and $2.
constexpr std::string_view kWindowClause = " WHERE fe.evaluated_at >= $1 AND fe.evaluated_at <= $2";

// A text that reads as a UUID also matches the canonical environment reference.
void push_environment_condition(QueryBuilder& query, const std::string& environment_id) {
  if (auto parsed = Uuid::parse(environment_id)) {
    query.push(" AND (fe.environment_id = ").push_bind(environment_id);
    query.push(" OR fe.environment_ref_id = ").push_bind(*parsed).push(")");
  } else {
    query.push(" AND fe.environment_id = ").push_bind(environment_id);
  }
}

void push_team_condition(QueryBuilder& query, const std::optional<Uuid>& team_id) {
  if (team_id) query.push(" AND env.team_id = ").push_bind(*team_id);
}

void push_scope_conditions(QueryBuilder& query, const EvaluationScope& scope) {
  push_team_condition(query, scope.team_id);
  if (scope.feature_key) query.push(" AND fe.feature_key = ").push_bind(*scope.feature_key);
  if (scope.environment_id) push_environment_condition(query, *scope.environment_id);
  if (scope.client_id) query.push(" AND fe.client_id = ").push_bind(*scope.client_id);
}

QueryBuilder filtered_evaluation_query(std::string_view head, const EvaluationFilter& filter) {
  QueryBuilder query;
  query.push(head);
  if (filter.team_id) query.push(kTeamEnvironmentsJoin);
  query.push(" WHERE 1=1");
  push_scope_conditions(query, EvaluationScope{.feature_key = filter.feature_key,
                                               .environment_id = filter.environment_id,
                                               .client_id = filter.client_id,
                                               .team_id = filter.team_id});
  if (filter.user_context) query.push(" AND fe.user_context = ").push_bind(*filter.user_context);
  if (filter.prior_assignment) {
    query.push(" AND fe.prior_assignment = ").push_bind(*filter.prior_assignment);
  }
  if (filter.from_time) query.push(" AND fe.evaluated_at >= ").push_bind(*filter.from_time);
  if (filter.to_time) query.push(" AND fe.evaluated_at <= ").push_bind(*filter.to_time);
  return query;
}

// The ends of a counted window as SQL expressions of type timestamptz: bound parameters, or an
// open end ('-infinity', 'infinity').
struct WindowEnds {
  std::string from;
  std::string to;
};

const WindowEnds kBoundWindow{"$1::timestamptz", "$2::timestamptz"};

// One level of a chain that a window is cut along, as its time column and (for slots) the SQL
// function giving an instant's slot and the slot's width; without a function the level's rows are
// single instants.
struct CutLevel {
  std::string column;
  std::string_view slot_function;
  std::string_view width;
};

// A window cut along a chain of levels, coarsest first, so that each level counts what the
// coarser ones leave: at the coarsest, the slots strictly between the slots of the two ends; at
// each finer one, the slots strictly between its own slots of the two ends that lie in the first
// end's slot of the coarser level, then those in the last end's slot of it unless that is the
// first one's. For instants "strictly between" keeps the ends themselves. The result has a list
// per level (one condition at the coarsest, two below it), each condition one range of the
// level's column; together they cover the window once, also when both ends fall in one slot of
// any level, with open ends ('-infinity', 'infinity' stay what they are through the slot
// functions) and for a window given backwards (none at all).
std::vector<std::vector<std::string>> cut_window(const WindowEnds& ends,
                                                 const std::vector<CutLevel>& levels) {
  std::vector<std::vector<std::string>> parts;
  std::string coarser_last, coarser_after_first;
  for (const CutLevel& level : levels) {
    const std::string& at = level.column;
    std::string inner;
    if (level.slot_function.empty()) {
      inner = at + " >= " + ends.from + " AND " + at + " <= " + ends.to;
    } else {
      inner = at + " > " + std::string(level.slot_function) + "(" + ends.from + ") AND " + at +
              " < " + std::string(level.slot_function) + "(" + ends.to + ")";
    }
    if (parts.empty()) {
      parts.push_back({inner});
    } else {
      parts.push_back({inner + " AND " + at + " < " + coarser_after_first,
                       inner + " AND " + at + " >= " + coarser_last + " AND " + at +
                           " >= " + coarser_after_first});
    }
    if (!level.slot_function.empty()) {
      const std::string slot = std::string(level.slot_function) + "(";
      coarser_last = slot + ends.to + ")";
      coarser_after_first = slot + ends.from + ") + INTERVAL '" + std::string(level.width) + "'";
    }
  }
  return parts;
}

// The roll-ups a figure's counted rows may come from.
struct CountedRollups {
  // Rows of one flag each (column feature_key); without it, and without a flag in the scope,
  // the roll-ups of every flag together are read and feature_key is NULL.
  bool by_flag = false;
  // The width in minutes (1 to 60) of the figure's own time slots, which restart at every full
  // hour: a roll-up is read only when each of its slots lies within one of them. A figure of the
  // whole window has slots of an hour, as far as this goes.
  int slot_minutes = 60;
};

// The roll-up levels, coarsest first, of `minutes` minutes each: the per-flag table and the one
// of every flag together (empty where none is kept), with their time column and slot function.
struct RollupLevel {
  int minutes;
  std::string_view by_flag_table;
  std::string_view every_flag_table;
  std::string_view column;
  std::string_view slot_function;
  std::string_view width;
};

// The roll-ups of every flag together have a row per environment and client, not per flag: the
// minutes of a window's edge hours are few there, and a ten-minute table of them would cost
// every write a statement more for little.
constexpr RollupLevel kRollupLevels[] = {
    {60, "feature_evaluation_hours", "feature_evaluation_environment_hours", "hour",
     "feature_evaluation_hour", "1 hour"},
    {10,
     "feature_evaluation_ten_minutes",
     {},
     "ten_minutes",
     "feature_evaluation_ten_minutes",
     "10 minutes"},
    {1, "feature_evaluation_minutes", "feature_evaluation_environment_minutes", "minute",
     "feature_evaluation_minute", "1 minute"},
};

// The columns every counted row carries (feature_key, at, total, successful, cached, last_at),
// from a roll-up whose time column is `time_column`.
std::string rollup_counts_head(std::string_view table, std::string_view time_column, bool by_flag) {
  std::string head = "SELECT ";
  head += by_flag ? "fe.feature_key" : "NULL::varchar AS feature_key";
  head += ", fe.";
  head += time_column;
  head +=
      " AS at, fe.total_evaluations AS total, fe.successful_evaluations AS successful, "
      "fe.cached_evaluations AS cached, fe.last_evaluated_at AS last_at FROM ";
  head += table;
  head += " fe";
  return head;
}

// The same columns from single records.
constexpr std::string_view kRecordCountsHead =
    "SELECT fe.feature_key, fe.evaluated_at AS at, 1::bigint AS total, "
    "fe.evaluation_success::int::bigint AS successful, fe.prior_assignment::int::bigint AS cached, "
    "fe.evaluated_at AS last_at FROM feature_evaluations fe";

// The same columns from the evaluations counted in memory and stored by the minute, each
// minute's counts at its start (they name no user and are never answered from a prior
// assignment).
constexpr std::string_view kCountedMinutesHead =
    "SELECT fe.feature_key, fe.evaluated_at AS at, fe.total_evaluations AS total, "
    "fe.successful_evaluations AS successful, 0::bigint AS cached, "
    "fe.last_evaluated_at AS last_at FROM feature_evaluation_counts fe";

// The counted rows of the window within the scope (columns feature_key, at, total, successful,
// cached, last_at): the window cut along the roll-ups the figure may read (per flag: hours, ten
// minutes, minutes; of every flag together: hours, minutes; each only where its slots lie within
// the figure's), then the records of the two edge minutes and the stored counts of those
// minutes (which the roll-ups hold like the records), each at the minute's start. Each part is
// one range of an indexed time column.
void push_counted_rows(QueryBuilder& query, const WindowEnds& ends, const EvaluationScope& scope,
                       CountedRollups rollups) {
  const bool join_team = scope.team_id.has_value();
  const bool by_flag = rollups.by_flag || scope.feature_key.has_value();
  std::vector<CutLevel> levels;
  std::vector<std::string> heads;
  for (const RollupLevel& level : kRollupLevels) {
    const std::string_view table = by_flag ? level.by_flag_table : level.every_flag_table;
    if (table.empty() || rollups.slot_minutes % level.minutes != 0) continue;
    levels.push_back({"fe." + std::string(level.column), level.slot_function, level.width});
    heads.push_back(rollup_counts_head(table, level.column, by_flag));
  }
  levels.push_back({"fe.evaluated_at", {}, {}});
  heads.emplace_back(kRecordCountsHead);

  const auto parts = cut_window(ends, levels);
  bool first = true;
  const auto push_part = [&](std::string_view head, const std::string& condition) {
    if (!first) query.push(" UNION ALL ");
    first = false;
    query.push(head);
    if (join_team) query.push(kTeamEnvironmentsJoin);
    query.push(" WHERE " + condition);
    push_scope_conditions(query, scope);
  };
  for (std::size_t level = 0; level < parts.size(); ++level) {
    for (const std::string& condition : parts[level]) push_part(heads[level], condition);
  }
  // The edge minutes' conditions name the records' time column, which the counts share (their
  // unique key starts with it).
  for (const std::string& condition : parts.back()) push_part(kCountedMinutesHead, condition);
}

// "WITH counted AS (...)": the counted rows of the window from $1 to $2 within the scope.
QueryBuilder counted_window_query(const EvaluationScope& scope, Timestamp from_time,
                                  Timestamp to_time, CountedRollups rollups) {
  QueryBuilder query;
  query.params.push_back(to_param(from_time));
  query.params.push_back(to_param(to_time));
  query.push("WITH counted AS (");
  push_counted_rows(query, kBoundWindow, scope, rollups);
  query.push(")");
  return query;
}

// Beyond this many users seen again after the window's end, checking each of them against the
// records costs more than counting the window's records.
constexpr int kSeenAgainLimit = 1000;

// Where the users of a scope come from: when each user was last seen per flag (a scope that
// names one), per environment (one that names an environment or client), or else the summary
// users of the scope's team, or of every team; and for the by-flag pages of a team or of every
// team, when each user was last seen per flag of that team, or of every team.
enum class UsersSource { kSummary, kEnvironment, kFlag, kFlagSummary };

// Whether the source's rows carry their team (NULL: every team) instead of an environment.
bool keyed_by_team(UsersSource source) {
  return source == UsersSource::kSummary || source == UsersSource::kFlagSummary;
}

UsersSource users_source(const EvaluationScope& scope) {
  if (scope.feature_key) return UsersSource::kFlag;
  if (scope.environment_id || scope.client_id) return UsersSource::kEnvironment;
  return UsersSource::kSummary;
}

std::string_view users_table(UsersSource source) {
  switch (source) {
    case UsersSource::kSummary:
      return "feature_evaluation_summary_users";
    case UsersSource::kEnvironment:
      return "feature_evaluation_environment_users";
    case UsersSource::kFlag:
      return "feature_evaluation_flag_users";
    case UsersSource::kFlagSummary:
      return "feature_evaluation_flag_summary_users";
  }
  return {};
}

// " FROM <users table> fe[ JOIN environments env]": a table of users (by default the source's
// own) read for the scope, its conditions to follow a WHERE clause.
void push_users_from(QueryBuilder& query, UsersSource source, const EvaluationScope& scope,
                     std::string_view table = {}) {
  query.push(" FROM ").push(table.empty() ? users_table(source) : table).push(" fe");
  if (!keyed_by_team(source) && scope.team_id) query.push(kTeamEnvironmentsJoin);
}

// The scope's conditions on the rows of push_users_from: the summary users carry their team (no
// team: every team), the others are resolved through environments.
void push_users_scope(QueryBuilder& query, UsersSource source, const EvaluationScope& scope) {
  if (!keyed_by_team(source)) {
    push_scope_conditions(query, scope);
  } else if (scope.team_id) {
    query.push(" AND fe.team_id = ").push_bind(*scope.team_id);
  } else {
    query.push(" AND fe.team_id IS NULL");
  }
}

// "late AS (...)": how many of the scope's users (up to the limit) were last seen after the
// window's end ($2); `gate` narrows the users further (a condition starting " AND").
void push_seen_again(QueryBuilder& query, UsersSource source, const EvaluationScope& scope,
                     std::string_view gate = {}) {
  query.push("late AS (SELECT count(*) AS n FROM (SELECT 1");
  push_users_from(query, source, scope);
  query.push(" WHERE fe.last_evaluated_at > $2");
  push_users_scope(query, source, scope);
  query.push(gate);
  query.push(" LIMIT " + std::to_string(kSeenAgainLimit) + ") seen_again)");
}

// Whether a user of the users table `fe`, last seen after the window, has a record within it.
// "OFFSET 0" keeps it a lookup per user: unfenced, the planner may instead hash every record of
// the window, which costs what the roll-up is there to save.
void push_seen_within(QueryBuilder& query, UsersSource source) {
  query.push(
      "EXISTS (SELECT 1 FROM feature_evaluations r WHERE r.user_context = fe.user_context "
      "AND r.evaluated_at >= $1 AND r.evaluated_at <= $2");
  if (keyed_by_team(source)) {
    if (source == UsersSource::kFlagSummary) query.push(" AND r.feature_key = fe.feature_key");
    query.push(
        " AND (fe.team_id IS NULL OR r.environment_ref_id IN "
        "(SELECT e.id FROM environments e WHERE e.team_id = fe.team_id)) OFFSET 0)");
    return;
  }
  query.push(
      " AND r.environment_id = fe.environment_id "
      "AND r.environment_ref_id IS NOT DISTINCT FROM fe.environment_ref_id "
      "AND r.client_id = fe.client_id");
  if (source == UsersSource::kFlag) query.push(" AND r.feature_key = fe.feature_key");
  query.push(" OFFSET 0)");
}

// One level of a histogram of users by when they were last seen: its table and its time slots.
struct HistogramLevel {
  std::string_view table;
  CutLevel cut;
};

const HistogramLevel kMinutesOfUsers{"feature_evaluation_summary_user_minutes",
                                     {"fe.minute", "feature_evaluation_minute", "1 minute"}};
const HistogramLevel kHoursOfFlagUsers{"feature_evaluation_flag_summary_user_hours",
                                       {"fe.hour", "feature_evaluation_hour", "1 hour"}};
const HistogramLevel kMinutesOfFlagUsers{"feature_evaluation_flag_summary_user_minutes",
                                         {"fe.minute", "feature_evaluation_minute", "1 minute"}};

// The users of a source keyed by team (the scope's team, or every team) last seen within the
// window ($1, $2), as one bigint expression: the window cut along the histogram's levels
// (coarsest first) and the last-seen instants of its two edge minutes. Each user is last seen
// once (per flag, for the flags' users), so these add up without counting anyone twice, and
// each part reads one range of an index. `condition` narrows every part (" AND ...").
void push_users_last_seen_within(QueryBuilder& query, UsersSource source,
                                 const EvaluationScope& scope,
                                 std::initializer_list<HistogramLevel> histogram,
                                 std::string_view condition = {}) {
  std::vector<CutLevel> levels;
  std::vector<std::string_view> tables;
  for (const HistogramLevel& level : histogram) {
    levels.push_back(level.cut);
    tables.push_back(level.table);
  }
  levels.push_back({"fe.last_evaluated_at", {}, {}});
  tables.push_back(users_table(source));
  const auto parts = cut_window(kBoundWindow, levels);
  std::string_view joiner = "(";
  for (std::size_t level = 0; level < parts.size(); ++level) {
    // The histogram's levels add their counts; the last-seen rows are users one by one.
    const bool users_one_by_one = level + 1 == parts.size();
    for (const std::string& part : parts[level]) {
      query.push(joiner).push(users_one_by_one ? "(SELECT count(*)"
                                               : "(SELECT COALESCE(sum(fe.users), 0)");
      joiner = " + ";
      push_users_from(query, source, scope, tables[level]);
      query.push(" WHERE " + part);
      push_users_scope(query, source, scope);
      query.push(condition).push(")");
    }
  }
  query.push(")::bigint");
}

// The users of a source keyed by team seen again after the window ($2), up to the limit, whose
// records show them within it ($1, $2): column unique_users, and with `per_flag` for the flags in
// $3 only, counted per flag (column feature_key).
void push_users_seen_again_within(QueryBuilder& query, UsersSource source,
                                  const EvaluationScope& scope, bool per_flag) {
  query.push("SELECT ");
  if (per_flag) query.push("fe.feature_key, ");
  query.push("count(*) AS unique_users FROM (SELECT ");
  if (per_flag) query.push("fe.feature_key, ");
  query.push("fe.user_context, fe.team_id");
  push_users_from(query, source, scope);
  query.push(" WHERE fe.last_evaluated_at > $2");
  push_users_scope(query, source, scope);
  if (per_flag) query.push(" AND fe.feature_key = ANY ($3::varchar[])");
  query.push(" LIMIT " + std::to_string(kSeenAgainLimit) + ") fe WHERE ");
  push_seen_within(query, source);
  if (per_flag) query.push(" GROUP BY fe.feature_key");
}

// The scope's users with an evaluation in the window ($1, $2), from the users table of a source
// other than the summary's: last seen within it, or seen again after it and found in the
// window's records. `group_by_flag` counts per flag (column feature_key) instead of once.
void push_users_from_rollup(QueryBuilder& query, UsersSource source, bool group_by_flag,
                            const EvaluationScope& scope, std::string_view gate = {}) {
  query.push("SELECT ");
  if (group_by_flag) query.push("fe.feature_key, ");
  query.push("count(DISTINCT fe.user_context) AS unique_users");
  push_users_from(query, source, scope);
  query.push(" WHERE fe.last_evaluated_at >= $1 AND (fe.last_evaluated_at <= $2 OR ");
  push_seen_within(query, source);
  query.push(")");
  push_users_scope(query, source, scope);
  query.push(gate);
  if (group_by_flag) query.push(" GROUP BY fe.feature_key");
}

// The same from the window's records.
void push_users_from_records(QueryBuilder& query, bool group_by_flag, const EvaluationScope& scope,
                             std::string_view gate = {}) {
  query.push("SELECT ");
  if (group_by_flag) query.push("fe.feature_key, ");
  query.push("count(DISTINCT fe.user_context) AS unique_users FROM feature_evaluations fe");
  if (scope.team_id) query.push(kTeamEnvironmentsJoin);
  query.push(kWindowClause);
  push_scope_conditions(query, scope);
  query.push(gate);
  if (group_by_flag) query.push(" GROUP BY fe.feature_key");
}

Result<pqxx::result> run_evaluation_query(Pool& pool, const QueryBuilder& query) {
  return pool.exec_bound(query.sql, query.params);
}

}  // namespace

Result<std::vector<FeatureEvaluationRecord>> FeatureEvaluationRepository::list_evaluations(
    const EvaluationFilter& filter) const {
  QueryBuilder query = filtered_evaluation_query(kListEvaluationsHead, filter);
  query.push(" ORDER BY fe.evaluated_at DESC");
  if (filter.limit) query.push(" LIMIT ").push_bind(*filter.limit);
  if (filter.offset) query.push(" OFFSET ").push_bind(*filter.offset);
  auto rows = run_evaluation_query(*pool_, query);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return decode_evaluation_rows([&] {
    std::vector<FeatureEvaluationRecord> records;
    records.reserve(rows->size());
    for (const pqxx::row& row : *rows) records.push_back(decode_feature_evaluation_row(row));
    return records;
  });
}

Result<std::int64_t> FeatureEvaluationRepository::count_evaluations(
    const EvaluationFilter& filter) const {
  // The roll-up keeps no user's own counts: a count of one user's records reads them.
  if (filter.user_context) {
    auto rows =
        run_evaluation_query(*pool_, filtered_evaluation_query(kCountEvaluationsHead, filter));
    if (!rows) return std::unexpected(std::move(rows.error()));
    return decode_evaluation_rows([&] { return rows->at(0)["count"].as<std::int64_t>(); });
  }
  QueryBuilder query;
  WindowEnds ends{"'-infinity'::timestamptz", "'infinity'::timestamptz"};
  if (filter.from_time) {
    query.params.push_back(to_param(*filter.from_time));
    ends.from = "$" + std::to_string(query.params.size()) + "::timestamptz";
  }
  if (filter.to_time) {
    query.params.push_back(to_param(*filter.to_time));
    ends.to = "$" + std::to_string(query.params.size()) + "::timestamptz";
  }
  std::string_view counted = "c.total";
  if (filter.prior_assignment)
    counted = *filter.prior_assignment ? "c.cached" : "c.total - c.cached";
  query.push("SELECT COALESCE(sum(").push(counted).push("), 0)::bigint AS count FROM (");
  push_counted_rows(query, ends,
                    EvaluationScope{.feature_key = filter.feature_key,
                                    .environment_id = filter.environment_id,
                                    .client_id = filter.client_id,
                                    .team_id = filter.team_id},
                    CountedRollups{});
  query.push(") c");
  auto rows = run_evaluation_query(*pool_, query);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return decode_evaluation_rows([&] { return rows->at(0)["count"].as<std::int64_t>(); });
}

Result<std::vector<EvaluationRateBucket>> FeatureEvaluationRepository::evaluation_rate_series(
    const EvaluationScope& scope, Timestamp from_time, Timestamp to_time,
    std::int32_t interval_minutes) const {
  // The start of the N-minute slot of the evaluation's hour; slots restart at every full hour,
  // so every slot is whole minutes and a minute of the roll-up falls in one slot; ten minutes
  // of it do when the width is a multiple of ten, an hour only when the slots are hours (the
  // session's time zone is UTC, see the pool).
  // The width is written into the text: it is a checked integer, never caller text.
  const std::string width = std::to_string(interval_minutes);
  QueryBuilder query = counted_window_query(scope, from_time, to_time,
                                            CountedRollups{.slot_minutes = interval_minutes});
  query.push(" SELECT date_trunc('hour', c.at) + (EXTRACT(MINUTE FROM c.at)::int / " + width +
             ") * " + width +
             " * INTERVAL '1 minute' as time_bucket, "
             "sum(c.total)::bigint as evaluation_count, "
             "sum(c.successful)::bigint as success_count, "
             "sum(c.cached)::bigint as prior_assignment_count "
             "FROM counted c GROUP BY time_bucket ORDER BY time_bucket");
  auto rows = run_evaluation_query(*pool_, query);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return decode_evaluation_rows([&] {
    std::vector<EvaluationRateBucket> buckets;
    buckets.reserve(rows->size());
    for (const pqxx::row& row : *rows) {
      buckets.push_back(EvaluationRateBucket{
          .time_bucket = read_timestamp(row["time_bucket"]),
          .evaluation_count = row["evaluation_count"].as<std::int64_t>(),
          .success_count = row["success_count"].as<std::int64_t>(),
          .prior_assignment_count = row["prior_assignment_count"].as<std::int64_t>(),
      });
    }
    return buckets;
  });
}

Result<EvaluationStats> FeatureEvaluationRepository::evaluation_stats(const EvaluationScope& scope,
                                                                      Timestamp from_time,
                                                                      Timestamp to_time) const {
  const UsersSource source = users_source(scope);
  // By flag for the top flag.
  QueryBuilder query =
      counted_window_query(scope, from_time, to_time, CountedRollups{.by_flag = true});
  query.push(
      ", totals AS (SELECT COALESCE(sum(c.total), 0)::bigint AS total_evaluations, "
      "COALESCE(sum(c.successful), 0)::bigint AS successful_evaluations, "
      "COALESCE(sum(c.cached), 0)::bigint AS cached_evaluations FROM counted c), "
      "flags AS (SELECT c.feature_key, sum(c.total) AS total FROM counted c "
      "GROUP BY c.feature_key), ");
  push_seen_again(query, source, scope);
  query.push(
      " SELECT t.total_evaluations, t.successful_evaluations, t.cached_evaluations, "
      "(SELECT n FROM late) AS seen_again, ");
  if (source == UsersSource::kSummary) {
    // The summary's users seen again after the window are counted by a second statement, run
    // only when there are any: the planner weighs every branch of a statement, and one that
    // reads the window's records makes it compile the whole statement to machine code, which
    // costs more than the answer (and more as records are stored).
    push_users_last_seen_within(query, UsersSource::kSummary, scope, {kMinutesOfUsers});
  } else {
    query.push("CASE WHEN (SELECT n FROM late) < " + std::to_string(kSeenAgainLimit) +
               " THEN (SELECT u.unique_users FROM (");
    push_users_from_rollup(query, source, false, scope);
    query.push(") u) ELSE (SELECT u.unique_users FROM (");
    push_users_from_records(query, false, scope);
    query.push(") u) END");
  }
  query.push(
      " as unique_users, "
      "CASE WHEN t.total_evaluations > 0 THEN "
      "(t.successful_evaluations * 100.0 / t.total_evaluations)::FLOAT8 "
      "ELSE 0.0::FLOAT8 END as success_rate, "
      "CASE WHEN t.total_evaluations > 0 THEN "
      "(t.cached_evaluations * 100.0 / t.total_evaluations)::FLOAT8 "
      "ELSE 0.0::FLOAT8 END as cache_hit_rate, "
      // Equal totals go to the first key, so that the answer does not depend on the plan.
      "(SELECT f.feature_key FROM flags f ORDER BY f.total DESC, f.feature_key LIMIT 1) "
      "as top_feature_key FROM totals t");
  auto rows = run_evaluation_query(*pool_, query);
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::int64_t seen_again = 0;
  auto stats = decode_evaluation_rows([&] {
    const pqxx::row row = rows->at(0);
    seen_again = row["seen_again"].as<std::int64_t>();
    return EvaluationStats{
        .total_evaluations = row["total_evaluations"].as<std::int64_t>(),
        .successful_evaluations = row["successful_evaluations"].as<std::int64_t>(),
        .cached_evaluations = row["cached_evaluations"].as<std::int64_t>(),
        .unique_users = row["unique_users"].as<std::int64_t>(),
        .success_rate = row["success_rate"].as<double>(),
        .cache_hit_rate = row["cache_hit_rate"].as<double>(),
        .top_feature_key = read_optional_text(row["top_feature_key"]),
    };
  });
  if (!stats || source != UsersSource::kSummary || seen_again == 0) return stats;

  // Few seen again: each is checked against the records; many: the window's records are counted.
  const bool few = seen_again < kSeenAgainLimit;
  QueryBuilder users;
  users.params.push_back(to_param(from_time));
  users.params.push_back(to_param(to_time));
  if (few) {
    push_users_seen_again_within(users, UsersSource::kSummary, scope, false);
  } else {
    push_users_from_records(users, false, scope);
  }
  auto counted = run_evaluation_query(*pool_, users);
  if (!counted) return std::unexpected(std::move(counted.error()));
  auto found =
      decode_evaluation_rows([&] { return counted->at(0)["unique_users"].as<std::int64_t>(); });
  if (!found) return std::unexpected(std::move(found.error()));
  stats->unique_users = few ? stats->unique_users + *found : *found;
  return stats;
}

namespace {

// The page's rows as they come back: one row always, the count of all flags, with the page's
// columns NULL when the page is empty, so that the total is true also for an offset past the
// last flag.
Result<FeatureEvaluationStatsPage> decode_stats_page(const pqxx::result& rows) {
  return decode_evaluation_rows([&] {
    FeatureEvaluationStatsPage page;
    page.total = rows.at(0)["total_flags"].as<std::int64_t>();
    page.rows.reserve(rows.size());
    for (const pqxx::row& row : rows) {
      if (row["feature_key"].is_null()) continue;  // the empty page's single row
      page.rows.push_back(FeatureEvaluationStats{
          .feature_key = read_text(row["feature_key"]),
          .total_evaluations = row["total_evaluations"].as<std::int64_t>(),
          .successful_evaluations = row["successful_evaluations"].as<std::int64_t>(),
          .cached_evaluations = row["cached_evaluations"].as<std::int64_t>(),
          .unique_users = row["unique_users"].as<std::int64_t>(),
          .last_evaluated_at = read_timestamp(row["last_evaluated_at"]),
      });
    }
    return page;
  });
}

constexpr std::string_view kFlagCounts =
    ", counts AS (SELECT c.feature_key, sum(c.total)::bigint AS total_evaluations, "
    "sum(c.successful)::bigint AS successful_evaluations, "
    "sum(c.cached)::bigint AS cached_evaluations, max(c.last_at) AS last_evaluated_at "
    "FROM counted c GROUP BY c.feature_key), ";

void push_page_bounds(QueryBuilder& query, std::optional<std::int64_t> limit,
                      std::optional<std::int64_t> offset) {
  if (limit) query.push(" LIMIT ").push_bind(*limit);
  if (offset) query.push(" OFFSET ").push_bind(*offset);
}

// The by-flag page of one team or of every team, its users from the users last seen per flag.
Result<FeatureEvaluationStatsPage> flag_summary_stats_page(Pool& pool, const EvaluationScope& scope,
                                                           Timestamp from_time, Timestamp to_time,
                                                           std::optional<std::int64_t> limit,
                                                           std::optional<std::int64_t> offset) {
  // The page is chosen from the counted rows first, so that users are read for its flags only.
  QueryBuilder query =
      counted_window_query(scope, from_time, to_time, CountedRollups{.by_flag = true});
  query.push(kFlagCounts);
  query.push("page AS (SELECT * FROM counts ORDER BY total_evaluations DESC, feature_key");
  push_page_bounds(query, limit, offset);
  query.push("), ");
  push_seen_again(query, UsersSource::kFlagSummary, scope,
                  " AND fe.feature_key IN (SELECT p.feature_key FROM page p)");
  query.push(
      " SELECT flags.total_flags, (SELECT n FROM late) AS seen_again, page.feature_key, "
      "page.total_evaluations, page.successful_evaluations, page.cached_evaluations, "
      "page.last_evaluated_at, ");
  push_users_last_seen_within(query, UsersSource::kFlagSummary, scope,
                              {kHoursOfFlagUsers, kMinutesOfFlagUsers},
                              " AND fe.feature_key = page.feature_key");
  query.push(
      " AS unique_users FROM (SELECT count(*) AS total_flags FROM counts) flags "
      "LEFT JOIN page ON true ORDER BY page.total_evaluations DESC, page.feature_key");
  auto rows = run_evaluation_query(pool, query);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto page = decode_stats_page(*rows);
  if (!page) return page;
  auto seen_again =
      decode_evaluation_rows([&] { return rows->at(0)["seen_again"].as<std::int64_t>(); });
  if (!seen_again) return std::unexpected(std::move(seen_again.error()));
  if (*seen_again == 0) return page;

  // Few seen again: each is checked against the records; many: the window's records of the
  // page's flags are counted. Like the summary's, in a statement run only when there are any.
  const bool few = *seen_again < kSeenAgainLimit;
  std::vector<std::string> keys;
  keys.reserve(page->rows.size());
  for (const FeatureEvaluationStats& row : page->rows) keys.push_back(row.feature_key);
  QueryBuilder users;
  users.params.push_back(to_param(from_time));
  users.params.push_back(to_param(to_time));
  users.params.push_back(to_param(keys));
  if (few) {
    push_users_seen_again_within(users, UsersSource::kFlagSummary, scope, true);
  } else {
    push_users_from_records(users, true, scope, " AND fe.feature_key = ANY ($3::varchar[])");
  }
  auto counted = run_evaluation_query(pool, users);
  if (!counted) return std::unexpected(std::move(counted.error()));
  auto found = decode_evaluation_rows([&] {
    std::map<std::string, std::int64_t, std::less<>> per_flag;
    for (const pqxx::row& row : *counted) {
      per_flag.emplace(read_text(row["feature_key"]), row["unique_users"].as<std::int64_t>());
    }
    return per_flag;
  });
  if (!found) return std::unexpected(std::move(found.error()));
  for (FeatureEvaluationStats& row : page->rows) {
    const auto flag = found->find(row.feature_key);
    const std::int64_t users_found = flag == found->end() ? 0 : flag->second;
    row.unique_users = few ? row.unique_users + users_found : users_found;
  }
  return page;
}

}  // namespace

Result<FeatureEvaluationStatsPage> FeatureEvaluationRepository::per_feature_stats(
    Timestamp from_time, Timestamp to_time, const std::optional<std::string>& environment_id,
    const std::optional<Uuid>& client_id, const std::optional<Uuid>& team_id,
    std::optional<std::int64_t> limit, std::optional<std::int64_t> offset) const {
  const EvaluationScope scope{
      .environment_id = environment_id, .client_id = client_id, .team_id = team_id};
  if (!environment_id && !client_id) {
    return flag_summary_stats_page(*pool_, scope, from_time, to_time, limit, offset);
  }
  const std::string few_seen_again =
      " AND (SELECT n FROM late) < " + std::to_string(kSeenAgainLimit);
  const std::string many_seen_again =
      " AND (SELECT n FROM late) >= " + std::to_string(kSeenAgainLimit);
  QueryBuilder query =
      counted_window_query(scope, from_time, to_time, CountedRollups{.by_flag = true});
  query.push(kFlagCounts);
  push_seen_again(query, UsersSource::kFlag, scope);
  query.push(", users AS (");
  push_users_from_rollup(query, UsersSource::kFlag, true, scope, few_seen_again);
  query.push(" UNION ALL ");
  push_users_from_records(query, true, scope, many_seen_again);
  query.push(
      "), per_flag AS (SELECT counts.feature_key, counts.total_evaluations, "
      "counts.successful_evaluations, counts.cached_evaluations, "
      "COALESCE(users.unique_users, 0) AS unique_users, counts.last_evaluated_at "
      "FROM counts LEFT JOIN users ON users.feature_key = counts.feature_key) "
      "SELECT flags.total_flags, page.* FROM (SELECT COUNT(*) as total_flags FROM per_flag) flags "
      "LEFT JOIN LATERAL (SELECT * FROM per_flag ORDER BY total_evaluations DESC, feature_key");
  push_page_bounds(query, limit, offset);
  query.push(") page ON true ORDER BY page.total_evaluations DESC, page.feature_key");
  auto rows = run_evaluation_query(*pool_, query);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return decode_stats_page(*rows);
}

}  // namespace quorvel::db
