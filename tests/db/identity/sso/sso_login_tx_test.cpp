// The SSO login transaction against the real schema: every refusal with its text and nothing
// left behind, the known identity, the SCIM and e-mail links, provisioning, group sync and the
// overage marker, and the one-time code it issues.
#include "logic/identity/oidc/sso_login_tx.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "database/identity/user_identity.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_login_tx_test {
namespace {

using logic::OidcUserClaims;
using logic::SsoLoginErrorKind;

using Login = std::expected<logic::SsoLoginOutcome, logic::SsoLoginError>;

// What a sign-in can write, counted.
struct Written {
  // Counts cover whole tables, not one account, so a row written for the wrong user changes the
  // snapshot as well. Rows the fixture created are counted too, which is why the tests compare
  // against an earlier snapshot instead of absolute numbers.
  long users = 0;
  long identities = 0;
  long codes = 0;
  long activities = 0;
  long sso_roles = 0;
  // Lets a test compare two whole snapshots with one EXPECT_EQ; a counter added to the struct
  // joins the comparison without further work.
  bool operator==(const Written&) const = default;
};

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Written. Without it a failed comparison would print raw bytes instead of named counters. A
// new counter has to be added here by hand.
void PrintTo(const Written& w, std::ostream* os) {
  *os << "users=" << w.users << " identities=" << w.identities << " codes=" << w.codes
      << " activities=" << w.activities << " sso_roles=" << w.sso_roles;
}

// Fixture whose login() runs complete_sso_login as a caller would, inside a transaction of its
// own. The other helpers prepare rows before that call or read the committed result after it.
class SsoLoginTxTest : public SsoDatabaseTest {
 protected:
  // Builds the smallest set of claims a case needs. Names, the token's raw claims and the userinfo
  // claims keep their defaults, and a test that depends on them sets them on the returned object.
  static OidcUserClaims claims(const std::string& sub, std::optional<std::string> email,
                               bool verified = true) {
    OidcUserClaims out;
    out.sub = sub;
    out.email = std::move(email);
    out.email_verified = verified;
    return out;
  }

  // The provider with some of its columns changed ("jit_provisioning = FALSE, ...").
  db::SsoProvider changed(const db::SsoProvider& provider, const std::string& set) {
    // The text in set is pasted into the statement as SQL, so callers pass literal assignments;
    // only the id is bound as a parameter. The row stays changed after the call, and a test that
    // wants several variants has to reset it between calls.
    run("UPDATE sso_providers SET " + set + " WHERE id = $1", provider.id);
    return db::fetch_sso_provider_by_id(*pool_, provider.id).value();
  }

  // One sign-in in its own transaction, committed when it succeeds, rolled back otherwise.
  Login login(const db::SsoProvider& provider, const OidcUserClaims& claims) {
    // The transaction lives only as long as this call. On a refusal nothing commits it, so leaving
    // the scope discards whatever complete_sso_login had already written, and the refusal test
    // relies on that.
    auto tx = pool_->begin().value();
    auto outcome = logic::complete_sso_login(tx, activities_, provider, claims);
    if (outcome) {
      EXPECT_TRUE(tx.commit().has_value());
    }
    return outcome;
  }

  // Reads through the pool, outside any sign-in's transaction, so it sees only what was committed.
  // Roles are limited to source 'sso' because those are the ones group sync manages.
  Written written() {
    return {
        .users = count("SELECT count(*) FROM users"),
        .identities = count("SELECT count(*) FROM user_identities"),
        .codes = count("SELECT count(*) FROM sso_login_codes"),
        .activities = activity_count(),
        .sso_roles = count("SELECT count(*) FROM user_roles WHERE source = 'sso'"),
    };
  }

  void add_identity(const Uuid& user, const db::SsoProvider& provider, const std::string& subject) {
    // The old address and a last login one day back are chosen to differ from anything a sign-in
    // writes, so a test can tell a refreshed identity from an untouched one.
    run("INSERT INTO user_identities (id, user_id, provider_id, subject, email, last_login) "
        "VALUES ($1, $2, $3, $4, 'old@example.com', now() - interval '1 day')",
        Uuid::v4(), user, provider.id, subject);
  }

