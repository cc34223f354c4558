#include "database/failure.hpp"

#include <pqxx/except>

#include "core/log.hpp"
#include "core/log_repeats.hpp"

namespace quorvel::db {
namespace {

// libpqxx 6.4 keeps only the text of a server error, not its fields, so the constraint name
// is read from the line libpq adds for it in verbose mode.
constexpr std::string_view kConstraintLabel = "CONSTRAINT NAME:";

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string constraint_in(std::string_view text) {
  while (!text.empty()) {
    const auto end = text.find('\n');
    const auto line = text.substr(0, end);
    if (line.starts_with(kConstraintLabel)) {
      return std::string(trim_blanks(line.substr(kConstraintLabel.size())));
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return {};
}

// This client version raises the server's transaction rollbacks (deadlock, serialization
// failure) as classes apart from its SQL errors, without their SQLSTATE: the class tells it.
std::string rollback_sqlstate(const pqxx::transaction_rollback& error) {
  if (dynamic_cast<const pqxx::deadlock_detected*>(&error)) return "40P01";
  if (dynamic_cast<const pqxx::serialization_failure*>(&error)) return "40001";
  if (dynamic_cast<const pqxx::statement_completion_unknown*>(&error)) return "40003";
  return "40000";
}

}  // namespace

DatabaseFailure describe_failure(const std::exception& error) {
  DatabaseFailure failure;
  const std::string_view text = trim_blanks(error.what());
  if (const auto* sql = dynamic_cast<const pqxx::sql_error*>(&error)) {
    failure.sqlstate = sql->sqlstate();
    failure.constraint = constraint_in(text);
    // A server error's first line is its severity, SQLSTATE and primary message. The lines
    // after it carry the row's values (DETAIL), the statement's context and the server's source
    // location, none of which may reach a log.
    failure.message = std::string(trim_blanks(text.substr(0, text.find('\n'))));
  } else if (const auto* rollback = dynamic_cast<const pqxx::transaction_rollback*>(&error)) {
    // The same server message: its detail names the other sessions and the statement.
    failure.sqlstate = rollback_sqlstate(*rollback);
    failure.message = std::string(trim_blanks(text.substr(0, text.find('\n'))));
  } else {
    failure.message = std::string(text);
  }
  return failure;
}

ServiceError database_error(const std::exception& error) {
  return ServiceError::database(describe_failure(error));
}

ServiceError to_service_error(const std::exception& error) {
  auto failure = describe_failure(error);
  log_failure(failure);
  return ServiceError::database(std::move(failure));
}

void log_failure(const DatabaseFailure& failure, ErrorKind answered) {
  const auto logger = log::get(kLogTarget);
  if (!is_server_fault(answered)) {
    logger->debug("Database error: {}", failure.message);
    return;
  }
  // Keyed by the client's text: an outage fails every statement with the same one, while a
  // failure of another kind is still written at once.
  log::log_limited(*logger, spdlog::level::err, failure.message, "Database error: {}",
                   failure.message);
}

}  // namespace quorvel::db
