// Running one statement with text parameters; shared by PooledConnection and Tx.
#pragma once

#include <optional>
#include <pqxx/result>
#include <pqxx/transaction_base>
#include <span>
#include <string_view>

#include "core/error.hpp"
#include "database/params.hpp"

namespace quorvel::db::detail {

// libpq sends text parameters as C strings, so a NUL byte would silently cut a value short;
// such a statement is refused before it is sent, as the server refuses NUL in text.
std::optional<ServiceError> refuse_nul_bytes(std::span<const Param> params);

// Throws what libpqxx throws. SQL without parameters may hold several statements.
pqxx::result exec_params(pqxx::transaction_base& tx, std::string_view sql,
                         std::span<const Param> params);

}  // namespace quorvel::db::detail
