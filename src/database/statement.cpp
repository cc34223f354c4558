#include "database/statement.hpp"

#include <pqxx/connection_base>
#include <pqxx/except>
#include <pqxx/prepared_statement>
#include <stdexcept>
#include <string>

namespace quorvel::db {

std::string list_planned_as_few(std::string_view sql, std::string_view list) {
  const std::string condition = "= ANY(" + std::string(list) + ")";
  const auto at = sql.find(condition);
  const auto type = list.find("::");
  if (at == std::string_view::npos || sql.find(condition, at + 1) != std::string_view::npos ||
      type == std::string_view::npos) {
    throw std::logic_error("the statement holds not exactly one " + condition);
  }
  // The cast keeps ANY from reading the subquery as a set of rows to compare with.
  return std::string(sql.substr(0, at)) + "= ANY((SELECT " + std::string(list) + ")" +
         std::string(list.substr(type)) + ")" + std::string(sql.substr(at + condition.size()));
}

}  // namespace quorvel::db

namespace quorvel::db::detail {

std::optional<ServiceError> refuse_nul_bytes(std::span<const Param> params) {
  for (std::size_t i = 0; i < params.size(); ++i) {
    if (params[i] && params[i]->find('\0') != std::string::npos) {
      return ServiceError::database(
          {.message = fmt::format(
               "invalid byte sequence for encoding \"UTF8\": 0x00 (parameter ${})", i + 1),
           .sqlstate = "22021"});
    }
  }
  return std::nullopt;
}

pqxx::result exec_params(pqxx::transaction_base& tx, std::string_view sql,
                         std::span<const Param> params) {
  // Without parameters the simple query protocol is used, which also runs a script of several
  // statements (the migrations are such scripts).
  if (params.empty()) return tx.exec(std::string(sql));
  return tx.exec_params(std::string(sql),
                        pqxx::prepare::make_dynamic_params(params.begin(), params.end()));
}

pqxx::result exec_prepared(pqxx::transaction_base& tx, const PreparedStatement& statement,
                           std::span<const Param> params) {
  const std::string name(statement.name);
  // Only a definition: libpqxx sends it to the server with the first run on this connection and
  // remembers that it did only once the server took it. The same name with another text throws.
  tx.conn().prepare(name, std::string(statement.sql));
  return tx.exec_prepared(name, pqxx::prepare::make_dynamic_params(params.begin(), params.end()));
}

bool prepared_result_changed(const pqxx::sql_error& error) {
  // "cached plan must not change result type" is told by its SQLSTATE alone, since the text
  // follows the server's language. The class also holds refusals of what a statement asks for,
  // which fail again once prepared anew: they cost a second try, never a wrong answer.
  return error.sqlstate() == "0A000";
}

}  // namespace quorvel::db::detail
