/*
 * Turns the claims of an identity provider into a local account and a one-time login code, all
 * inside one database transaction. finish_sso_login opens the transaction, has complete_sso_login
 * check the e-mail, resolve the account, sync groups, store the code and write the activity log,
 * then binds a command-line challenge and commits. The redirect with the plain code is built after
 * the commit, and a failure before it undoes the account, identity, grants and code together.
 * Helpers return either a value or an SsoLoginError, with database failures folded into its
 * provider text.
 */
#include "logic/identity/oidc/sso_login_tx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "crypto/hash.hpp"
#include "crypto/random_token.hpp"
#include "database/identity/scim/scim_user_lookup.hpp"
#include "database/identity/sso/sso_login_code.hpp"
#include "database/identity/user.hpp"
#include "database/identity/user_identity.hpp"
#include "database/transaction.hpp"
#include "logic/identity/account_naming.hpp"
#include "logic/identity/sso/sso_role_sync.hpp"

namespace quorvel::logic {
namespace {

using Login = std::expected<SsoLoginOutcome, SsoLoginError>;

SsoLoginError internal_error(const ServiceError& failure) {
  return SsoLoginError::provider("internal error: " + failure.message());
}

// The account a sign-in resolved to and how it got there.
struct ResolvedAccount {
  // A returning identity leaves all three flags false. At most one of provisioned and linked is
  // true, and via_scim is set only together with linked.
  db::User user;
  bool provisioned = false;
  bool linked = false;
  bool via_scim = false;
};

// Keeps a failed query apart from the answer "no": callers test the returned object first for
// failure, then dereference it for the answer. Testing the object alone would take a successful
// false for a yes.
std::expected<bool, SsoLoginError> flag(Result<bool> outcome) {
  if (!outcome) return std::unexpected(internal_error(outcome.error()));
  return *outcome;
}

// Steps 1 to 3: the e-mail claim, its shape, and the provider's domains.
std::expected<std::string, SsoLoginError> checked_email(const db::SsoProvider& provider,
                                                        const OidcUserClaims& claims) {
  if (!claims.email) return std::unexpected(SsoLoginError::of(SsoLoginErrorKind::EmailMissing));
  const std::string& email = *claims.email;
  if (email.empty() || text::char_count(email) > kSsoEmailMaxChars ||
      email.find('@') == std::string::npos)
    return std::unexpected(SsoLoginError::provider("email claim is not a usable address"));
  if (!provider.allowed_email_domains.empty()) {
    const std::string domain = text::to_lower_ascii(email.substr(email.rfind('@') + 1));
    const bool listed =
        std::any_of(provider.allowed_email_domains.begin(), provider.allowed_email_domains.end(),
                    [&](const std::string& entry) { return text::to_lower_ascii(entry) == domain; });
    // With a domain list set, an address the provider does not vouch for is refused even when its
    // domain is listed, since membership would otherwise rest on an unproven claim. Without a
    // list, an unverified address passes here and is held back later, where it would link
    // accounts.
    if (!claims.email_verified || !listed)
      return std::unexpected(SsoLoginError::of(SsoLoginErrorKind::EmailDomainNotAllowed));
  }
  return email;
}

// The claim in the ID token, else in the userinfo answer.
const nlohmann::json* claim_value(const OidcUserClaims& claims, std::string_view name) {
  // Presence in the ID token decides, not usefulness: a number found there hides a string of the
  // same name in the userinfo answer, and scim_linked_account then finds no link.
  if (const auto* found = lookup_claim_path(claims.id_token_claims, name)) return found;
  if (claims.userinfo_claims) return lookup_claim_path(*claims.userinfo_claims, name);
  return nullptr;
}

// Step 6: the account the provider's SCIM client provisioned for this person, when the
// provider's link setting finds one that may take this identity; nothing otherwise.
std::expected<std::optional<db::User>, SsoLoginError> scim_linked_account(
    db::Executor& tx, const db::SsoProvider& provider, const OidcUserClaims& claims) {
  const std::string& attribute = provider.scim_link_attribute;
  // A bad setting costs the SCIM link, not the sign-in: resolve_account carries on with the e-mail
  // route.
  if (attribute != "email" && attribute != "externalId" && attribute != "userName") {
    log::get(kSsoLoginTxLogTarget)
        ->warn("SSO provider '{}' has an unusable SCIM link setting, SCIM linking skipped: {}",
               provider.slug, fmt::format("unknown SCIM link attribute: {}", attribute));
    return std::nullopt;
  }
  // An unverified address must not select somebody else's SCIM record. This guard applies when the
  // link claim is the e-mail; other claims are looked up without it.
  if (provider.scim_link_claim == "email" && !claims.email_verified) return std::nullopt;
  const nlohmann::json* claim = claim_value(claims, provider.scim_link_claim);
  if (claim == nullptr || !claim->is_string()) return std::nullopt;
  const auto& value = claim->get_ref<const std::string&>();
  if (value.empty()) return std::nullopt;

  // The check above leaves three possible attributes, so the last branch stands for "userName". A
  // new attribute has to be added in both places, or it would silently be searched as a user name.
  Result<std::optional<db::ScimUserRow>> record =
      attribute == "email"        ? db::find_scim_user_by_account_email(tx, provider.id, value)
      : attribute == "externalId" ? db::find_scim_user_by_external_id(tx, provider.id, value)
                                  : db::find_scim_user_by_user_name(tx, provider.id, value);
  if (!record) return std::unexpected(internal_error(record.error()));
  if (!*record) return std::nullopt;

  const Uuid& user_id = (*record)->user_id;
  auto has_identity = flag(db::user_has_provider_identity(tx, user_id, provider.id));
  if (!has_identity) return std::unexpected(has_identity.error());
  // The caller has already found this subject unknown, so an identity here belongs to another
  // subject of the same provider. The record is then taken, and this route does not attach a
  // second subject to it.
  if (*has_identity) return std::nullopt;

  auto user = db::fetch_user_in(tx, user_id);
  if (!user) return std::unexpected(internal_error(user.error()));
  // System accounts are recognised in two ways, by their auth_source and by their id being a
  // system client's; either one keeps a person's sign-in from attaching to the account.
  if (user->auth_source == "system") return std::nullopt;
  auto system_client = flag(db::is_system_client_id(tx, user_id));
  if (!system_client) return std::unexpected(system_client.error());
  if (*system_client) return std::nullopt;
  return std::optional<db::User>(std::move(*user));
}

// Step 7, an account with the e-mail: whether this sign-in may attach its identity to it.
std::expected<bool, SsoLoginError> may_link_by_email(db::Executor& tx,
                                                     const db::SsoProvider& provider,
                                                     const OidcUserClaims& claims,
                                                     const db::User& user) {
  // A matching address is weak evidence of ownership, so administrators and system accounts are
  // never linked by it. These conditions need no query and run before the ones that do.
  if (!provider.allow_email_linking || !claims.email_verified || user.is_admin ||
      user.auth_source == "system")
    return false;
  auto system_client = flag(db::is_system_client_id(tx, user.id));
  if (!system_client) return std::unexpected(system_client.error());
  if (*system_client) return false;
  auto conflict = flag(
      db::has_role_syncing_identity_elsewhere(tx, user.id, provider.id, provider.role_sync_mode));
  if (!conflict) return std::unexpected(conflict.error());
  // The query reports a conflict, so its answer is inverted: true there means no link.
  return !*conflict;
}

std::expected<db::User, SsoLoginError> provision(db::Executor& tx, const OidcUserClaims& claims,
                                                 const std::string& email, Timestamp at) {
  // The name is chosen through the same transaction that inserts the user. One candidate is tried;
  // if the insertion fails, the sign-in ends with an internal error and no other name is
  // attempted.
  auto username =
      unique_username_candidate(tx, username_base_from_email(claims.preferred_username, email));
  if (!username) return std::unexpected(internal_error(username.error()));
  auto names = derive_person_names(claims.given_name, claims.family_name, claims.name, email);
  auto user = db::insert_sso_user(tx, db::NewSsoUser{
                                          .username = std::move(*username),
                                          .first_name = std::move(names.first_name),
                                          .last_name = std::move(names.last_name),
                                          .email = email,
                                          .last_login = at,
                                      });
  if (!user) return std::unexpected(internal_error(user.error()));
  return std::move(*user);
}

// Steps 5 to 8: the account of this sign-in, with its identity written.
std::expected<ResolvedAccount, SsoLoginError> resolve_account(db::Executor& tx,
                                                              const db::SsoProvider& provider,
                                                              const OidcUserClaims& claims,
                                                              const std::string& email,
                                                              Timestamp at) {
  // The key is provider and subject, not the e-mail, so a person whose address changed keeps the
  // same account. The provisioning and linking settings are not consulted for a known identity,
  // which means that switching them off does not shut out people already linked.
  auto identity = db::find_identity_by_provider_subject(tx, provider.id, claims.sub);
  if (!identity) return std::unexpected(internal_error(identity.error()));
  if (*identity) {
    auto user = db::fetch_user_in(tx, (*identity)->user_id);
    if (!user) return std::unexpected(internal_error(user.error()));
    if (auto recorded = db::record_identity_login(tx, (*identity)->id, at, email); !recorded)
      return std::unexpected(internal_error(recorded.error()));
    return ResolvedAccount{.user = std::move(*user)};
  }

  ResolvedAccount account;
  // The SCIM record is tried before the e-mail, so it wins when the two would lead to different
  // accounts, and it also works for a provider with provisioning and e-mail linking switched off.
  auto scim = scim_linked_account(tx, provider, claims);
  if (!scim) return std::unexpected(scim.error());
  if (*scim) {
    account = ResolvedAccount{.user = std::move(**scim), .linked = true, .via_scim = true};
  } else {
    auto existing = db::find_oldest_user_by_email(tx, email);
    if (!existing) return std::unexpected(internal_error(existing.error()));
    if (!*existing) {
      if (!provider.jit_provisioning)
        return std::unexpected(SsoLoginError::of(SsoLoginErrorKind::UserNotProvisioned));
      auto user = provision(tx, claims, email, at);
      if (!user) return std::unexpected(user.error());
      account = ResolvedAccount{.user = std::move(*user), .provisioned = true};
    } else {
      auto allowed = may_link_by_email(tx, provider, claims, **existing);
      if (!allowed) return std::unexpected(allowed.error());
      // An existing account that may not be linked ends the sign-in, even with provisioning on;
      // falling through to provision would create a second account with the same address.
      if (!*allowed) return std::unexpected(SsoLoginError::of(SsoLoginErrorKind::LinkingNotAllowed));
      account = ResolvedAccount{.user = std::move(**existing), .linked = true};
    }
  }

  // The provisioned, SCIM and e-mail routes meet here. Once this row is committed, the next
  // sign-in with the same subject takes the early return above.
  auto inserted = db::insert_user_identity(tx, db::NewUserIdentity{
                                                   .user_id = account.user.id,
                                                   .provider_id = provider.id,
                                                   .subject = claims.sub,
                                                   .email = email,
                                                   .last_login = at,
                                               });
  if (!inserted) return std::unexpected(internal_error(inserted.error()));
  return account;
}

// The groups the sign-in reports; none when the ID token says it left them out (the overage
// marker), in which case the account's grants stay as they are.
std::optional<std::set<std::string>> reported_groups(const db::SsoProvider& provider,
                                                     const OidcUserClaims& claims) {
  const nlohmann::json* value = lookup_claim_path(claims.id_token_claims, provider.groups_claim);
  if (value == nullptr) {
    // The marker is looked for when the configured claim is missing from the ID token, and before
    // userinfo is asked: a token with "_claim_names": {"groups": "src1"} yields none even if
    // userinfo lists groups. The member checked is the literal "groups", whatever groups_claim
    // says. On a non-object, find returns end(), so testing is_object afterwards is harmless.
    const auto names = claims.id_token_claims.find("_claim_names");
    if (claims.id_token_claims.is_object() && names != claims.id_token_claims.end() &&
        names->is_object() && names->contains("groups")) {
      log::get(kSsoRoleSyncLogTarget)
          ->warn("SSO id_token has a group overage marker; groups are not synced for this login");
      return std::nullopt;
    }
    if (claims.userinfo_claims) value = lookup_claim_path(*claims.userinfo_claims, provider.groups_claim);
  }
  std::set<std::string> groups;
  // An absent claim is an empty set, not none, and the difference matters: the empty set still
  // reaches sync_sso_groups, with removal on in authoritative mode, while none skips the sync.
  if (value == nullptr) return groups;
  if (value->is_string()) {
    groups.insert(value->get<std::string>());
  } else if (value->is_array()) {
    // Non-strings are skipped and repeats collapse: ["dev", "ops", "dev", 7] becomes {dev, ops}. A
    // plain string counts as one group and is not split, so "dev ops" stays a single name.
    for (const auto& element : *value)
      if (element.is_string()) groups.insert(element.get<std::string>());
  }
  return groups;
}

Result<void> record_login_activities(db::Executor& tx, const db::ActivityLogRepository& activities,
                                     const db::SsoProvider& provider, const OidcUserClaims& claims,
                                     const std::string& email, const ResolvedAccount& account) {
  nlohmann::json metadata = {
      {"provider_id", provider.id.to_string()},
      {"provider_slug", provider.slug},
      {"subject", claims.sub},
      {"email", email},
  };
  // Captures metadata by reference, so each entry carries what it holds at the time of the call.
  // The "via" member added below for a SCIM link therefore appears in the link entry and in the
  // sso_login entry after it.
  const auto write = [&](std::string type, std::string description) -> Result<void> {
    auto written = activities.log_activity_in(tx, db::NewActivity{
                                                      .activity_type = std::move(type),
                                                      .entity_type = "user",
                                                      .entity_id = account.user.id.to_string(),
                                                      .actor_id = account.user.id,
                                                      .actor_name = account.user.username,
                                                      .description = std::move(description),
                                                      .metadata = metadata,
                                                  });
    if (!written) return fail(std::move(written.error()));
    return {};
  };
  const std::string& username = account.user.username;
  // A first sign-in writes two entries, the provisioning or the link and then the login; a
  // returning identity writes the login alone.
  if (account.provisioned) {
    if (auto written = write("sso_user_provisioned",
                             fmt::format("User '{}' provisioned through SSO provider '{}'",
                                         username, provider.slug));
        !written)
      return written;
  }
  if (account.linked) {
    if (account.via_scim) metadata["via"] = "scim";
    if (auto written = write("sso_identity_linked",
                             fmt::format("SSO identity of provider '{}' linked to user '{}' by {}",
                                         provider.slug, username,
                                         account.via_scim ? "SCIM record" : "email"));
        !written)
      return written;
  }
  return write("sso_login", fmt::format("User '{}' signed in through SSO provider '{}'", username,
                                        provider.slug));
}

}  // namespace

// Neither commits nor rolls back: the caller owns the transaction and must drop it on an error,
// because several of the failures below come after rows were already written.
Login complete_sso_login(db::Executor& tx, const db::ActivityLogRepository& activities,
                         const db::SsoProvider& provider, const OidcUserClaims& claims) {
  auto email = checked_email(provider, claims);
  if (!email) return std::unexpected(email.error());
  const Timestamp at = now();

  auto account = resolve_account(tx, provider, claims, *email, at);
  if (!account) return std::unexpected(account.error());
  // The account is known only after resolve_account, which by then has written an identity or a
  // login time. Returning an error makes finish_sso_login abandon those writes too.
  if (!account->user.enabled)
    return std::unexpected(SsoLoginError::of(SsoLoginErrorKind::AccountDisabled));

  const std::string& mode = provider.role_sync_mode;
  // Authoritative mode both adds and removes grants, additive mode only adds, and with another
  // value the grants are left untouched.
  if (mode == "authoritative" || mode == "additive") {
    if (const auto groups = reported_groups(provider, claims)) {
      if (auto synced = sync_sso_groups(tx, activities, provider, *groups, account->user.id,
                                        /*remove=*/mode == "authoritative", /*add=*/true,
                                        SsoSyncSource::login());
          !synced)
        return std::unexpected(internal_error(synced.error()));
    }
  }

  // Only the hash goes into the database; the plain code exists in the outcome and the redirect.
  // SsoCodeExchange::redeem hashes what it receives in the same way, so the two must change
  // together.
  std::string code = crypto::generate_random_token();
  if (auto stored = db::insert_login_code(tx, db::NewSsoLoginCode{
                                                  .code_hash = crypto::sha256_hex(code),
                                                  .user_id = account->user.id,
                                                  .provider_id = provider.id,
                                              });
      !stored)
    return std::unexpected(internal_error(stored.error()));

  // The entries share the transaction, so a sign-in that cannot be logged fails, and one that is
  // rolled back leaves no entry written through it.
  if (auto recorded = record_login_activities(tx, activities, provider, claims, *email, *account);
      !recorded)
    return std::unexpected(internal_error(recorded.error()));

  return SsoLoginOutcome{
      .code = std::move(code),
      .user_id = account->user.id,
      .provisioned = account->provisioned,
      .linked = account->linked,
  };
}

std::expected<std::string, SsoLoginError> finish_sso_login(db::Pool& pool,
                                                           const db::ActivityLogRepository& activities,
                                                           std::string_view ui_base_url,
                                                           const db::SsoProvider& provider,
                                                           const OidcUserClaims& claims,
                                                           const SsoLoginReturn& destination) {
  const auto store_error = [](const ServiceError& error) {
    return std::unexpected(SsoLoginError::provider(fmt::format("internal error: {}", error.message())));
  };
  auto tx = pool.begin();
  if (!tx) return store_error(tx.error());
  auto outcome = complete_sso_login(*tx, activities, provider, claims);
  if (!outcome) return std::unexpected(std::move(outcome.error()));  // rolled back with tx
  if (destination.cli_code_challenge) {
    // The row is found by the hash it was stored under moments ago. Binding the challenge before
    // the commit matters: redeem skips the verifier when a row has no challenge, so a code
    // committed first could briefly be redeemed without one.
    auto bound = db::set_login_code_challenge(*tx, crypto::sha256_hex(outcome->code),
                                              *destination.cli_code_challenge);
    if (!bound) return store_error(bound.error());
  }
  // The commit comes before the redirect is built, so a code is not handed out unless its row was
  // stored.
  if (auto committed = tx->commit(); !committed) return store_error(committed.error());
  // A command-line redirect takes precedence, and redirect_path is then ignored.
  if (destination.cli_redirect_uri)
    return append_query_pairs(*destination.cli_redirect_uri, {"code", outcome->code});
  return build_sso_complete_redirect(ui_base_url, outcome->code, destination.redirect_path);
}

std::string build_sso_complete_redirect(std::string_view ui_base_url, std::string_view code,
                                        const std::optional<std::string>& redirect_path) {
  std::vector<std::pair<std::string, std::string>> pairs{{"code", std::string(code)}};
  // Presence is what counts: an empty path still adds the "redirect" pair, while an absent one
  // leaves "code" alone in the query.
  if (redirect_path) pairs.emplace_back("redirect", *redirect_path);
  return build_url_with_query(ui_base_url, "/auth/sso/complete", pairs);
}

}  // namespace quorvel::logic
