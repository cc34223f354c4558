/*
 * Keeps one status row per provider with its last request time and its last error. Both writes are
 * upserts that set only their own columns, so a request does not clear an error and an error does
 * not move the request time. Whichever comes first creates the row.
 */
#include "database/identity/scim/scim_provider_status.hpp"

#include <string_view>
#include <utility>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kReadScimProviderStatus = R"(
  SELECT provider_id, last_request_at, last_error_at, last_error
  FROM scim_provider_status WHERE provider_id = $1)";

// Limits rewrites of the row under frequent requests. With 12:00:00 stored, a request at 12:00:45
// or exactly 12:01:00 changes nothing, while one at 12:01:01 is written. An earlier time never
// replaces a later one, and NULL, as in a row created by an error, is always filled.
constexpr std::string_view kTouchScimProviderRequest = R"(
  INSERT INTO scim_provider_status (provider_id, last_request_at) VALUES ($1, $2)
  ON CONFLICT (provider_id) DO UPDATE SET last_request_at = EXCLUDED.last_request_at
  WHERE scim_provider_status.last_request_at IS NULL
     OR scim_provider_status.last_request_at < EXCLUDED.last_request_at - interval '60 seconds')";

// Unlike the request time, this is written on each call, and the latest write replaces the
// previous error.
constexpr std::string_view kUpsertScimProviderError = R"(
  INSERT INTO scim_provider_status (provider_id, last_error_at, last_error) VALUES ($1, $2, $3)
  ON CONFLICT (provider_id) DO UPDATE
  SET last_error_at = EXCLUDED.last_error_at, last_error = EXCLUDED.last_error)";

}  // namespace

Result<std::optional<ScimProviderStatusRow>> read_scim_provider_status(Executor& executor,
                                                                       const Uuid& provider_id) {
  return row_results::first<ScimProviderStatusRow>(
      executor.exec(kReadScimProviderStatus, provider_id), [](const pqxx::row& row) {
        return ScimProviderStatusRow{
            .provider_id = read_uuid(row["provider_id"]),
            .last_request_at = read_optional_timestamp(row["last_request_at"]),
            .last_error_at = read_optional_timestamp(row["last_error_at"]),
            .last_error = read_optional_text(row["last_error"]),
        };
      });
}

Result<void> touch_scim_provider_request(Executor& executor, const Uuid& provider_id,
                                         Timestamp now) {
  // The row count is not looked at, because zero rows is the normal outcome within the 60 seconds.
  auto rows = mapped(executor.exec(kTouchScimProviderRequest, provider_id, now));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

Result<void> upsert_scim_provider_error(Executor& executor, const Uuid& provider_id, Timestamp now,
                                        std::string_view text) {
  auto rows = mapped(executor.exec(kUpsertScimProviderError, provider_id, now, text));
  if (!rows) return std::unexpected(std::move(rows.error()));
  return {};
}

}  // namespace quorvel::db
