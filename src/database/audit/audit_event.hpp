// The audit reader: the activity log in one total order that a reader can walk page by page
// and that a late-committing transaction can never overtake.
//
// Rows fall into two regions. Legacy rows (tx_id NULL) were written before the table recorded
// the writing transaction; no new row lands there, so (created_at, id) is a stable order for
// them. Every other row carries the id of its writing transaction, and is returned only once
// that id is below the xmin of the reading statement's snapshot: every transaction with such an
// id has ended, so no row can later appear with a smaller (tx_id, id) than one already handed
// out. Ordering by created_at alone cannot promise this, because created_at is the start of the
// writing transaction, not its commit.
//
// Ascending order reads the whole legacy region first, then the committed region; descending
// order the reverse. Failures come back as the database client reported them (DatabaseError),
// for the endpoints to answer.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/activity_log.hpp"

namespace pqxx {
class row;
}

namespace quorvel::db {

class Pool;

// A position in the legacy region.
struct LegacyPosition {
  Timestamp created_at;
  Uuid id;
  bool operator==(const LegacyPosition&) const = default;
};

// A position in the committed region.
struct CommittedPosition {
  std::uint64_t tx_id = 0;
  Uuid id;
  bool operator==(const CommittedPosition&) const = default;
};

using AuditCursor = std::variant<LegacyPosition, CommittedPosition>;

enum class AuditOrder { Ascending, Descending };

// One row of a read: the activity and where it stands in the audit order.
struct AuditRow {
  ActivityLog activity;
  std::optional<std::uint64_t> tx_id;  // absent on legacy rows
  bool actor_is_system_client = false;

  // Committed with its tx_id when it has one, else legacy with its created_at.
  AuditCursor position() const;

  // Decodes one result row of the reader's statement; throws what the column readers throw.
  static AuditRow from_row(const pqxx::row& row);
};

// The installation that produced the events; the same for every event of one read.
struct AuditSource {
  std::string product;
  Uuid installation_id;
  std::string version;
  bool operator==(const AuditSource&) const = default;
};

inline constexpr std::string_view kAuditProduct = "quorvel";
inline constexpr std::string_view kAuditVersion = "2.0.1";

// The input of a read. An absent filter does not narrow; a present but empty `types` matches
// nothing, a present but empty `exclude_types` excludes nothing.
struct AuditFilter {
  std::optional<Timestamp> from;  // inclusive
  std::optional<Timestamp> to;    // exclusive
  std::optional<Uuid> actor_id;
  std::optional<Uuid> team_id;
  std::optional<std::vector<std::string>> types;
  std::optional<std::vector<std::string>> exclude_types;
  std::optional<std::string> entity_type;
  std::optional<std::string> entity_id;
  std::optional<AuditCursor> cursor;  // only rows strictly after it, in the requested order
  std::int64_t limit = 100;
  AuditOrder order = AuditOrder::Ascending;
  // The accepted filters as a JSON object, for the export's own activity record; not read here.
  nlohmann::json summary = nlohmann::json::object();
};

// A statement and its values, as list_audit_rows runs it.
struct AuditStatement {
  std::string sql;
  std::vector<Param> params;
};

// Builds the reader's one statement (exposed for tests of its shape).
AuditStatement build_audit_statement(const AuditFilter& filter);

class AuditEventRepository {
 public:
  explicit AuditEventRepository(std::shared_ptr<Pool> pool);

  // At most `limit` rows in the requested order, after the cursor when one is given. One
  // statement on a pooled connection; any failure fails the whole read.
  Result<std::vector<AuditRow>> list_audit_rows(const AuditFilter& filter) const;

  // "SELECT id FROM installation LIMIT 1"; no row is a failure.
  Result<AuditSource> installation_id() const;

  // A new instance over the same pool, for holders that need one of their own.
  std::unique_ptr<AuditEventRepository> clone_box() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db

namespace quorvel::db {

// Whether `id` names a row of `system_clients`; the audit guard's test of who is acting.
Result<bool> system_client_exists(Executor& executor, const Uuid& id);

}  // namespace quorvel::db
