/*
 * Issues and revokes the tokens of a provider's SCIM client as a fixed series of checks and
 * statements. Creation judges the request first, then locks the provider, counts, inserts and
 * records the activity; revocation is one conditional update and its record. Neither function
 * commits, and an error can come after a row was written, so the caller must roll back on failure.
 * The clear token goes only into the returned CreatedScimToken, not into the row or the activity.
 */
#include "logic/identity/scim/scim_token_tx.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "core/text.hpp"
#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"
#include "database/identity/scim/scim_token.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "database/identity/sso_settings.hpp"
#include "logic/identity/sso/sso_provider_tx.hpp"

namespace quorvel::logic {
namespace {

// Counted in characters after trimming, so a name of blanks has length 0 and is refused. The error
// text below spells out the 100, so both must change together.
constexpr std::size_t kLongestTokenName = 100;
constexpr std::int64_t kMostActiveTokens = 2;
constexpr std::size_t kPrefixRandomChars = 6;

}  // namespace

std::string new_scim_token_text() {
  return std::string(kScimTokenScheme) + crypto::generate_random_token();
}

Result<CreatedScimToken> create_scim_token_tx(db::Executor& tx,
                                              const db::ActivityLogRepository& activities,
                                              const Uuid& provider_id,
                                              const NewScimTokenRequest& request,
                                              const ActingUser& actor, Timestamp now) {
  const std::string name(text::trim(request.name));
  const auto length = text::char_count(name);
  if (length < 1 || length > kLongestTokenName) {
    return fail(ServiceError::invalid_input("token name must have 1 to 100 characters"));
  }
  // An expiry equal to `now` is refused too; a request without one skips the check.
  if (request.expires_at && *request.expires_at <= now) {
    return fail(ServiceError::invalid_input("expiresAt must be in the future"));
  }
  // The lock has to come before the count. Without it two creations could both see one active
  // token, both pass the limit of two and leave three.
  auto provider = db::lock_sso_provider_by_id(tx, provider_id);
  if (!provider) return fail(std::move(provider.error()));
  auto local_admin = db::local_admin_exists(tx);
  if (!local_admin) return fail(std::move(local_admin.error()));
  if (!*local_admin) return fail(ServiceError(ErrorKind::ScimRequiresLocalAdmin));
  auto active = db::count_active_scim_tokens(tx, provider_id, now);
  if (!active) return fail(std::move(active.error()));
  if (*active >= kMostActiveTokens) return fail(ServiceError(ErrorKind::ScimTokenLimit));

  std::string token = new_scim_token_text();
  // The stored prefix is the 7 characters of "qvscim_" and the first 6 random ones, 13 in all. The
  // digest cannot be turned back into the token, so a caller who loses the returned text needs a
  // new token.
  auto row = db::insert_scim_token(
      tx, db::NewScimToken{
              .provider_id = provider_id,
              .name = name,
              .token_hash = crypto::sha256_hex(token),
              .token_prefix = token.substr(0, kScimTokenScheme.size() + kPrefixRandomChars),
              .created_by = actor.id,
              .expires_at = request.expires_at,
          });
  if (!row) return fail(std::move(row.error()));
  nlohmann::json metadata = {{"provider_id", provider_id.to_string()},
                             {"token_id", row->id.to_string()},
                             {"name", name}};
  if (auto written = record_sso_activity(tx, activities, "scim_token_created", "sso_provider",
                                         provider_id.to_string(),
                                         fmt::format("SCIM token '{}' created", name),
                                         std::move(metadata), actor);
      !written) {
    return fail(std::move(written.error()));
  }
  // Both values are moved out last, once the digest, the prefix and the activity's token id have
  // been taken from them.
  return CreatedScimToken{.row = std::move(*row), .token = std::move(token)};
}

Result<void> revoke_scim_token_tx(db::Executor& tx, const db::ActivityLogRepository& activities,
                                  const Uuid& provider_id, const Uuid& token_id,
                                  const ActingUser& actor, Timestamp now) {
  // No provider lock: the one conditional update decides between concurrent revocations.
  auto revoked = db::revoke_scim_token_row(tx, token_id, provider_id, now);
  if (!revoked) return fail(std::move(revoked.error()));
  // No row was changed, so no activity is recorded: repeating a revocation adds nothing to the
  // log.
  if (!*revoked) return fail(ServiceError::not_found(token_id));
  nlohmann::json metadata = {{"provider_id", provider_id.to_string()},
                             {"token_id", token_id.to_string()}};
  return record_sso_activity(tx, activities, "scim_token_revoked", "sso_provider",
                             provider_id.to_string(),
                             fmt::format("SCIM token {} revoked", token_id.to_string()),
                             std::move(metadata), actor);
}

}  // namespace quorvel::logic