  // The types of the activities about the user in the order they were written. One sign-in's
  // records share their transaction's time; in a table that is only ever appended to, as here,
  // the physical position keeps the order of the inserts.
  std::vector<std::string> activity_types(const Uuid& user) {
    std::vector<std::string> out;
    auto rows = pool_->exec(
        "SELECT activity_type FROM activity_log WHERE entity_id = $1 ORDER BY created_at, ctid",
        user.to_string());
    for (const auto& row : rows.value()) out.emplace_back(row[0].c_str());
    return out;
  }

  // GoogleTest builds a new fixture for each test, so both rows exist before the body starts and
  // are part of every snapshot. This copy of the provider is loaded once: later updates to its row
  // do not reach it.
  db::SsoProvider idp_ = provider("okta", "off");
  db::User root_ = add_user("root", true);
};

TEST_F(SsoLoginTxTest, EveryRefusalHasItsTextAndLeavesNothingBehind) {
  // Accounts the cases meet, made before the counts are taken.
  const db::User disabled = add_user("disabled");
  run("UPDATE users SET enabled = FALSE WHERE id = $1", disabled.id);
  add_identity(disabled.id, idp_, "sub-disabled");
  const db::User plain = add_user("plain");
  const db::User admin = add_user("boss", true);
  const Uuid shadow = add_system_client_shadow_admin("robot");
  // The shadow account loses its administrator flag so that the "system client" case cannot be
  // refused by the administrator rule. What remains to refuse it is its being a system client.
  run("UPDATE users SET is_admin = FALSE WHERE id = $1", shadow);
  const db::User linked_elsewhere = add_user("elsewhere");
  // The signing-in provider has role sync off, so the refusal for this account can come only from
  // the mode of the other provider that already holds an identity of it.
  const db::SsoProvider other_additive = provider("other-additive", "additive");
  add_identity(linked_elsewhere.id, other_additive, "sub-at-other");
  const db::User disabled_linkable = add_user("sleeper");
  run("UPDATE users SET enabled = FALSE WHERE id = $1", disabled_linkable.id);

  // Each variant is loaded while its one column is changed, then the row is reset so the next
  // variant does not inherit the change. By the time the loop runs the row is back to its
  // defaults, so the refusals follow from the provider object passed in, not from a fresh read of
  // the row.
  const auto domains = changed(idp_, "allowed_email_domains = ARRAY['Example.COM']");
  run("UPDATE sso_providers SET allowed_email_domains = '{}' WHERE id = $1", idp_.id);
  const auto no_jit = changed(idp_, "jit_provisioning = FALSE");
  run("UPDATE sso_providers SET jit_provisioning = TRUE WHERE id = $1", idp_.id);
  const auto linking = changed(idp_, "allow_email_linking = TRUE");
  run("UPDATE sso_providers SET allow_email_linking = FALSE WHERE id = $1", idp_.id);

  // Both storage failures are expected to give this same text, which names neither the table nor
  // the database's own message.
  const std::string internal = "identity provider error: internal error: Database error occurred";
  struct Case {
    std::string name;
    db::SsoProvider provider;
    OidcUserClaims claims;
    SsoLoginErrorKind kind;
    std::string message;
    std::string broken_table;  // renamed for the case, so that writing it fails
  };
  // "@example.com" has 12 characters, so 244 letters in front make 256, one more than the longest
  // accepted address. The linking refusals share one text whatever the reason, so a caller cannot
  // tell an administrator from an account that is merely not linkable. The last two cases can use
  // the same address because the first of them must leave no account behind.
  const std::vector<Case> cases = {
      {"no e-mail", idp_, claims("s1", std::nullopt), SsoLoginErrorKind::EmailMissing,
       "no email claim"},
      {"empty e-mail", idp_, claims("s2", ""), SsoLoginErrorKind::ProviderError,
       "identity provider error: email claim is not a usable address"},
      {"no @", idp_, claims("s3", "nobody.example.com"), SsoLoginErrorKind::ProviderError,
       "identity provider error: email claim is not a usable address"},
      {"256 characters", idp_, claims("s4", std::string(244, 'a') + "@example.com"),
       SsoLoginErrorKind::ProviderError,
       "identity provider error: email claim is not a usable address"},
      {"subdomain of a listed domain", domains, claims("s5", "a@eu.example.com"),
       SsoLoginErrorKind::EmailDomainNotAllowed, "email domain not allowed"},
      {"unverified at a listed domain", domains, claims("s6", "a@example.com", false),
       SsoLoginErrorKind::EmailDomainNotAllowed, "email domain not allowed"},
      {"unknown e-mail without JIT", no_jit, claims("s7", "new@example.com"),
       SsoLoginErrorKind::UserNotProvisioned, "user not provisioned and JIT provisioning is off"},
      {"linking off", idp_, claims("s8", plain.email), SsoLoginErrorKind::LinkingNotAllowed,
       "an account with this email exists and linking is not allowed"},
      {"unverified e-mail", linking, claims("s9", plain.email, false),
       SsoLoginErrorKind::LinkingNotAllowed,
       "an account with this email exists and linking is not allowed"},
      {"administrator", linking, claims("s10", admin.email), SsoLoginErrorKind::LinkingNotAllowed,
       "an account with this email exists and linking is not allowed"},
      {"system client", linking, claims("s11", "robot@clients.invalid"),
       SsoLoginErrorKind::LinkingNotAllowed,
       "an account with this email exists and linking is not allowed"},
      {"role sync at the other provider", linking, claims("s12", linked_elsewhere.email),
       SsoLoginErrorKind::LinkingNotAllowed,
       "an account with this email exists and linking is not allowed"},
      {"known identity, disabled account", idp_, claims("sub-disabled", "d@example.com"),
       SsoLoginErrorKind::AccountDisabled, "account disabled"},
      {"linked account disabled", linking, claims("s13", disabled_linkable.email),
       SsoLoginErrorKind::AccountDisabled, "account disabled"},
      {"activity write fails", idp_, claims("s14", "fresh@example.com"),
       SsoLoginErrorKind::ProviderError, internal, "activity_log"},
      {"code write fails", idp_, claims("s15", "fresh@example.com"),
       SsoLoginErrorKind::ProviderError, internal, "sso_login_codes"},
  };
  // Taken after all accounts and identities are in place. A row added to the setup below this
  // point would make every case look as if it had written something.
  const Written before = written();
  const std::string identity_login = scalar(
      "SELECT last_login::text FROM user_identities WHERE subject = 'sub-disabled'");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The rename is committed before the sign-in begins, so the sign-in's write to that table
    // fails in the middle of its work and the rows it wrote earlier have to disappear with it.
    if (!c.broken_table.empty())
      run("ALTER TABLE " + c.broken_table + " RENAME TO " + c.broken_table + "_elsewhere");
    const auto outcome = login(c.provider, c.claims);
    // The name is restored before any assertion. A failing ASSERT leaves the test at once, and
    // written() needs activity_log and sso_login_codes under their usual names.
    if (!c.broken_table.empty())
      run("ALTER TABLE " + c.broken_table + "_elsewhere RENAME TO " + c.broken_table);
    ASSERT_FALSE(outcome.has_value());
    EXPECT_EQ(outcome.error().kind, c.kind);
    EXPECT_EQ(outcome.error().message(), c.message);
    // Compared inside the loop so that a leftover row is blamed on the case that wrote it, not on
    // a later one.
    EXPECT_EQ(written(), before);
  }
  // The disabled account's identity was touched before the refusal; the rollback undid it.
  EXPECT_EQ(scalar("SELECT last_login::text FROM user_identities WHERE subject = 'sub-disabled'"),
            identity_login);
}

