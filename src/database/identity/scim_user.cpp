#include "database/identity/scim_user.hpp"

#include <exception>
#include <pqxx/result>
#include <utility>

#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/pool.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kListScimLinks =
    R"(SELECT su.user_id, p.slug, su.active FROM scim_users su INNER JOIN sso_providers p ON p.id = su.provider_id WHERE su.deleted_at IS NULL AND su.user_id = ANY($1::uuid[]))";

}  // namespace

ScimUserRepository::ScimUserRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::vector<ScimLink>> ScimUserRepository::list_scim_links(
    std::vector<Uuid> user_ids) const {
  auto rows = pool_->exec(kListScimLinks, user_ids);
  if (!rows) return fail(std::move(rows.error()));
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

}  // namespace quorvel::db
