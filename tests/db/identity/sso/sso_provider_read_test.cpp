// The reads of identity providers and of their group mappings, and the error mapping every
// statement on the providers' table shares.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/time.hpp"
#include "database/identity/sso/sso_group_mapping.hpp"
#include "database/identity/sso/sso_provider.hpp"
#include "database/transaction.hpp"
#include "db/identity/sso/sso_fixture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_provider_read_test {
namespace {

using db::map_sso_provider_slug_conflict;
using db::NoProviderRow;

class SsoProviderReadTest : public SsoDatabaseTest {
 protected:
  // The failure of an insert of a provider with this id and slug.
  ServiceError insert_failure(const Uuid& id, const std::string& slug) {
    // The remaining values are constants, so a failure can be steered to the id or the slug by
    // reusing one of them.
    auto inserted = pool_->exec(
        "INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id) VALUES ($1, "
        "$2, 'x', 'https://idp.example.com', 'c')",
        id, slug);
    EXPECT_FALSE(inserted.has_value());
    // A helper that returns a value cannot use ASSERT, so an unexpected success is reported above
    // and answered with a placeholder error instead of reading an error that does not exist.
    return inserted ? ServiceError::invalid_input("inserted") : inserted.error();
  }
};

TEST_F(SsoProviderReadTest, AProviderReadsBackEveryColumn) {
  // This provider has an empty domain list and no secret, while the second one below fills or
  // flips those columns, so a column that is not really read would show up in one of the two.
  const Uuid oidc = add_provider("okta");
  const auto read = db::fetch_sso_provider_by_id(*pool_, oidc).value();
  EXPECT_EQ(read.id, oidc);
  EXPECT_EQ(read.slug, "okta");
  EXPECT_EQ(read.display_name, "okta");
  EXPECT_EQ(read.client_secret_enc, std::nullopt);
  EXPECT_EQ(read.scopes, (std::vector<std::string>{"openid", "email", "profile"}));
  EXPECT_EQ(read.groups_claim, "groups");
  EXPECT_TRUE(read.allowed_email_domains.empty());
  EXPECT_TRUE(read.jit_provisioning);
  EXPECT_FALSE(read.allow_email_linking);
  EXPECT_EQ(read.role_sync_mode, "authoritative");
  EXPECT_FALSE(read.enabled);
  EXPECT_EQ(read.scim_link_claim, "email");
  EXPECT_EQ(read.scim_link_attribute, "email");
  EXPECT_EQ(read.protocol, "oidc");
  EXPECT_EQ(read.created_at, read.updated_at);

  const Uuid saml = Uuid::v4();
  run("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id, "
      "client_secret_enc, scopes, groups_claim, allowed_email_domains, jit_provisioning, "
      "allow_email_linking, role_sync_mode, enabled, scim_link_claim, scim_link_attribute, "
      "protocol, created_at, updated_at) VALUES ($1, 'adfs', 'Corporate AD', "
      "'https://adfs.example.com/idp', 'https://quorvel.example.com/sp', 'sealed', '{}', "
      "'memberOf', '{example.com,\"a,b\"}', FALSE, TRUE, 'scim', TRUE, 'upn', 'userName', "
      "'saml', '2026-01-02 03:04:05.123456+00', '2026-02-03 04:05:06+00')",
      saml);
  const auto stored = db::fetch_sso_provider_by_id(*pool_, saml).value();
  EXPECT_EQ(stored.protocol, "saml");
  EXPECT_EQ(stored.display_name, "Corporate AD");
  EXPECT_EQ(stored.issuer_url, "https://adfs.example.com/idp");
  EXPECT_EQ(stored.client_id, "https://quorvel.example.com/sp");
  EXPECT_EQ(stored.client_secret_enc, "sealed");
  EXPECT_TRUE(stored.scopes.empty());
  EXPECT_EQ(stored.groups_claim, "memberOf");
  // The quoted element of the array literal holds a comma: two entries must come back, not three.
  EXPECT_EQ(stored.allowed_email_domains, (std::vector<std::string>{"example.com", "a,b"}));
  EXPECT_FALSE(stored.jit_provisioning);
  EXPECT_TRUE(stored.allow_email_linking);
  EXPECT_EQ(stored.role_sync_mode, "scim");
  EXPECT_TRUE(stored.enabled);
  EXPECT_EQ(stored.scim_link_claim, "upn");
  EXPECT_EQ(stored.scim_link_attribute, "userName");
  // Microseconds survive the round trip, and a time on a whole second is written without a
  // fraction.
  EXPECT_EQ(format_rfc3339(stored.created_at, Rfc3339Style::PlusZero), "2026-01-02T03:04:05.123456+00:00");
  EXPECT_EQ(format_rfc3339(stored.updated_at, Rfc3339Style::PlusZero), "2026-02-03T04:05:06+00:00");

  // On a transaction alike.
  auto tx = pool_->begin().value();
  // Compares the whole struct, so a field read differently on a transaction than on the pool is
  // caught.
  EXPECT_EQ(db::fetch_sso_provider_by_id(tx, saml).value(), stored);
}

TEST_F(SsoProviderReadTest, AMissingProviderIsNotFoundWithItsId) {
  const Uuid missing = Uuid::v4();
  EXPECT_EQ(db::fetch_sso_provider_by_id(*pool_, missing).error(), ServiceError::not_found(missing));
}

TEST_F(SsoProviderReadTest, FailuresOnTheProvidersTableAreMappedOnce) {
  const Uuid existing = add_provider("okta");
  const Uuid id = Uuid::v4();
  // Real inserts provoke these errors, so the constraint names are those the server reports. The
  // first insert reuses a slug with a fresh id, the second an id with a fresh slug, so each hits a
  // different constraint.
  const ServiceError slug_taken = insert_failure(Uuid::v4(), "okta");
  const ServiceError id_taken = insert_failure(existing, "fresh");
  // The raw insert errors have to be unmapped database errors, otherwise the cases below would
  // test the mapping on input it has already handled.
  ASSERT_EQ(slug_taken.kind(), ErrorKind::DatabaseError);
  ASSERT_EQ(id_taken.kind(), ErrorKind::DatabaseError);
  // A copy of the slug failure without its constraint name: still a unique violation, but with
  // nothing that ties it to the slug.
  DatabaseFailure unnamed = slug_taken.database_failure();
  unnamed.constraint.clear();

  struct Case {
    std::string name;
    std::optional<Uuid> id;
    db::SsoProviderFailure failure;
    ServiceError expected;
  };
  // Of the database errors, the one that names the slug constraint is translated; the others come
  // back unchanged, so a taken id is never reported as a taken slug. The id matters when no row
  // was found, where it goes into the not-found error.
  const std::vector<Case> cases = {
      {"slug taken", id, slug_taken, ServiceError::already_exists("slug")},
      {"slug taken, no id", std::nullopt, slug_taken, ServiceError::already_exists("slug")},
      {"another unique constraint", id, id_taken, id_taken},
      {"a unique violation naming no constraint", id, ServiceError::database(unnamed),
       ServiceError::database(unnamed)},
      {"no row, with an id", id, NoProviderRow{}, ServiceError::not_found(id)},
      {"another kind passes", id, ServiceError::invalid_input("bad"),
       ServiceError::invalid_input("bad")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(map_sso_provider_slug_conflict(c.id, c.failure), c.expected);
  }
  // Without an id there is nothing for a not-found error to name, so the answer is a database
  // error.
  const ServiceError no_row = map_sso_provider_slug_conflict(std::nullopt, NoProviderRow{});
  EXPECT_EQ(no_row.kind(), ErrorKind::DatabaseError);
}

TEST_F(SsoProviderReadTest, TheRepositoryListsFindsAndGetsProviders) {
  const db::SsoProviderRepository store(pool_);
  // On an empty table the lists are empty and the lookup by slug gives no value, both as
  // successes. Only the lookup by id treats absence as an error.
  EXPECT_TRUE(store.list_providers().value().empty());
  EXPECT_TRUE(store.list_enabled_providers().value().empty());
  EXPECT_EQ(store.find_provider_by_slug("okta").value(), std::nullopt);
  const Uuid missing = Uuid::v4();
  EXPECT_EQ(store.get_provider(missing).error(), ServiceError::not_found(missing));

  const auto add = [&](const std::string& slug, const std::string& name, bool enabled,
                       const std::string& protocol) {
    // Adds the row with the fixture's defaults first, then sets the columns that decide order and
    // filtering.
    const Uuid id = add_provider(slug);
    run("UPDATE sso_providers SET display_name = $2, enabled = $3, protocol = $4 WHERE id = $1",
        id, name, enabled, protocol);
    return id;
  };
  // Slugs and display names sort differently, and neither order matches the insertion order. By
  // slug it is alpha, beta, gamma, zeta; by name "Aardvark" comes first, but it is disabled.
  add("zeta", "Acme", true, "oidc");
  add("alpha", "Acme", true, "saml");
  const Uuid disabled = add("beta", "Aardvark", false, "saml");
  add("gamma", "Beacon", true, "oidc");

  // Calling value() on the result makes a failed read fail the test instead of passing as an empty
  // list.
  const auto slugs = [](const Result<std::vector<db::SsoProvider>>& providers) {
    std::vector<std::string> out;
    for (const auto& p : providers.value()) out.push_back(p.slug);
    return out;
  };
  EXPECT_EQ(slugs(store.list_providers()),
            (std::vector<std::string>{"alpha", "beta", "gamma", "zeta"}));
  // Equal display names fall back to the slug; the disabled one is left out.
  EXPECT_EQ(slugs(store.list_enabled_providers()),
            (std::vector<std::string>{"alpha", "zeta", "gamma"}));

  // The two single reads give disabled providers of either protocol, and the slug matches
  // exactly.
  const auto found = store.find_provider_by_slug("beta").value();
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->id, disabled);
  EXPECT_FALSE(found->enabled);
  EXPECT_EQ(found->protocol, "saml");
  EXPECT_EQ(store.get_provider(disabled).value(), *found);
  // Another case or a mere prefix of a stored slug finds nothing.
  EXPECT_EQ(store.find_provider_by_slug("BETA").value(), std::nullopt);
  EXPECT_EQ(store.find_provider_by_slug("bet").value(), std::nullopt);
}

TEST_F(SsoProviderReadTest, MappingsComeByGroupValueThenTypeThenTarget) {
  const auto idp = provider("okta");
  const auto other = provider("other");
  // The two ids differ from their first byte, which fixes their order, and the rows with the high
  // one are inserted first, so the expected order cannot come from insertion.
  const Uuid low = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
  const Uuid high = Uuid::parse("ffffffff-0000-4000-8000-000000000001").value();
  map(idp, "b", "team", high);
  map(idp, "b", "role", high);
  map(idp, "a", "team", low);
  map(idp, "b", "role", low);
  map(idp, "b", "admin");
  // Shares the group value "a" with a mapping of the first provider, so a read not limited to one
  // provider would return six rows instead of five.
  map(other, "a", "admin");

  auto tx = pool_->begin().value();
  const auto mappings = db::list_provider_mappings_in(tx, idp.id).value();
  std::vector<std::string> order;
  for (const auto& m : mappings) {
    EXPECT_EQ(m.provider_id, idp.id);
    // Shortens a row to group, type and the first two hex digits of the target, with "-" for none:
    // "b" as role with the high id becomes "b/role/ff".
    order.push_back(m.group_value + "/" + m.target_type + "/" +
                    (m.target_id ? m.target_id->to_string().substr(0, 2) : "-"));
  }
  // "a/team" before "b/admin" shows that the group outranks the type, and "b/role/ff" before
  // "b/team/ff" that the type comes before the target.
  EXPECT_EQ(order, (std::vector<std::string>{"a/team/00", "b/admin/-", "b/role/00", "b/role/ff",
                                             "b/team/ff"}));
  EXPECT_EQ(db::SsoGroupMappingRepository(pool_).list_provider_mappings(idp.id).value(), mappings);
  // A provider without mappings gives an empty list, not an error.
  EXPECT_TRUE(db::list_provider_mappings_in(tx, provider("empty").id).value().empty());
}

}  // namespace
}  // namespace quorvel::testing::sso_provider_read_test
