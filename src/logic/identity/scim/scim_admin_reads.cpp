/*
 * Answers the read-only questions of SCIM administration: a provider's tokens, status and groups,
 * and the recent blocked deactivations. The reads for one provider look it up first, so a failed
 * lookup ends the call with its error instead of an empty list. Nothing is kept between calls, and
 * a database error goes back to the caller unchanged.
 */
#include "logic/identity/scim/scim_admin_reads.hpp"

#include <chrono>
#include <utility>

#include "database/identity/scim/scim_group.hpp"
#include "database/identity/scim/scim_token.hpp"
#include "database/identity/scim_user.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "database/pool.hpp"

namespace quorvel::logic {
namespace {

// 604800 seconds are 7 days of 86400 seconds.
constexpr std::chrono::seconds kAlertWindow{604800};

}  // namespace

Result<std::vector<db::ScimTokenRow>> list_provider_scim_tokens(
    const std::shared_ptr<db::Pool>& pool, const Uuid& provider_id) {
  // The row serves only as a gate here; nothing from it enters the result.
  auto provider = db::SsoProviderRepository(pool).get_provider(provider_id);
  if (!provider) return fail(std::move(provider.error()));
  return db::ScimTokenRepository(pool).list_scim_tokens(provider_id);
}

// Gathers the status from five reads made one after another. The first that fails ends the call,
// so the caller gets a full status or an error, never a partial one.
Result<ScimStatus> read_scim_status(const std::shared_ptr<db::Pool>& pool,
                                    const Uuid& provider_id) {
  auto provider = db::SsoProviderRepository(pool).get_provider(provider_id);
  if (!provider) return fail(std::move(provider.error()));
  auto tokens = db::ScimTokenRepository(pool).list_scim_tokens(provider_id);
  if (!tokens) return fail(std::move(tokens.error()));
  auto groups = db::ScimGroupRepository(pool).count_scim_groups(provider_id);
  if (!groups) return fail(std::move(groups.error()));
  const db::ScimUserRepository users(pool);
  auto user_count = users.count_active_scim_users(provider_id);
  if (!user_count) return fail(std::move(user_count.error()));
  auto status = users.get_provider_status(provider_id);
  if (!status) return fail(std::move(status.error()));
  // The two link settings come from the provider row read at the start, which is why that row is
  // kept here.
  return ScimStatus{.tokens = std::move(*tokens),
                    .user_count = *user_count,
                    .group_count = *groups,
                    .status = std::move(*status),
                    .link_claim = provider->scim_link_claim,
                    .link_attribute = provider->scim_link_attribute};
}

Result<std::vector<db::ScimGroupSummaryRow>> list_provider_scim_groups(
    const std::shared_ptr<db::Pool>& pool, const Uuid& provider_id) {
  auto provider = db::SsoProviderRepository(pool).get_provider(provider_id);
  if (!provider) return fail(std::move(provider.error()));
  return db::list_scim_group_summaries(*pool, provider_id, kMostListedScimGroups);
}

Result<std::vector<db::BlockedDeactivationRow>> list_scim_alerts(
    const std::shared_ptr<db::Pool>& pool, Timestamp now) {
  // No provider is passed, so the query is not narrowed to one. The caller supplies the time: a
  // call at noon on a Monday asks from noon of the Monday before.
  return db::ScimUserRepository(pool).list_blocked_deactivations(now - kAlertWindow);
}

}  // namespace quorvel::logic
