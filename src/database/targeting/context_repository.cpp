// ContextRepository: the context store on the pool.
#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "core/log.hpp"
#include "core/text.hpp"
#include "database/error_mapping.hpp"
#include "database/in_transaction.hpp"
#include "database/paging.hpp"
#include "database/params.hpp"
#include "database/query_builder.hpp"
#include "database/targeting/context.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kContextStoreLogTarget = "cindral_backend::database::context";

// Ends right before the team id, because push_team_context_filter binds that value first. The
// columns id, team_id and key are the ones read_contexts expects of a statement it is given.
constexpr std::string_view kTeamContextsHead =
    "SELECT c.id, c.team_id, c.key FROM contexts c WHERE c.team_id = ";

constexpr std::string_view kTeamContextCountHead =
    "SELECT COUNT(*) FROM contexts c WHERE c.team_id = ";

// The key filter as the log records write it: None, or Some("...").
std::string logged_key_filter(const std::optional<std::string>& key) {
  // An empty filter is logged as Some("") and so stays distinct from None, although both list
  // every key.
  return key ? fmt::format("Some({})", text::debug_quote(*key)) : std::string("None");
}

// The team condition and the key filter, shared by the selection and its count.
void push_team_context_filter(QueryBuilder& query, const Uuid& team_id,
                              const std::optional<std::string>& key) {
  // The statement must end in "c.team_id = " when this is called. With a key filter the text
  // becomes "c.team_id = $1 AND c.key ILIKE $2"; without one only $1 is bound. The pattern is
  // built by like_contains_pattern so that wildcards in the key match literally.
  query.push_bind(team_id);
  if (key) query.push(" AND c.key ILIKE ").push_bind(like_contains_pattern(*key));
}

QueryBuilder team_context_selection(const Uuid& team_id, const std::optional<std::string>& key) {
  QueryBuilder query;
  query.push(kTeamContextsHead);
  push_team_context_filter(query, team_id, key);
  // Keys are unique within a team, so this order has no ties, and successive LIMIT/OFFSET pages
  // over unchanged data neither repeat nor skip a context.
  query.push(" ORDER BY c.key");
  return query;
}

// The count, then the page; a limit of 0 reads no page.
Result<ContextPage> team_context_page(Executor& executor, const Uuid& team_id,
                                      const std::optional<std::string>& key, std::int64_t offset,
                                      std::int64_t limit) {
  // The count gets a builder of its own, since its parameters are numbered from $1 again and it
  // must carry neither ORDER BY nor LIMIT.
  QueryBuilder count;
  count.push(kTeamContextCountHead);
  push_team_context_filter(count, team_id, key);
  auto counted = mapped(executor.exec_bound(count.sql, count.params));
  if (!counted) return std::unexpected(counted.error());
  // COUNT without GROUP BY answers one row even when nothing matches, so the first cell is there
  // once the statement has succeeded.
  auto total = decoded([&] { return (*counted)[0][0].as<std::int64_t>(); });
  if (!total) return std::unexpected(total.error());
  // Reached only through get_contexts_paginated with a page size of 0; get_contexts_with_offset
  // raises its limit to at least 1.
  if (limit == 0) return ContextPage{.contexts = {}, .total = *total};

  QueryBuilder query = team_context_selection(team_id, key);
  // These binds follow those of the filter: with a key they are $3 and $4, without one $2 and $3.
  query.push(" LIMIT ").push_bind(limit).push(" OFFSET ").push_bind(offset);
  auto contexts = read_contexts(executor, query.sql, query.params);
  if (!contexts) return std::unexpected(contexts.error());
  return ContextPage{.contexts = std::move(*contexts), .total = *total};
}

// Runs the statements of one read on one borrowed connection.
template <class Read>
auto on_context_connection(Pool& pool, Read&& read) -> decltype(read(std::declval<Executor&>())) {
  // The connection is held until `read` returns, so the count, the page and the entries of one
  // listing share it. They are still separate statements, not one transaction. `read` must answer
  // a Result, as a failed borrow is returned through the same type.
  auto connection = pool.acquire();
  if (!connection) return std::unexpected(map_database_error(connection.error()));
  return std::forward<Read>(read)(*connection);
}

}  // namespace

