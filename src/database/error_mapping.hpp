// The one place where a failed database statement becomes the service error callers see. Every
// failure is logged once here ("Database error: ..."); the few failures that bad input can cause
// (a taken user name or e-mail address, a stage or context of another team, a criterion naming a
// variant the flag does not have) become RecordAlreadyExists or InvalidInput with a readable
// text; everything else is a DatabaseError whose text reveals nothing. The record's level follows
// what the failure became: error for a DatabaseError, debug for a refusal of the request.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <pqxx/result>
#include <utility>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/failure.hpp"

namespace quorvel::db {

// `failure` is what a statement returned (a DatabaseError from the pool, a transaction or a
// connection). A statement that finds no row is no failure: `one_row` and `no_row_error` turn
// that condition into NotFound with the record's id.
ServiceError map_database_error(const ServiceError& failure);

// The outcome of a statement with its failure mapped.
template <class T>
Result<T> mapped(Result<T> outcome) {
  if (outcome) return outcome;
  return std::unexpected(map_database_error(outcome.error()));
}

// The no-row condition of a query that must return one row: logged like every failure, then
// NotFound with the record id when one is given, else DatabaseError.
ServiceError no_row_error(std::optional<Uuid> record_id);

// The first row of a query that must return one, with failures and the no-row condition mapped.
Result<pqxx::row> one_row(Result<pqxx::result> outcome,
                          std::optional<Uuid> record_id = std::nullopt);

// Runs a decoder over a result; what the client throws while reading (a NULL or a value of
// another type) becomes a mapped DatabaseError like a failed statement.
template <class Decode>
auto decoded(Decode&& decode) -> Result<decltype(decode())> {
  try {
    return decode();
  } catch (const std::exception& error) {
    return std::unexpected(map_database_error(database_error(error)));
  }
}

// The number of rows a statement changed, with its failure mapped.
template <class Count = std::uint64_t>
Result<Count> affected_rows(Result<pqxx::result> outcome) {
  if (!outcome) return std::unexpected(map_database_error(outcome.error()));
  return static_cast<Count>(outcome->affected_rows());
}

}  // namespace quorvel::db
