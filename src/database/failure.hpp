// Turning what the PostgreSQL client throws into ServiceError values.
#pragma once

#include <exception>
#include <string_view>

#include "core/error.hpp"

namespace quorvel::db {

// The log target of every database message.
inline constexpr std::string_view kLogTarget = "cindral_backend::database";

// What the client reported: its text, the SQLSTATE of a server error and the name of the
// violated constraint. The constraint name comes from the verbose error text the pool's
// connections are set up to produce; it stays empty when the server named none. Of a server
// error only the primary message is kept, never its detail (row values) or source location.
DatabaseFailure describe_failure(const std::exception& error);

// The failure as a DatabaseError, without logging. The pool and transactions return this, so
// that the error mapping of the repositories writes the one log record of each failure.
ServiceError database_error(const std::exception& error);

// Logs "Database error: " and the client's text at error level, then returns the failure as a
// DatabaseError. For callers that meet a client exception and do not pass it on to the
// error mapping (which logs by itself).
ServiceError to_service_error(const std::exception& error);

// The log record of a failure, shared with the error mapping, at the level of what the failure
// is answered as: error for a server fault, debug for a refusal (a missing row, a taken name),
// which the access log already records as the request's 4xx answer. Repeats of a server fault
// with the same text are limited (core/log_repeats).
void log_failure(const DatabaseFailure& failure, ErrorKind answered = ErrorKind::DatabaseError);

}  // namespace quorvel::db
