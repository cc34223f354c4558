// The inbound Jira event log (`jira_integration_events`): one row per delivery that reached the
// webhook, with what the status rules made of it. The webhook finds repeated deliveries through
// it, the event list of an integration pages through it, and the hourly clean-up deletes rows
// older than 30 days.
//
// A delivery that is acted on is stored in two steps, so that two identical deliveries never both
// run the rules: first the row alone (hash set, no results yet), in a short transaction that
// holds an advisory lock on (integration, hash) and repeats the duplicate lookup under it; after
// the rules ran, their outcome is written onto that row, together with the comment job that
// reports it. A repeat that arrives in between finds the first row and is a duplicate.
//
// The JSON columns stay untyped here; the webhook and the event list read them as rule results
// and Jira actors.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/integrations/jira_event_records.hpp"
#include "database/integrations/jira_outbound_job_records.hpp"
#include "database/pool.hpp"

namespace pqxx {
class row;
}

namespace quorvel::db {

// How long a delivery counts as a repeat of an earlier one with the same hash.
inline constexpr std::chrono::seconds kJiraDedupeWindow{600};
// How long events are kept.
inline constexpr std::chrono::seconds kJiraEventRetention{2'592'000};

// The row decoder (columns read by name); throws what the column readers throw.
JiraEventRow decode_jira_event_row(const pqxx::row& row);

class JiraEventRepository {
 public:
  explicit JiraEventRepository(std::shared_ptr<Pool> pool);

  // One insert on a pooled connection.
  Result<JiraEventRow> insert_event(const NewJiraEvent& event) const;

  // The insert and the event's jobs, queued in list order, in one transaction: both are stored,
  // or neither. A job equal to one already queued is skipped; any other failure rolls back all.
  Result<JiraEventRow> insert_event_in_tx(const NewJiraEvent& event,
                                          const std::vector<NewJiraOutboundJob>& jobs) const;

  // The newest row of the integration with this hash received at or after `since` whose
  // processing did not fail (`error` NULL); ignored rows count.
  Result<std::optional<JiraEventRow>> find_recent_delivery(const Uuid& integration_id,
                                                           const std::string& delivery_hash,
                                                           Timestamp since) const;

  // Stores the row of a delivery about to be acted on, unless an earlier delivery with the same
  // hash was received at or after `since`: then that row comes back as a duplicate and nothing
  // is written. The lookup runs again under a transaction-scoped advisory lock on (integration,
  // hash), so of two identical deliveries racing here exactly one is stored. An event without a
  // hash has nothing to repeat and is simply stored.
  Result<StoredDelivery> store_first_delivery(const NewJiraEvent& event, Timestamp since) const;

  // Writes the outcome onto a stored row and queues the event's jobs as insert_event_in_tx does,
  // in one transaction. None (and no job) when the row is gone, e.g. with its integration.
  Result<std::optional<JiraEventRow>> record_event_outcome(
      const Uuid& event_id, const JiraEventOutcome& outcome,
      const std::vector<NewJiraOutboundJob>& jobs = {}) const;

  // Newest first, equal times by id descending. Offset and limit are bound as they are: the
  // caller keeps them within bounds (a negative one is a DatabaseError). The page and the count
  // are two statements, so under concurrent writes they may disagree.
  Result<JiraEventPage> list_integration_events(const Uuid& integration_id, std::int64_t offset,
                                                std::int64_t limit) const;

  // Deletes the rows received before `bound` (a row at the bound stays); answers how many.
  Result<std::uint64_t> delete_events_before(Timestamp bound) const;

  std::unique_ptr<JiraEventRepository> clone_box() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
