/*
 * Reads the activity log page by page. A filter becomes one SQL statement with bound values, the
 * pool runs it, and each result row is decoded into an activity plus its place in the audit order.
 * The filter's cursor decides which regions are read, and a row's position() gives the cursor that
 * continues after it. Failed statements and exceptions during decoding both come back as error
 * results, also in the two small lookups for the installation and for system clients.
 */
#include "database/audit/audit_event.hpp"

#include <fmt/format.h>

#include <charconv>
#include <exception>
#include <pqxx/except>
#include <pqxx/result>
#include <pqxx/row>
#include <utility>

#include "core/text.hpp"
#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kInstallationId = "SELECT id FROM installation LIMIT 1";

constexpr std::string_view kStatementHead =
    "SELECT p.*, p.tx_id::text AS tx_id_text, EXISTS(SELECT 1 FROM system_clients sc WHERE sc.id "
    "= p.actor_id) AS actor_is_system_client FROM (";

// The SQL tags legacy rows 0 and committed rows 1, so sorting by that tag in the read's direction
// puts the regions in the right order.
enum class Region { Legacy, Committed };

struct RegionRead {
  Region region;
  std::optional<AuditCursor> cursor;
};

// Which regions a read visits, in the order it visits them. A legacy cursor read ascending
// still has the whole committed region ahead of it; a committed cursor read ascending has left
// the legacy region behind. Descending, the roles are exchanged.
std::vector<RegionRead> regions_to_read(const std::optional<AuditCursor>& cursor,
                                        AuditOrder order) {
  const bool ascending = order == AuditOrder::Ascending;
  if (!cursor) {
    // Both directions share this list, since the outer ORDER BY on the region column, not the
    // list's order, decides which region's rows come first.
    return {{Region::Legacy, std::nullopt}, {Region::Committed, std::nullopt}};
  }
  if (std::holds_alternative<LegacyPosition>(*cursor)) {
    if (ascending) return {{Region::Legacy, cursor}, {Region::Committed, std::nullopt}};
    return {{Region::Legacy, cursor}};
  }
  if (ascending) return {{Region::Committed, cursor}};
  return {{Region::Committed, cursor}, {Region::Legacy, std::nullopt}};
}

// Placeholders are numbered in the order values are added.
struct Builder {
  std::vector<Param> params;

  std::size_t add(Param value) {
    params.push_back(std::move(value));
    return params.size();
  }
};

// Each condition starts with AND and uses the alias a, so the text only fits behind an existing
// WHERE condition. It is built once and pasted into every region's subquery, which then share its
// placeholders.
std::string filter_text(const AuditFilter& filter, Builder& builder) {
  std::string text;
  if (filter.from) {
    text += fmt::format(" AND a.created_at >= ${}", builder.add(to_param(*filter.from)));
  }
  if (filter.to) text += fmt::format(" AND a.created_at < ${}", builder.add(to_param(*filter.to)));
  if (filter.actor_id) {
    text += fmt::format(" AND a.actor_id = ${}", builder.add(to_param(*filter.actor_id)));
  }
  if (filter.team_id) {
    text += fmt::format(" AND a.team_id = ${}", builder.add(to_param(*filter.team_id)));
  }
  // The whole list travels as one array value. On an empty array, = ANY is true for no row and <>
  // ALL is true for every row.
  if (filter.types) {
    text += fmt::format(" AND a.activity_type = ANY(${})", builder.add(to_param(*filter.types)));
  }
  if (filter.exclude_types) {
    text += fmt::format(" AND a.activity_type <> ALL(${})",
                        builder.add(to_param(*filter.exclude_types)));
  }
  if (filter.entity_type) {
    text += fmt::format(" AND a.entity_type = ${}", builder.add(to_param(*filter.entity_type)));
  }
  if (filter.entity_id) {
    text += fmt::format(" AND a.entity_id = ${}", builder.add(to_param(*filter.entity_id)));
  }
  return text;
}

}  // namespace

AuditCursor AuditRow::position() const {
  if (tx_id) return CommittedPosition{*tx_id, activity.id};
  return LegacyPosition{activity.created_at, activity.id};
}

AuditRow AuditRow::from_row(const pqxx::row& row) {
  AuditRow decoded{
      .activity = decode_activity(row),
      .tx_id = std::nullopt,
      .actor_is_system_client = row["actor_is_system_client"].as<bool>(),
  };
  if (auto tx_text = read_optional_text(row["tx_id_text"])) {
    decoded.tx_id = text::parse_unsigned(*tx_text);
    // Unparsable text must not pass as an absent id: position() would then report a legacy cursor
    // for a committed row, and the next page would resume in the wrong region.
    if (!decoded.tx_id) {
      throw pqxx::conversion_error(
          fmt::format("error decoding column \"tx_id_text\": invalid digit in \"{}\"", *tx_text));
    }
  }
  return decoded;
}

