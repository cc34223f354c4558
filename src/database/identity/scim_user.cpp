/*
 * Answers read-only questions about the links between users and SCIM provisioning, on the shared
 * pool rather than on a caller's transaction. Two lookups hand the pool on as the executor of free
 * functions, while the others send their own statement and decode its rows by column name. The
 * three statements here put their conditions in SQL, so the C++ side only converts rows and passes
 * failures on as results.
 */
#include "database/identity/scim_user.hpp"

#include <exception>
#include <pqxx/result>
#include <utility>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/error_mapping.hpp"
#include "database/identity/scim/scim_provider_status.hpp"
#include "database/pool.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// The ids travel as one array, so an empty list matches no link and a repeated id still yields its
// link once. `active` is selected, not filtered on: a live link the provider switched off is
// listed too.
constexpr std::string_view kListScimLinks =
    R"(SELECT su.user_id, p.slug, su.active FROM scim_users su INNER JOIN sso_providers p ON p.id = su.provider_id WHERE su.deleted_at IS NULL AND su.user_id = ANY($1::uuid[]))";

// Counts by `deleted_at` alone, so a link whose `active` is false counts as well.
constexpr std::string_view kCountActiveScimUsers = R"(
  SELECT COUNT(*) FROM scim_users WHERE provider_id = $1 AND deleted_at IS NULL)";

// The refusals are written by the deactivation guard with the user id as entity and the
// provider id in the metadata; a user enabled no more needs no warning.
constexpr std::string_view kBlockedDeactivations = R"(
  SELECT u.id AS user_id, u.username, a.created_at AS blocked_at, p.slug AS provider_slug
  FROM (SELECT DISTINCT ON (entity_id) entity_id, created_at, metadata FROM activity_log
        WHERE activity_type = 'scim_deactivation_blocked' AND created_at >= $1
        ORDER BY entity_id, created_at DESC) a
  JOIN users u ON u.id::text = a.entity_id AND u.enabled
  LEFT JOIN sso_providers p ON p.id::text = a.metadata->>'provider_id'
  ORDER BY a.created_at DESC, u.id)";

}  // namespace

ScimUserRepository::ScimUserRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::vector<ScimLink>> ScimUserRepository::list_scim_links(
    std::vector<Uuid> user_ids) const {
  auto rows = pool_->exec(kListScimLinks, user_ids);
  if (!rows) return fail(std::move(rows.error()));
  // as<bool> throws on a NULL or unreadable value. The catch turns that into a database failure,
  // and the links decoded so far are dropped with it.
  try {
    std::vector<ScimLink> links;
    links.reserve(rows->size());
    for (const auto& row : *rows) {
      links.push_back({.user_id = read_uuid(row["user_id"]),
                       .provider_slug = read_text(row["slug"]),
                       .active = row["active"].as<bool>()});
    }
    return links;
  } catch (const std::exception& error) {
    return fail(database_error(error));
  }
}

Result<std::optional<ScimUserRow>> ScimUserRepository::get_active_scim_user(
    const Uuid& provider_id, const Uuid& user_id) const {
  return find_live_scim_user(*pool_, provider_id, user_id);
}

// COUNT yields one row even for a provider without links, so zero arrives as a value and not as a
// missing row.
Result<std::int64_t> ScimUserRepository::count_active_scim_users(const Uuid& provider_id) const {
  auto row = one_row(pool_->exec(kCountActiveScimUsers, provider_id));
  if (!row) return std::unexpected(std::move(row.error()));
  return decoded([&] { return (*row)[0].as<std::int64_t>(); });
}

Result<std::optional<ScimProviderStatusRow>> ScimUserRepository::get_provider_status(
    const Uuid& provider_id) const {
  return read_scim_provider_status(*pool_, provider_id);
}

Result<std::vector<BlockedDeactivationRow>> ScimUserRepository::list_blocked_deactivations(
    Timestamp since) const {
  // DISTINCT ON keeps the first row per user of the inner order, the newest: refusals at 09:00 and
  // 11:00 give one entry, at 11:00. The left join keeps a refusal whose provider is gone, hence
  // the optional slug.
  return row_results::all<BlockedDeactivationRow>(
      pool_->exec(kBlockedDeactivations, since), [](const pqxx::row& row) {
        return BlockedDeactivationRow{
            .user_id = read_uuid(row["user_id"]),
            .username = read_text(row["username"]),
            .blocked_at = read_timestamp(row["blocked_at"]),
            .provider_slug = read_optional_text(row["provider_slug"]),
        };
      });
}

}  // namespace quorvel::db