ContextRepository::ContextRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<ContextRow> ContextRepository::get_context_by_id(const Uuid& id) const {
  log::get(kContextStoreLogTarget)->debug("DB: get_context_by_id {}", id);
  return on_context_connection(*pool_,
                               [&](Executor& connection) { return read_context(connection, id); });
}

Result<std::vector<ContextRow>> ContextRepository::get_contexts(
    const Uuid& team_id, const std::optional<std::string>& key) const {
  log::get(kContextStoreLogTarget)
      ->debug("DB: get_contexts team={} key={}", team_id, logged_key_filter(key));
  const QueryBuilder query = team_context_selection(team_id, key);
  return on_context_connection(*pool_, [&](Executor& connection) {
    return read_contexts(connection, query.sql, query.params);
  });
}

Result<ContextPage> ContextRepository::get_contexts_paginated(const Uuid& team_id,
                                                              const std::optional<std::string>& key,
                                                              std::int32_t page,
                                                              std::int32_t page_size) const {
  log::get(kContextStoreLogTarget)
      ->debug("DB: get_contexts_paginated team={} key={} page={} size={}", team_id,
              logged_key_filter(key), page, page_size);
  // Refused rather than handed to the database as a negative offset or limit.
  auto offset = page_offset(page, page_size);
  if (!offset) return std::unexpected(offset.error());
  // Checked before a connection is borrowed, so a refused page costs no database work. Zero passes
  // and yields the total alone.
  if (page_size < 0) return fail(ServiceError::invalid_input("Page size must not be negative"));
  return on_context_connection(*pool_, [&](Executor& connection) {
    return team_context_page(connection, team_id, key, *offset, page_size);
  });
}

Result<ContextPage> ContextRepository::get_contexts_with_offset(
    const Uuid& team_id, const std::optional<std::string>& key, std::int64_t offset,
    std::int64_t limit) const {
  log::get(kContextStoreLogTarget)
      ->debug("DB: get_contexts_with_offset team={} key={} offset={} limit={}", team_id,
              logged_key_filter(key), offset, limit);
  return on_context_connection(*pool_, [&](Executor& connection) {
    // An offset of -5 becomes 0 and a limit of 0 becomes 1, so this listing reads a page on every
    // successful call.
    return team_context_page(connection, team_id, key, std::max<std::int64_t>(offset, 0),
                             std::max<std::int64_t>(limit, 1));
  });
}

Result<ContextCreation> ContextRepository::create_context(
    const Uuid& team_id, std::string_view key, std::span<const std::string> entries) const {
  log::get(kContextStoreLogTarget)
      ->info("DB: create_context team={} key={}", team_id, text::debug_quote(key));
  // The lambda captures the arguments by reference, including the view and the span; that holds
  // because the transaction has ended by the time this call returns.
  return in_transaction(*pool_, [&](Tx& tx) { return add_context(tx, team_id, key, entries); });
}

Result<ContextRevision> ContextRepository::update_context(
    const Uuid& id, const std::optional<std::string>& key,
    const std::optional<std::vector<std::string>>& entries) const {
  log::get(kContextStoreLogTarget)->info("DB: update_context id={}", id);
  return in_transaction(*pool_, [&](Tx& tx) { return revise_context(tx, id, key, entries); });
}

Result<ContextRemoval> ContextRepository::delete_context(const Uuid& id) const {
  log::get(kContextStoreLogTarget)->info("DB: delete_context id={}", id);
  // The removed context and its affected flags are gathered inside the same transaction as the
  // deletion, so they describe the state the deletion acted on.
  return in_transaction(*pool_, [&](Tx& tx) { return remove_context(tx, id); });
}

std::unique_ptr<ContextRepository> ContextRepository::rebind() const {
  // Shares ownership of the pool; no new connections are set up for the second repository.
  return std::make_unique<ContextRepository>(pool_);
}

}  // namespace quorvel::db
