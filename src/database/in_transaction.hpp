// A change run on a transaction of its own: begun on the pool, committed only when the change
// succeeded, dropped (rolled back) after a failure. Begin and commit failures are mapped like
// any statement's.
#pragma once

#include <utility>

#include "database/error_mapping.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {

// `change(Tx&)` returns a Result<T>; so does this.
template <class Change>
auto in_transaction(Pool& pool, Change&& change) -> decltype(change(std::declval<Tx&>())) {
  auto tx = pool.begin();
  if (!tx) return std::unexpected(map_database_error(tx.error()));
  auto outcome = std::forward<Change>(change)(*tx);
  if (!outcome) return outcome;
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(map_database_error(committed.error()));
  }
  return outcome;
}

}  // namespace quorvel::db