TEST_F(SsoLoginTxTest, TheEmailRulesAdmitWhatTheyShould) {
  const auto domains = changed(idp_, "allowed_email_domains = ARRAY['Example.COM']");
  struct Case {
    std::string name;
    db::SsoProvider provider;
    OidcUserClaims claims;
  };
  const std::vector<Case> cases = {
      {"255 characters", idp_, claims("a1", std::string(243, 'a') + "@example.com")},
      {"listed domain in other case", domains, claims("a2", "a2@example.com")},
      {"judged after the last @", domains, claims("a3", "a3@evil.test@EXAMPLE.com")},
  };
  run("UPDATE sso_providers SET allowed_email_domains = '{}' WHERE id = $1", idp_.id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(login(c.provider, c.claims).has_value());
  }
  // An empty list admits an unverified e-mail.
  EXPECT_TRUE(login(idp_, claims("a4", "a4@anywhere.test", false)).has_value());
}

TEST_F(SsoLoginTxTest, AKnownIdentitySignsInAndOnlyTheLoginIsRecorded) {
  const db::User user = add_user("known");
  add_identity(user.id, idp_, "sub-known");
  const Written before = written();

  // The address differs from the account's own, so the account can be found only by provider and
  // subject. With linking off, a lookup by e-mail could not return this user.
  const auto outcome = login(idp_, claims("sub-known", "New.Mail@example.com"));

  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->user_id, user.id);
  EXPECT_FALSE(outcome->provisioned);
  EXPECT_FALSE(outcome->linked);
  EXPECT_EQ(activity_types(user.id), std::vector<std::string>{"sso_login"});
  const auto identity =
      db::find_identity_by_provider_subject(*pool_, idp_.id, "sub-known").value().value();
  // The identity takes over the claimed address with its letter case intact, replacing the one
  // add_identity stored. The next check works the same way: the identity started a day old, so a
  // login time within the last minute proves it was refreshed.
  EXPECT_EQ(identity.email, "New.Mail@example.com");
  EXPECT_GT(identity.last_login.value(), now() - std::chrono::minutes(1));
  // The expected snapshot is the old one plus one code and one activity. Comparing all counters
  // also proves that no second identity, no account and no role was added.
  Written after = before;
  after.codes += 1;
  after.activities += 1;
  EXPECT_EQ(written(), after);

  // The subject matches exactly: another letter case is a new identity (here: provisioned).
  const auto other = login(idp_, claims("SUB-KNOWN", "other@example.com"));
  ASSERT_TRUE(other.has_value());
  EXPECT_NE(other->user_id, user.id);
}

