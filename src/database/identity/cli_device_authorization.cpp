/*
 * Stores device-code logins and moves them through their states with single SQL statements. A new
 * row takes its status from the table default, a decision makes it approved or denied, an approved
 * one becomes consumed, and a restore leads from consumed back to approved. Statements that answer
 * a login list the same ten columns in one order, and a single reader decodes them by position.
 * Shared helpers keep a failed statement, an empty answer and an undecodable row apart, and log a
 * database failure once before handing it on. A unique violation during insertion is passed on
 * without that log record.
 */
#include "database/identity/cli_device_authorization.hpp"

#include <exception>
#include <pqxx/result>
#include <pqxx/row>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

// Status and created_at are not among the inserted columns, so the table supplies them and
// RETURNING reads them back.
constexpr std::string_view kInsert = R"(
  INSERT INTO cli_device_authorizations (id, device_code_hash, user_code, interval_secs, expires_at)
  VALUES ($1, $2, $3, $4, $5)
  RETURNING id, device_code_hash, user_code, status, user_id, interval_secs, last_polled_at,
            expires_at, created_at, approver_session_started_at)";

constexpr std::string_view kFindByDeviceCodeHash = R"(
  SELECT id, device_code_hash, user_code, status, user_id, interval_secs, last_polled_at,
         expires_at, created_at, approver_session_started_at
  FROM cli_device_authorizations
  WHERE device_code_hash = $1)";

constexpr std::string_view kRecordPoll = R"(
  UPDATE cli_device_authorizations SET last_polled_at = $2 WHERE id = $1)";

// The status condition makes a decision final. If one session approves while another denies, the
// second UPDATE waits for the row lock, checks the status again once the first has committed,
// finds 'approved' and changes nothing. A denial records the user, session start and token hash
// just as an approval does.
constexpr std::string_view kDecide = R"(
  UPDATE cli_device_authorizations
  SET status = $3, user_id = $2, approver_session_started_at = $4,
      approver_token_hash = $5
  WHERE user_code = $1 AND status = 'pending' AND expires_at > now()
  RETURNING id, device_code_hash, user_code, status, user_id, interval_secs, last_polled_at,
            expires_at, created_at, approver_session_started_at)";

// A NULL approver_token_hash never equals anything, so approvals older than that column are
// never released.
constexpr std::string_view kConsumeApproved = R"(
  UPDATE cli_device_authorizations AS login
  SET status = 'consumed'
  WHERE login.id = $1 AND login.status = 'approved' AND login.expires_at > now()
    AND EXISTS (
      SELECT 1 FROM jwt_tokens AS approver
      WHERE approver.token_hash = login.approver_token_hash
        AND approver.user_id = login.user_id
        AND approver.is_revoked = FALSE)
  RETURNING login.id, login.device_code_hash, login.user_code, login.status, login.user_id,
            login.interval_secs, login.last_polled_at, login.expires_at, login.created_at,
            login.approver_session_started_at)";

// Expiry is not checked here. A login that expired between consumption and restore becomes
// approved again, but kConsumeApproved still refuses it and the purge removes it.
constexpr std::string_view kRestoreApproved = R"(
  UPDATE cli_device_authorizations SET status = 'approved' WHERE id = $1 AND status = 'consumed')";

// The exact opposite of the expires_at > now() tests above: a login expiring at this very instant
// can no longer be decided or consumed and is already purgeable, whatever its status.
constexpr std::string_view kPurgeExpired = R"(
  DELETE FROM cli_device_authorizations WHERE expires_at <= now())";

// Indexes 0 to 9 follow the column lists of the insert, find, decide and consume statements. A
// column added or moved in one list has to change in all four and here.
CliDeviceAuthorization read_login(const pqxx::row& row) {
  return CliDeviceAuthorization{
      .id = read_uuid(row[0]),
      .device_code_hash = read_text(row[1]),
      .user_code = read_text(row[2]),
      .status = read_text(row[3]),
      .user_id = read_optional_uuid(row[4]),
      .interval_secs = row[5].as<std::int32_t>(),
      .last_polled_at = read_optional_timestamp(row[6]),
      .expires_at = read_timestamp(row[7]),
      .created_at = read_timestamp(row[8]),
      .approver_session_started_at = read_optional_timestamp(row[9]),
  };
}

