/*
 * Keeps the log of inbound Jira deliveries: inserts rows, recognises repeats by hash, writes
 * outcomes onto stored rows, and pages and prunes the log. Helpers that take an Executor or Tx
 * hold the shared statements, so the same insert and lookup run on the pool or inside a
 * transaction. store_first_delivery comes first for a delivery that will be acted on, and
 * record_event_outcome later finds that row by its id. Where outbound jobs accompany an event,
 * they are queued in the same transaction as the event's write.
 */
#include "database/integrations/jira_event.hpp"

#include <fmt/format.h>

#include <pqxx/pqxx>
#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/in_transaction.hpp"
#include "database/integrations/jira_outbound_job.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// Shared by the statements that return whole events. It must name every column
// decode_jira_event_row reads; the order does not matter, because the decoder reads by name.
constexpr std::string_view kEventColumns =
    "id, integration_id, received_at, issue_key, jira_status, jira_actor, delivery_hash, "
    "results, unknown_environments, unknown_features, ignored, error";

// JSON values are bound as text and the arrays as array parameters, hence the casts to jsonb and
// text[]. received_at is left out and comes back through RETURNING.
const std::string kInsertEventSql = fmt::format(
    "INSERT INTO jira_integration_events (id, integration_id, issue_key, jira_status, "
    "jira_actor, delivery_hash, results, unknown_environments, unknown_features, ignored, "
    "error) VALUES ($1, $2, $3, $4, $5::jsonb, $6, $7::jsonb, $8::text[], $9::text[], $10, $11) "
    "RETURNING {}",
    kEventColumns);

// A row with an error set is passed over, so a delivery whose processing failed can be stored and
// tried again. The bound is inclusive: with $3 at 12:00:00, a row received at exactly 12:00:00
// still counts as a repeat.
const std::string kFindRecentDeliverySql = fmt::format(
    "SELECT {} FROM jira_integration_events WHERE integration_id = $1 AND delivery_hash = $2 "
    "AND received_at >= $3 AND error IS NULL ORDER BY received_at DESC LIMIT 1",
    kEventColumns);

// Held until the transaction ends; the prefix keeps it apart from every other advisory lock.
constexpr std::string_view kLockDeliverySql =
    "SELECT pg_advisory_xact_lock(hashtextextended('jira_event_delivery:' || $1::text || ':' || "
    "$2::text, 0))";

// Overwrites all five outcome columns, so an absent ignored or error clears what the row held
// before. The delivery's own columns, among them the hash and received_at, stay as first stored.
const std::string kWriteOutcomeSql = fmt::format(
    "UPDATE jira_integration_events SET results = $2::jsonb, unknown_environments = $3::text[], "
    "unknown_features = $4::text[], ignored = $5, error = $6 WHERE id = $1 RETURNING {}",
    kEventColumns);

// The id settles the order of rows with equal times; without it such rows could change places
// between two page queries and be shown twice or missed.
const std::string kListEventsSql = fmt::format(
    "SELECT {} FROM jira_integration_events WHERE integration_id = $1 "
    "ORDER BY received_at DESC, id DESC OFFSET $2 LIMIT $3",
    kEventColumns);

constexpr std::string_view kCountEventsSql =
    "SELECT COUNT(*) FROM jira_integration_events WHERE integration_id = $1";

constexpr std::string_view kDeleteEventsBeforeSql =
    "DELETE FROM jira_integration_events WHERE received_at < $1";

// Text that is not UTF-8 (which no decoded delivery holds) is replaced rather than costing the
// row.
std::string json_text(const nlohmann::json& value) {
  // An indent of -1 gives compact output on one line, and the false leaves non-ASCII characters
  // unescaped.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An absent value is bound as SQL NULL. A present JSON null is something else: it becomes the text
// "null" and is stored as a jsonb null.
std::optional<std::string> json_text(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  return json_text(*value);
}

Result<std::optional<JiraEventRow>> first_event(Result<pqxx::result> outcome) {
  return row_results::first<JiraEventRow>(std::move(outcome), decode_jira_event_row);
}

// Runs on whichever executor it is given, so the caller decides whether the insert stands alone or
// shares a transaction. The arguments must keep the order of the column list, $1 to $11.
Result<JiraEventRow> insert_event_row(Executor& executor, const NewJiraEvent& event) {
  auto row =
      one_row(executor.exec(kInsertEventSql, event.id, event.integration_id, event.issue_key,
                            event.jira_status, json_text(event.jira_actor), event.delivery_hash,
                            json_text(event.results), event.unknown_environments,
                            event.unknown_features, event.ignored, event.error),
              event.integration_id);
  if (!row) return fail(std::move(row).error());
  return decoded([&] { return decode_jira_event_row(*row); });
}

Result<std::optional<JiraEventRow>> find_recent_delivery_on(Executor& executor,
                                                            const Uuid& integration_id,
                                                            const std::string& delivery_hash,
                                                            Timestamp since) {
  return first_event(executor.exec(kFindRecentDeliverySql, integration_id, delivery_hash, since));
}

// A job already queued (false) is no failure: Jira's retry of a delivery may queue it again.
Result<void> queue_jobs(Tx& tx, const std::vector<NewJiraOutboundJob>& jobs) {
  for (const auto& job : jobs) {
    // Tests whether the statement succeeded, not the bool it answers. The first real failure ends
    // the loop, and the callers pass it on so that the transaction is undone with the jobs queued
    // before it.
    if (auto inserted = insert_outbound_job(tx, job); !inserted) {
      return fail(std::move(inserted).error());
    }
  }
  return {};
}

}  // namespace