TEST_F(SsoLoginTxTest, TheIssuedCodeIsStoredByItsDigestForAMinute) {
  const auto outcome = login(idp_, claims("coded", "coded@example.com")).value();

  // Every character comes from the URL-safe alphabet, so the code can travel in a query string
  // without escaping.
  EXPECT_EQ(outcome.code.size(), 43u);
  EXPECT_EQ(outcome.code.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  // The row is looked up by the SHA-256 of the returned code, which shows that the digest is what
  // the table holds. In SQL, joining text with a NULL gives NULL, so the two nullable columns are
  // turned into true or false first. The fields then read user, provider, no challenge, not yet
  // used, and a lifetime of 60 seconds.
  EXPECT_EQ(scalar("SELECT user_id::text || '/' || provider_id::text || '/' || "
                   "(code_challenge IS NULL)::text || '/' || (used_at IS NULL)::text || '/' || "
                   "extract(epoch FROM expires_at - created_at)::int FROM sso_login_codes WHERE "
                   "code_hash = $1",
                   crypto::sha256_hex(outcome.code)),
            outcome.user_id.to_string() + "/" + idp_.id.to_string() + "/true/true/60");
}

TEST_F(SsoLoginTxTest, JustInTimeProvisioningNamesTheNewAccount) {
  add_user("jdoe");
  // Inserted directly to get a username in capitals; it blocks "jdoe2" only if the search for a
  // free name ignores letter case.
  run("INSERT INTO users (id, username, first_name, last_name, email) VALUES ($1, 'JDOE2', 'x', "
      "'y', 'jdoe2@example.com')",
      Uuid::v4());
  struct Case {
    std::string name;
    OidcUserClaims claims;
    std::string username;
    std::string first_name;
    std::string last_name;
  };
  // Traces the username: " j doe " loses its spaces and becomes "jdoe", which is taken; "jdoe2"
  // collides with "JDOE2"; "jdoe3" is free. The given and family names are only trimmed at the
  // ends.
  auto full = claims("p1", "Jane.Doe@Example.com");
  full.preferred_username = " j doe ";
  full.given_name = "  Jane ";
  full.family_name = " Doe ";
  auto named = claims("p2", "anna@example.com");
  // A lone display name is trimmed and split at the first run of spaces: "Anna" becomes the first
  // name and "Maria   von Berg" the last, its inner spaces kept. The username then comes from the
  // address, the part before the @.
  named.name = "  Anna  Maria   von Berg ";
  auto bare = claims("p3", "bare.user@example.com");
  const std::vector<Case> cases = {
      // "jdoe" and "JDOE2" are taken, without regard to letter case.
      {"every claim", full, "jdoe3", "Jane", "Doe"},
      {"only a display name", named, "anna", "Anna", "Maria   von Berg"},
      {"no name claims", bare, "bare.user", "bare.user", "-"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = login(idp_, c.claims);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_TRUE(outcome->provisioned);
    EXPECT_FALSE(outcome->linked);
    const db::User user = db::fetch_user_in(*pool_, outcome->user_id).value();
    EXPECT_EQ(user.username, c.username);
    EXPECT_EQ(user.first_name, c.first_name);
    EXPECT_EQ(user.last_name, c.last_name);
    EXPECT_EQ(user.email, *c.claims.email);
    EXPECT_EQ(user.password_hash, std::nullopt);
    EXPECT_FALSE(user.is_admin);
    EXPECT_FALSE(user.is_temporary_password);
    EXPECT_TRUE(user.enabled);
    EXPECT_EQ(user.auth_source, "sso");
    EXPECT_TRUE(user.last_login.has_value());
    EXPECT_EQ(activity_types(user.id),
              (std::vector<std::string>{"sso_user_provisioned", "sso_login"}));
  }
  // The outcomes are gone once the loop ends, so the account is found again through the identity
  // that provisioning stored for subject "p1".
  const auto provisioned = activities_of(
      db::find_identity_by_provider_subject(*pool_, idp_.id, "p1").value()->user_id.to_string(),
      "sso_user_provisioned");
  ASSERT_EQ(provisioned.size(), 1u);
  EXPECT_EQ(provisioned[0].description, "User 'jdoe3' provisioned through SSO provider 'okta'");
  EXPECT_EQ(provisioned[0].actor_name, "jdoe3");
  // The whole object is compared, so an additional metadata key fails this check just as a missing
  // one does.
  EXPECT_EQ(*provisioned[0].metadata,
            (nlohmann::json{{"provider_id", idp_.id.to_string()},
                            {"provider_slug", "okta"},
                            {"subject", "p1"},
                            {"email", "Jane.Doe@Example.com"}}));
}

TEST_F(SsoLoginTxTest, AnAccountWithTheEmailIsLinkedWhereTheProvidersAllowIt) {
  const auto linking = changed(idp_, "allow_email_linking = TRUE");
  struct Case {
    std::string name;
    std::string this_mode;
    std::optional<std::string> other_mode;  // an identity of another provider, in this mode
    bool linked;
  };
  // An account without another provider's identity can be linked. Once it has one, linking needs
  // role sync to be off on both sides: here "off" with "off" links, while "additive" here or
  // "authoritative" or "scim" there is refused.
  const std::vector<Case> cases = {
      {"no other identity", "off", std::nullopt, true},
      {"another provider, both off", "off", "off", true},
      {"another provider, here additive", "additive", "off", false},
      {"another provider, there authoritative", "off", "authoritative", false},
      {"another provider, there scim", "off", "scim", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The number keeps usernames, addresses and provider slugs apart between cases, since all
    // accounts stay in the database until the test ends.
    const std::string tag = std::to_string(n++);
    const db::User user = add_user("linkme" + tag);
    if (c.other_mode) add_identity(user.id, provider("other" + tag, *c.other_mode), "elsewhere");
    // Only the copy handed to login() gets the mode; the stored row keeps "off". The other
    // provider's mode, in contrast, is stored with its row, because the sign-in has to look it up
    // there.
    auto here = linking;
    here.role_sync_mode = c.this_mode;
    // Mixed case: the account is found without regard to it.
    auto asked = claims("link-" + tag, "LinkMe" + tag + "@EXAMPLE.com");
    const auto outcome = login(here, asked);
    if (!c.linked) {
      ASSERT_FALSE(outcome.has_value());
      EXPECT_EQ(outcome.error().kind, SsoLoginErrorKind::LinkingNotAllowed);
      continue;
    }
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    EXPECT_EQ(outcome->user_id, user.id);
    EXPECT_TRUE(outcome->linked);
    EXPECT_FALSE(outcome->provisioned);
    EXPECT_EQ(activity_types(user.id),
              (std::vector<std::string>{"sso_identity_linked", "sso_login"}));
    const auto link = activities_of(user.id.to_string(), "sso_identity_linked").at(0);
    EXPECT_EQ(link.description, "SSO identity of provider 'okta' linked to user 'linkme" + tag +
                                    "' by email");
    // The missing "via" key is what tells a link by e-mail from one by SCIM record, where it reads
    // "scim".
    EXPECT_FALSE(link.metadata->contains("via"));
  }

  // Of two accounts with the e-mail in different letter case, the older one is linked.
  const db::User older = add_user("twin");
  // The creation time is set a minute ahead so that the order of the twins does not depend on how
  // quickly the two inserts follow each other.
  run("INSERT INTO users (id, username, first_name, last_name, email, created_at) VALUES ($1, "
      "'twin2', 'x', 'y', 'TWIN@example.com', now() + interval '1 minute')",
      Uuid::v4());
  EXPECT_EQ(login(linking, claims("twin-sub", "Twin@Example.com")).value().user_id, older.id);
}

TEST_F(SsoLoginTxTest, TheProvidersScimRecordLinksAFirstSignIn) {
  // SCIM provisioned accounts, each with a record of the provider.
  const auto scim_user = [&](const std::string& name, const std::string& external_id,
                             const std::string& user_name) {
    const db::User user = add_user(name);
    run("INSERT INTO scim_users (user_id, provider_id, external_id, user_name) VALUES ($1, $2, "
        "$3, $4)",
        user.id, idp_.id, external_id, user_name);
    return user;
  };
  const db::User by_external = scim_user("ext", "EXT-1", "ext.user");
  const db::User by_user_name = scim_user("uname", "EXT-2", "Some.Name");
  const db::User by_email = scim_user("mailed", "EXT-3", "mailed.user");
  const db::User already = scim_user("already", "EXT-4", "already.user");
  // This account already has an identity at the same provider. Its SCIM record matches in the
  // "another subject" case, yet it must not receive a second one.
  add_identity(already.id, idp_, "another-subject");
  const db::User gone = scim_user("gone", "EXT-5", "gone.user");
  run("UPDATE scim_users SET deleted_at = now() WHERE user_id = $1", gone.id);

  // Changes a copy only. The attribute picks which value of the SCIM record is compared, the claim
  // names where the sign-in's value is read, and a dot descends into nested objects: "ext.id"
  // reads "EXT-1" from {"ext": {"id": "EXT-1"}}.
  const auto with = [&](const std::string& attribute, const std::string& claim) {
    auto p = idp_;
    p.scim_link_attribute = attribute;
    p.scim_link_claim = claim;
    return p;
  };
  // Sets the raw claims separately from the parsed address, so a case can let the link claim name
  // one account while the e-mail path sees another address.
  const auto claimed = [&](const std::string& sub, const std::string& email, nlohmann::json id_token,
                           std::optional<nlohmann::json> userinfo = std::nullopt,
                           bool verified = true) {
    auto c = claims(sub, email, verified);
    c.id_token_claims = std::move(id_token);
    c.userinfo_claims = std::move(userinfo);
    return c;
  };
  struct Case {
    std::string name;
    db::SsoProvider provider;
    OidcUserClaims claims;
    std::optional<Uuid> scim_linked;  // else provisioned through the e-mail path
  };
  const std::vector<Case> cases = {
      {"externalId by a nested claim", with("externalId", "ext.id"),
       claimed("c1", "x1@example.com", {{"ext", {{"id", "EXT-1"}}}}), by_external.id},
      {"externalId heeds letter case", with("externalId", "oid"),
       claimed("c2", "x2@example.com", {{"oid", "ext-1"}}), std::nullopt},
      {"userName from userinfo, any case", with("userName", "upn"),
       claimed("c3", "x3@example.com", nlohmann::json::object(), {{{"upn", "SOME.NAME"}}}),
       by_user_name.id},
      {"email of the account", with("email", "email"),
       claimed("c4", "MAILED@example.com", {{"email", "MAILED@example.com"}}), by_email.id},
      {"email claim unverified", with("email", "email"),
       claimed("c5", "x5@example.com", {{"email", "Mailed@example.com"}}, std::nullopt, false),
       std::nullopt},
      {"claim not a string", with("externalId", "oid"),
       claimed("c6", "x6@example.com", {{"oid", 17}}), std::nullopt},
      {"claim empty", with("externalId", "oid"), claimed("c7", "x7@example.com", {{"oid", ""}}),
       std::nullopt},
      {"account has another subject here", with("externalId", "oid"),
       claimed("c8", "x8@example.com", {{"oid", "EXT-4"}}), std::nullopt},
      {"deleted record", with("externalId", "oid"),
       claimed("c9", "x9@example.com", {{"oid", "EXT-5"}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = login(c.provider, c.claims);
    ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
    if (!c.scim_linked) {
      EXPECT_TRUE(outcome->provisioned);
      continue;
    }
    EXPECT_EQ(outcome->user_id, *c.scim_linked);
    EXPECT_TRUE(outcome->linked);
    EXPECT_FALSE(outcome->provisioned);
    const auto link = activities_of(c.scim_linked->to_string(), "sso_identity_linked").at(0);
    EXPECT_NE(link.description.find("' by SCIM record"), std::string::npos) << link.description;
    // Reading with a default turns a missing key into an empty string, so the check fails with a
    // readable message instead of throwing.
    EXPECT_EQ(link.metadata->value("via", ""), "scim");
    EXPECT_EQ(activities_of(c.scim_linked->to_string(), "sso_login").at(0).metadata->value("via", ""),
              "scim");
  }

  // A SCIM system account is never linked through its record.
  const Uuid shadow = add_system_client_shadow_admin("scim-robot");
  // The record would match by externalId, so the account's being a system client is the only thing
  // that keeps it from being linked.
  run("INSERT INTO scim_users (user_id, provider_id, external_id, user_name) VALUES ($1, $2, "
      "'EXT-6', 'robot')",
      shadow, idp_.id);
  const auto robot = login(with("externalId", "oid"), claimed("c10", "x10@example.com", {{"oid", "EXT-6"}}));
  ASSERT_TRUE(robot.has_value());
  EXPECT_NE(robot->user_id, shadow);
}

TEST_F(SsoLoginTxTest, AnUnusableScimLinkSettingIsLoggedAndTheEmailPathDecides) {
  auto odd = idp_;
  // Differs from the accepted "externalId" only in its first letter: attribute names are matched
  // exactly, and an unknown one skips SCIM linking without failing the sign-in.
  odd.scim_link_attribute = "ExternalId";
  LogCapture logs;

  const auto outcome = login(odd, claims("odd", "odd@example.com"));

  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->provisioned);
  EXPECT_TRUE(logs.contains(spdlog::level::warn,
                            "SSO provider 'okta' has an unusable SCIM link setting, SCIM linking "
                            "skipped: unknown SCIM link attribute: ExternalId"));
}

TEST_F(SsoLoginTxTest, GroupsAreSyncedByTheProvidersModeUnlessTheTokenLeftThemOut) {
  const Uuid role_a = add_role("role a");
  const Uuid role_b = add_role("role b");
  // Assigned with source "sso" before each sign-in, this role shows what the sync removed: it
  // survives when nothing is synced or the mode is additive, and goes when an authoritative sync
  // does not grant it.
  const Uuid held = add_role("held");
  struct Case {
    std::string name;
    std::string mode;
    nlohmann::json id_token;
    std::optional<nlohmann::json> userinfo;
    std::set<Uuid> sso_roles;  // after the sign-in
    bool overage_logged;
  };
  // The marker says the groups were left out of the token, which is not the same as having none.
  // An absent claim syncs the empty set and removes "held"; with the marker the roles stay
  // untouched, even though userinfo lists group "a" in that case.
  const nlohmann::json overage = {{"_claim_names", {{"groups", "src1"}}}};
  // In the first case {"b", "a", "b", 7} yields the groups a and b: the repeat counts once and the
  // number is ignored. The second shows that a single string is read as a list of one.
  const std::vector<Case> cases = {
      {"array with repeats and a number", "authoritative",
       {{"groups", {"b", "a", "b", 7}}}, std::nullopt, {role_a, role_b}, false},
      {"one text, additive keeps what it held", "additive", {{"groups", "a"}}, std::nullopt,
       {role_a, held}, false},
      {"from userinfo", "authoritative", nlohmann::json::object(), {{{"groups", {"b"}}}}, {role_b},
       false},
      {"no claim anywhere syncs the empty set", "authoritative", nlohmann::json::object(),
       std::nullopt, {}, false},
      {"overage marker", "authoritative", overage, {{{"groups", {"a"}}}}, {held}, true},
      {"mode off", "off", {{"groups", {"a"}}}, std::nullopt, {held}, false},
      {"mode scim", "scim", {{"groups", {"a"}}}, std::nullopt, {held}, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    // Each case gets its own provider with its own mappings, because the mode belongs to the
    // provider and a mapping made for one does not serve another.
    const db::SsoProvider idp = provider("groups" + tag, c.mode);
    map(idp, "a", "role", role_a);
    map(idp, "b", "role", role_b);
    const db::User user = add_user("member" + tag);
    // With the identity in place the sign-in takes the known-identity path, so neither linking nor
    // provisioning can affect the roles being checked.
    add_identity(user.id, idp, "member");
    assign_role(user.id, held, "sso");
    auto asked = claims("member", user.email);
    asked.id_token_claims = c.id_token;
    asked.userinfo_claims = c.userinfo;
    // Created anew for each case, so the overage warning of one case cannot satisfy or spoil the
    // check of the next.
    LogCapture logs;

    ASSERT_TRUE(login(idp, asked).has_value());

    EXPECT_EQ(role_ids(user.id, "sso"), c.sso_roles);
    // Compared with the expected flag instead of merely looked for, so a warning in a case without
    // the marker fails too.
    EXPECT_EQ(logs.contains(spdlog::level::warn, "SSO id_token has a group overage marker; groups "
                                                 "are not synced for this login"),
              c.overage_logged);
  }
}

}  // namespace
}  // namespace quorvel::testing::sso_login_tx_test