// Failures pass on unchanged (no constraint translation), after their one log record.
ServiceError passed_on(const ServiceError& failure) {
  if (failure.kind() == ErrorKind::DatabaseError) log_failure(failure.database_failure());
  return failure;
}

ServiceError decoding_failure(const std::exception& error) {
  return passed_on(database_error(error));
}

Result<std::optional<CliDeviceAuthorization>> optional_login(Result<pqxx::result> outcome) {
  if (!outcome) return std::unexpected(passed_on(outcome.error()));
  // An empty result is a success without a login. The test must come before row 0 is touched,
  // since operator[] on a pqxx result does no bounds check.
  if (outcome->empty()) return std::nullopt;
  try {
    return read_login((*outcome)[0]);
  } catch (const std::exception& error) {
    return std::unexpected(decoding_failure(error));
  }
}

// An UPDATE that matched no row still counts as success, so restoring a login that is not consumed
// looks the same to the caller as a real restore.
Result<void> no_value(Result<pqxx::result> outcome) {
  if (!outcome) return std::unexpected(passed_on(outcome.error()));
  return {};
}

}  // namespace

// 23505 is PostgreSQL's SQLSTATE for a unique violation. The kind is tested first, so the database
// details are read only from a DatabaseError.
bool is_unique_violation(const ServiceError& error) {
  return error.kind() == ErrorKind::DatabaseError && error.database_failure().sqlstate == "23505";
}

Result<std::optional<CliDeviceAuthorization>> decide_device_login_in(
    Executor& executor, const DeviceLoginDecision& decision) {
  const std::string_view status = decision.approve ? kDeviceLoginApproved : kDeviceLoginDenied;
  return optional_login(executor.exec(kDecide, decision.user_code, decision.user_id, status,
                                      decision.session_started_at, decision.token_hash));
}

CliDeviceAuthorizationRepository::CliDeviceAuthorizationRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<CliDeviceAuthorization> CliDeviceAuthorizationRepository::insert(
    const NewCliDeviceAuthorization& login) const {
  auto outcome = pool_->exec(kInsert, Uuid::v4(), login.device_code_hash, login.user_code,
                             login.interval_secs, login.expires_at);
  // A taken user code is an expected outcome the caller retries; it is not worth an error log.
  if (!outcome) {
    const ServiceError& failure = outcome.error();
    return std::unexpected(is_unique_violation(failure) ? failure : passed_on(failure));
  }
  // at(0) checks its bounds and throws, so a missing row would also end as a decoding failure
  // here.
  try {
    return read_login(outcome->at(0));
  } catch (const std::exception& error) {
    return std::unexpected(decoding_failure(error));
  }
}

Result<std::optional<CliDeviceAuthorization>>
CliDeviceAuthorizationRepository::find_by_device_code_hash(
    std::string_view device_code_hash) const {
  return optional_login(pool_->exec(kFindByDeviceCodeHash, device_code_hash));
}

Result<void> CliDeviceAuthorizationRepository::record_poll(const Uuid& id,
                                                           Timestamp polled_at) const {
  return no_value(pool_->exec(kRecordPoll, id, polled_at));
}

Result<std::optional<CliDeviceAuthorization>> CliDeviceAuthorizationRepository::decide(
    const DeviceLoginDecision& decision) const {
  return decide_device_login_in(*pool_, decision);
}

// An empty answer does not tell which condition failed: unknown id, not approved, expired, already
// consumed or approving token revoked. A caller that needs the reason has to look at the row
// separately.
Result<std::optional<CliDeviceAuthorization>> CliDeviceAuthorizationRepository::consume_approved(
    const Uuid& id) const {
  return optional_login(pool_->exec(kConsumeApproved, id));
}

Result<void> CliDeviceAuthorizationRepository::restore_approved(const Uuid& id) const {
  return no_value(pool_->exec(kRestoreApproved, id));
}

Result<std::uint64_t> CliDeviceAuthorizationRepository::purge_expired() const {
  auto outcome = pool_->exec(kPurgeExpired);
  if (!outcome) return std::unexpected(passed_on(outcome.error()));
  return static_cast<std::uint64_t>(outcome->affected_rows());
}

}  // namespace quorvel::db
