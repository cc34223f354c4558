// The one transaction of a SCIM write: begun on the pool, handed to the change, committed only
// when the change succeeded. A failed change drops the transaction, which rolls it back, before
// its error is answered; a transaction that cannot begin or commit is a server failure whose
// cause goes to the log only.
#pragma once

#include <type_traits>
#include <utility>

#include "database/pool.hpp"
#include "database/transaction.hpp"
#include "logic/identity/scim/scim_error.hpp"
#include "rest/identity/scim/scim_frame.hpp"
#include "rest/identity/scim/scim_response.hpp"

namespace quorvel::rest {

// `change(db::Tx&)` returns a ScimResult<T>; the answer is its value once committed.
template <class Change>
auto in_scim_transaction(const ScimRequestContext& request, Change&& change)
    -> logic::ScimResult<typename std::invoke_result_t<Change, db::Tx&>::value_type> {
  auto tx = request.pool->begin();
  if (!tx) return std::unexpected(log_scim_internal_error("transaction", tx.error()));
  auto outcome = std::forward<Change>(change)(*tx);
  if (!outcome) return outcome;  // the transaction rolls back as it goes
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(log_scim_internal_error("commit", committed.error()));
  }
  return outcome;
}

}  // namespace quorvel::rest