JiraEventRow decode_jira_event_row(const pqxx::row& row) {
  // results has no optional in the row type, so value() throws if the column yields nothing. The
  // other nullable columns turn into empty optionals.
  return JiraEventRow{
      .id = read_uuid(row["id"]),
      .integration_id = read_uuid(row["integration_id"]),
      .received_at = read_timestamp(row["received_at"]),
      .issue_key = read_optional_text(row["issue_key"]),
      .jira_status = read_optional_text(row["jira_status"]),
      .jira_actor = read_optional_json(row["jira_actor"]),
      .delivery_hash = read_optional_text(row["delivery_hash"]),
      .results = read_optional_json(row["results"]).value(),
      .unknown_environments = read_text_array(row["unknown_environments"]),
      .unknown_features = read_text_array(row["unknown_features"]),
      .ignored = read_optional_text(row["ignored"]),
      .error = read_optional_text(row["error"]),
  };
}

JiraEventRepository::JiraEventRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<JiraEventRow> JiraEventRepository::insert_event(const NewJiraEvent& event) const {
  return insert_event_row(*pool_, event);
}

Result<JiraEventRow> JiraEventRepository::insert_event_in_tx(
    const NewJiraEvent& event, const std::vector<NewJiraOutboundJob>& jobs) const {
  return in_transaction(*pool_, [&](Tx& tx) -> Result<JiraEventRow> {
    auto row = insert_event_row(tx, event);
    if (!row) return row;
    // Returning the failure from the lambda is what makes in_transaction undo the event row as
    // well; swallowing it would leave an event without its jobs.
    if (auto queued = queue_jobs(tx, jobs); !queued) return fail(std::move(queued).error());
    return row;
  });
}

Result<std::optional<JiraEventRow>> JiraEventRepository::find_recent_delivery(
    const Uuid& integration_id, const std::string& delivery_hash, Timestamp since) const {
  return find_recent_delivery_on(*pool_, integration_id, delivery_hash, since);
}

Result<StoredDelivery> JiraEventRepository::store_first_delivery(const NewJiraEvent& event,
                                                                 Timestamp since) const {
  // Without a hash there is nothing to lock on or look up, so a plain insert on the pool is enough
  // and the row is reported as new.
  if (!event.delivery_hash) {
    auto row = insert_event(event);
    if (!row) return fail(std::move(row).error());
    return StoredDelivery{.row = std::move(*row), .duplicate = false};
  }
  const std::string& hash = *event.delivery_hash;
  return in_transaction(*pool_, [&](Tx& tx) -> Result<StoredDelivery> {
    // The lock and the lookup must stay separate statements. Under READ COMMITTED each statement
    // sees what was committed before it began, so a lookup sharing the lock's statement would work
    // from a snapshot older than the wait.
    if (auto locked = mapped(tx.exec(kLockDeliverySql, event.integration_id, hash)); !locked) {
      return fail(std::move(locked).error());
    }
    // Under the lock a delivery stored by a racing twin is visible: its transaction committed
    // before this one could take the lock.
    auto earlier = find_recent_delivery_on(tx, event.integration_id, hash, since);
    if (!earlier) return fail(std::move(earlier).error());
    // The first dereference opens the Result, the second the optional row. The transaction ends
    // here with nothing written, which also releases the lock.
    if (*earlier) return StoredDelivery{.row = std::move(**earlier), .duplicate = true};
    auto row = insert_event_row(tx, event);
    if (!row) return fail(std::move(row).error());
    return StoredDelivery{.row = std::move(*row), .duplicate = false};
  });
}

Result<std::optional<JiraEventRow>> JiraEventRepository::record_event_outcome(
    const Uuid& event_id, const JiraEventOutcome& outcome,
    const std::vector<NewJiraOutboundJob>& jobs) const {
  return in_transaction(*pool_, [&](Tx& tx) -> Result<std::optional<JiraEventRow>> {
    auto row = first_event(tx.exec(kWriteOutcomeSql, event_id, json_text(outcome.results),
                                   outcome.unknown_environments, outcome.unknown_features,
                                   outcome.ignored, outcome.error));
    // Hands back either a failed update or an empty answer for a row that no longer exists. In
    // both cases the jobs are not queued, so no job is stored for a missing event.
    if (!row || !*row) return row;
    if (auto queued = queue_jobs(tx, jobs); !queued) return fail(std::move(queued).error());
    return row;
  });
}

Result<JiraEventPage> JiraEventRepository::list_integration_events(const Uuid& integration_id,
                                                                   std::int64_t offset,
                                                                   std::int64_t limit) const {
  // Offset 50 with limit 25 gives the 51st to 75th newest rows. An offset past the end gives an
  // empty page, while the total below still counts all rows of the integration.
  auto items = row_results::all<JiraEventRow>(
      pool_->exec(kListEventsSql, integration_id, offset, limit), decode_jira_event_row);
  if (!items) return fail(std::move(items).error());
  auto count = one_row(pool_->exec(kCountEventsSql, integration_id));
  if (!count) return fail(std::move(count).error());
  // COUNT(*) returns one unnamed-by-us column, so it is read by position. The conversion can throw
  // and therefore runs inside decoded.
  auto total = decoded([&] { return (*count)[0].as<std::int64_t>(); });
  if (!total) return fail(std::move(total).error());
  return JiraEventPage{.items = std::move(*items), .total = *total};
}

Result<std::uint64_t> JiraEventRepository::delete_events_before(Timestamp bound) const {
  return affected_rows(pool_->exec(kDeleteEventsBeforeSql, bound));
}

std::unique_ptr<JiraEventRepository> JiraEventRepository::clone_box() const {
  return std::make_unique<JiraEventRepository>(pool_);
}

}  // namespace quorvel::db
