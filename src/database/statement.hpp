// Running one statement with text parameters; shared by PooledConnection and Tx.
#pragma once

#include <optional>
#include <pqxx/result>
#include <pqxx/transaction_base>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "database/executor.hpp"
#include "database/params.hpp"

namespace pqxx {
class sql_error;
}

namespace quorvel::db::detail {

// libpq sends text parameters as C strings, so a NUL byte would silently cut a value short;
// such a statement is refused before it is sent, as the server refuses NUL in text.
std::optional<ServiceError> refuse_nul_bytes(std::span<const Param> params);

// Throws what libpqxx throws. SQL without parameters may hold several statements.
pqxx::result exec_params(pqxx::transaction_base& tx, std::string_view sql,
                         std::span<const Param> params);

// Runs the statement prepared on the transaction's connection, preparing it there first if it
// is not yet (a connection opened anew has nothing prepared). Throws what libpqxx throws.
pqxx::result exec_prepared(pqxx::transaction_base& tx, const PreparedStatement& statement,
                           std::span<const Param> params);

// Whether the server may have refused a prepared statement because the columns it answers
// changed type since it was prepared: it refuses it that way on every later run, so the
// statement must be dropped from the connection and prepared again.
bool prepared_result_changed(const pqxx::sql_error& error);

}  // namespace quorvel::db::detail
