/*
 * Exchanges one refresh token through a fixed series of checks and writes on `tx`. The secret, the
 * token's row, its owner, reuse, expiry and the session deadline are checked in that order before
 * the successor, the retirement and the access token are written. A refusal is returned as a
 * RefreshRejection inside a successful Result, while database and signing failures are returned as
 * errors; the caller relies on this split to choose between commit and rollback.
 */
#include "logic/identity/jwt_token_tx.hpp"

#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/time.hpp"
#include "crypto/hash.hpp"
#include "database/identity/jwt_secret.hpp"
#include "database/identity/refresh_token.hpp"
#include "database/identity/role.hpp"
#include "database/identity/user.hpp"
#include "logic/identity/jwt_token.hpp"

namespace quorvel::logic {
namespace {

// Wraps a refusal as a value and not as an error, so that the caller commits it.
Result<RefreshOutcome> rejected(RefreshRejection why) { return RefreshOutcome(why); }

}  // namespace

Result<RefreshOutcome> refresh_session_in_tx(db::Executor& tx, const JwtSecretLogic& secrets,
                                             const config::AuthConfig& settings,
                                             std::string_view presented_token) {
  const auto logger = log::get(kJwtTokenTxLogTarget);

  // The secret first: its share lock is always taken before the token's row lock.
  auto secret = db::get_active_secret_in_tx(tx, secrets.sealing_key());
  if (!secret) return std::unexpected(secret.error());
  switch (secret->state) {
    case db::ActiveSecretLookup::State::None:
      logger->warn("Refresh rejected: no active JWT signing secret");
      return rejected(RefreshRejection::Invalid);
    case db::ActiveSecretLookup::State::Unreadable:
      logger->error("Refresh rejected: the active JWT signing secret {} cannot be decrypted",
                    secret->id ? secret->id->to_string() : std::string());
      return rejected(RefreshRejection::Invalid);
    case db::ActiveSecretLookup::State::Found:
      break;
  }
  // Only the Found state gets this far, which is why both optionals are read without a check.
  const crypto::SigningSecret signing{*secret->value, *secret->id};

  auto found = db::lock_refresh_token(tx, crypto::sha256_hex(presented_token));
  if (!found) return std::unexpected(found.error());
  if (!*found) return rejected(RefreshRejection::Invalid);
  const db::RefreshToken& token = **found;

  // The owner comes before the reuse check: a disabled user's old token revokes nothing.
  auto owner = db::fetch_user_in(tx, token.user_id);
  // A missing owner is an ordinary refusal; other errors are passed on so that the caller rolls
  // back.
  if (!owner) {
    if (owner.error().kind() == ErrorKind::NotFound) return rejected(RefreshRejection::Invalid);
    return std::unexpected(owner.error());
  }
  if (!owner->enabled) return rejected(RefreshRejection::Invalid);

  bool grace = false;
  if (token.revoked_at) {
    // The grace needs a recorded successor, so a token revoked without one gets none. A token
    // rotated at 12:00:00 may still be exchanged at 12:00:10, but at 12:00:11 it counts as reuse.
    // The live-token check keeps the grace from reviving a family that was revoked in the
    // meantime.
    if (token.replaced_by && now() - *token.revoked_at <= kRefreshGrace) {
      auto live = db::family_has_live_token(tx, token.family_id);
      if (!live) return std::unexpected(live.error());
      grace = *live;
    }
    if (!grace) {
      auto revoked = db::revoke_family(tx, token.family_id);
      if (!revoked) return std::unexpected(revoked.error());
      logger->warn("Refresh token reuse detected for user {}; revoked {} token(s) of family {}",
                   token.user_id.to_string(), *revoked, token.family_id.to_string());
      return rejected(RefreshRejection::Reused);
    }
  }

  // One reading of the clock serves the expiry test, the deadline test and the successor's expiry,
  // so they cannot disagree.
  const Timestamp at = now();
  if (token.expires_at <= at) return rejected(RefreshRejection::Invalid);
  // A session start so far ahead that its deadline leaves the time range never ends.
  const Timestamp deadline =
      checked_add(token.session_started_at, std::chrono::days(settings.session_max_age_days))
          .value_or(Timestamp::max());
  if (at >= deadline) return rejected(RefreshRejection::Invalid);

  // Roles are read anew at each exchange, so the new access token carries the current ones and not
  // those of the login.
  auto roles = db::roles_of_user_on_executor(tx, token.user_id);
  if (!roles) return std::unexpected(roles.error());
  std::vector<std::string> role_names;
  role_names.reserve(roles->size());
  for (auto& role : *roles) role_names.push_back(std::move(role.name));

  auto [refresh_token, refresh_hash] = generate_refresh_token();
  // The successor inherits the family and the session start, so refreshing never moves the
  // deadline. With a maximum age of 30 days and a refresh lifetime of 7, an exchange on day 28
  // gives a token that ends on day 30. It is inserted before the retirement because that step
  // records its id.
  auto successor = db::insert_refresh_token(
      tx, db::NewRefreshToken{
              .user_id = token.user_id,
              .family_id = token.family_id,
              .token_hash = refresh_hash,
              .expires_at =
                  earlier_of_sum(at, std::chrono::days(settings.refresh_token_ttl_days), deadline),
              .session_started_at = token.session_started_at,
          });
  if (!successor) return std::unexpected(successor.error());

  // Within the grace the presented token is already retired and keeps its first successor, so the
  // family simply gains another live token.
  if (!grace) {
    auto retired = db::retire_refresh_token(tx, token.id, successor->id);
    if (!retired) return std::unexpected(retired.error());
    // Exactly one row must change. Any other count is handled as reuse and revokes the family, to
    // which the successor just inserted belongs.
    if (*retired != 1) {
      auto revoked = db::revoke_family(tx, token.family_id);
      if (!revoked) return std::unexpected(revoked.error());
      return rejected(RefreshRejection::Reused);
    }
  }

  // Signed once, without the retry of issue_session: the share lock on the secret keeps it active
  // until the transaction ends.
  auto access =
      build_user_claims(owner->id, owner->username, owner->is_admin, std::move(role_names), signing,
                        settings.access_token_ttl_minutes, deadline);
  if (!access) return std::unexpected(access.error());
  auto recorded = db::insert_jwt_token_in(tx, token.user_id, access->token_hash, access->expires_at,
                                          token.session_started_at);
  if (!recorded) return std::unexpected(recorded.error());

  return RefreshOutcome(RefreshedSession{
      .user = to_user(*owner),
      .access_token = std::move(access->token),
      .refresh_token = std::move(refresh_token),
      .expires_in = access->expires_in,
  });
}

}  // namespace quorvel::logic