AuditStatement build_audit_statement(const AuditFilter& filter) {
  const bool ascending = filter.order == AuditOrder::Ascending;
  const std::string_view direction = ascending ? "ASC" : "DESC";
  const std::string_view op = ascending ? ">" : "<";

  Builder builder;
  // The filters take the first numbers. With `from`, `team_id` and a legacy cursor set, the
  // filters are $1 and $2, the cursor's pair $3 and $4, and the limit $5.
  const std::string filters = filter_text(filter, builder);
  const auto reads = regions_to_read(filter.cursor, filter.order);

  // Cursor placeholders come after the filters, in region order; the limit comes last.
  std::vector<std::string> cursor_conditions;
  for (const auto& read : reads) {
    std::string condition;
    if (read.cursor) {
      if (const auto* legacy = std::get_if<LegacyPosition>(&*read.cursor)) {
        const auto i = builder.add(to_param(legacy->created_at));
        const auto j = builder.add(to_param(legacy->id));
        condition = fmt::format(" AND (a.created_at, a.id) {} (${}, ${})", op, i, j);
      } else {
        const auto& committed = std::get<CommittedPosition>(*read.cursor);
        const auto i = builder.add(to_param(committed.tx_id));
        const auto j = builder.add(to_param(committed.id));
        condition = fmt::format(" AND (a.tx_id, a.id) {} (${}::text::xid8, ${})", op, i, j);
      }
    }
    cursor_conditions.push_back(std::move(condition));
  }
  // One value limits each region and the merged result. With 100 and two regions, up to 200 rows
  // reach the outer sort and at most 100 leave it; either region may have to fill the page alone.
  const auto limit = builder.add(to_param(filter.limit));

  std::string sql(kStatementHead);
  for (std::size_t k = 0; k < reads.size(); ++k) {
    if (k > 0) sql += " UNION ALL ";
    const bool legacy = reads[k].region == Region::Legacy;
    sql += fmt::format(
        "(SELECT a.*, {} AS region FROM activity_log a WHERE {}{}{} ORDER BY {} {}, a.id {} "
        "LIMIT ${})",
        legacy ? 0 : 1,
        legacy ? "a.tx_id IS NULL"
               : "a.tx_id IS NOT NULL AND a.tx_id < pg_snapshot_xmin(pg_current_snapshot())",
        filters, cursor_conditions[k], legacy ? "a.created_at" : "a.tx_id", direction, direction,
        limit);
  }
  // In region 0 every tx_id is NULL, so created_at and then id decide. In region 1 the CASE is
  // NULL, so tx_id and then id decide; sorting by plain created_at there would break ties in an
  // order that the (tx_id, id) cursor does not follow.
  sql += fmt::format(
      ") p ORDER BY p.region {0}, p.tx_id {0}, CASE WHEN p.region = 0 THEN p.created_at END {0}, "
      "p.id {0} LIMIT ${1}",
      direction, limit);
  return AuditStatement{std::move(sql), std::move(builder.params)};
}

AuditEventRepository::AuditEventRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::vector<AuditRow>> AuditEventRepository::list_audit_rows(
    const AuditFilter& filter) const {
  const auto statement = build_audit_statement(filter);
  auto outcome = pool_->exec_bound(statement.sql, statement.params);
  if (!outcome) return fail(std::move(outcome.error()));
  try {
    std::vector<AuditRow> rows;
    rows.reserve(outcome->size());
    // One undecodable row throws and discards the rows decoded so far, so the caller never gets a
    // page with a gap.
    for (const auto& row : *outcome) rows.push_back(AuditRow::from_row(row));
    return rows;
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

Result<AuditSource> AuditEventRepository::installation_id() const {
  auto outcome = pool_->exec(kInstallationId);
  if (!outcome) return fail(std::move(outcome.error()));
  try {
    if (outcome->empty()) throw pqxx::unexpected_rows("the installation table has no row");
    return AuditSource{.product = std::string(kAuditProduct),
                       .installation_id = read_uuid((*outcome)[0]["id"]),
                       .version = std::string(kAuditVersion)};
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

std::unique_ptr<AuditEventRepository> AuditEventRepository::clone_box() const {
  return std::make_unique<AuditEventRepository>(pool_);
}

}  // namespace quorvel::db

namespace quorvel::db {

// SELECT EXISTS yields one row whether or not the id is known, so an unknown id is a false result,
// not an error.
Result<bool> system_client_exists(Executor& executor, const Uuid& id) {
  auto outcome = executor.exec("SELECT EXISTS(SELECT 1 FROM system_clients WHERE id = $1)", id);
  if (!outcome) return fail(std::move(outcome.error()));
  try {
    return outcome->at(0)[0].as<bool>();
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

}  // namespace quorvel::db
