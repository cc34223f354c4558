#include "database/statement.hpp"

#include <pqxx/prepared_statement>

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

}  // namespace quorvel::db::detail
