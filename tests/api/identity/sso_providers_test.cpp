// The identity-provider administration over HTTP: creation with its defaults, rules and check
// order, the sealed client secret, the views and the public list, deletion with everything it
// takes along, the mapping list, and the connection test against a fake OpenID provider.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <tuple>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"
#include "crypto/secret_box.hpp"
#include "support/env.hpp"
#include "support/integrations/fake_oidc_provider.hpp"
#include "support/log_capture.hpp"
#include "api/identity/sso_provider_fixture.hpp"
#include "support/test_app.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::testing::sso_providers_test {
namespace {

using nlohmann::json;
using sso_provider_fixture::expect_error;
using sso_provider_fixture::kProviders;
using sso_provider_fixture::provider_options;

// The issuer given by both ways of making a provider, create() with minimal() and add_provider().
// The connection tests swap it for the address of their fake provider.
constexpr std::string_view kIssuer = "https://idp.example.com";


// Holds just the four fields without which a creation is refused; the refusal table erases each of
// them in turn. A test that creates several providers must pass different slugs, since a taken
// slug is answered with 409.
json minimal(const std::string& slug = "acme") {
  return json{{"slug", slug}, {"displayName", "Acme"}, {"issuerUrl", kIssuer}, {"clientId", "web"}};
}


// Runs a whole application per test and drives it over HTTP as an administrator, while looking at
// the database directly through app_. create() goes through the endpoint with its rules and its
// activity entry; add_provider() goes around both. state() is read before and after a refused
// request to show that nothing was written. Derived fixtures differ only in the options they start
// with or in what they set up on top.
class SsoProvidersTest : public ::testing::Test {
 protected:
  // The options have to arrive here because app_ is built from them in the initialiser list; a
  // derived fixture cannot change them later. The default passes no configured base, so redirect
  // addresses follow the request.
  explicit SsoProvidersTest(TestAppOptions options = provider_options(std::nullopt))
      : app_(std::move(options)) {
    admin_ = app_.admin_token();
  }

  // A missing result turns into the text "<null>", so a comparison fails with a readable message
  // instead of reading an empty optional. Joining columns with || has the same effect: one NULL
  // part makes the whole text NULL.
  std::string value(const std::string& sql) { return app_.scalar(sql).value_or("<null>"); }
  // std::stol throws on "<null>", so the query must yield a number, as count(*) does even over no
  // rows.
  long count(const std::string& sql) { return std::stol(value(sql)); }

  // Sends a JSON object as the administrator. Tests that need another caller or a body that is not
  // valid JSON build the request themselves.
  HttpReply create(const json& body) { return app_.request("POST", kProviders, admin_, body); }

  // Writes the row straight into the table, so none of the endpoint's checks run. That is how the
  // tests get a SAML provider without settings. The arguments are placed between SQL quotes as
  // they are and must not contain a single quote.
  std::string add_provider(const std::string& slug, const std::string& display_name,
                           bool enabled, const std::string& protocol = "oidc") {
    const std::string id = Uuid::v4().to_string();
    app_.execute("INSERT INTO sso_providers (id, slug, display_name, issuer_url, client_id, "
                 "enabled, protocol) VALUES ('" + id + "', '" + slug + "', '" + display_name +
                 "', '" + std::string(kIssuer) + "', 'client', " + (enabled ? "TRUE" : "FALSE") +
                 ", '" + protocol + "')");
    return id;
  }

  // The provider rows, their secrets and the SSO activities: equal before and after a refusal.
  std::string state() {
    // With one provider "taken" that has no secret and one logged creation this gives "taken|1".
    // The inner COALESCE matters: slug joined with a NULL secret would be NULL, and string_agg
    // would leave that provider out. The ORDER BY keeps the text the same between two reads of
    // unchanged rows.
    return value(
        "SELECT (SELECT COALESCE(string_agg(slug || COALESCE(client_secret_enc, ''), ',' ORDER "
        "BY slug), '') FROM sso_providers) || '|' || (SELECT count(*) FROM activity_log WHERE "
        "activity_type LIKE 'sso%')");
  }

  // Makes an ordinary user as well as the token, so a test calls it once and reuses the result.
  std::string plain_token() {
    app_.create_user("plain", "plain-password");
    return app_.token("plain", "plain-password");
  }

  // GoogleTest constructs a new fixture for each test, so no test shares this object. The list
  // test counts on beginning without providers.
  TestApp app_;
  std::string admin_;
};

// Pins the full answer to the smallest accepted body: field order, each default, the view read
// back by id and the activity entry.
TEST_F(SsoProvidersTest, AMinimalBodyCreatesADisabledOidcProviderWithTheDefaults) {
  const auto reply = create(minimal());
  ASSERT_EQ(reply.status, 201u) << reply.body;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  const auto body = reply.json();
  std::vector<std::string> keys;
  // nlohmann::json sorts its keys, so the order on the wire is only visible through ordered_json.
  // The exact list also shows that an OIDC view has no "saml" member and no field for the secret
  // itself.
  const auto ordered = nlohmann::ordered_json::parse(reply.body);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "id", "slug", "displayName", "issuerUrl", "clientId", "hasClientSecret",
                      "clientSecretFromEnv", "scopes", "groupsClaim", "allowedEmailDomains",
                      "jitProvisioning", "allowEmailLinking", "roleSyncMode", "enabled",
                      "scimLinkClaim", "scimLinkAttribute", "createdAt", "updatedAt", "protocol",
                      "redirectUri"}));
  const std::string id = body["id"];
  EXPECT_EQ(body["slug"], "acme");
  EXPECT_EQ(body["issuerUrl"], kIssuer);
  EXPECT_EQ(body["hasClientSecret"], false);
  EXPECT_EQ(body["clientSecretFromEnv"], false);
  EXPECT_EQ(body["scopes"], json({"openid", "email", "profile"}));
  EXPECT_EQ(body["groupsClaim"], "groups");
  EXPECT_EQ(body["allowedEmailDomains"], json::array());
  EXPECT_EQ(body["jitProvisioning"], true);
  EXPECT_EQ(body["allowEmailLinking"], false);
  EXPECT_EQ(body["roleSyncMode"], "authoritative");
  EXPECT_EQ(body["enabled"], false);
  EXPECT_EQ(body["scimLinkClaim"], "email");
  EXPECT_EQ(body["scimLinkAttribute"], "email");
  EXPECT_EQ(body["protocol"], "oidc");
  // Times are given in UTC with the offset written out as "+00:00", not as "Z".
  EXPECT_TRUE(body["createdAt"].get<std::string>().ends_with("+00:00")) << body["createdAt"];
  // Without a configured base the callback is the request's own address.
  const std::string redirect = body["redirectUri"];
  EXPECT_TRUE(redirect.starts_with("http://")) << redirect;
  EXPECT_TRUE(redirect.ends_with("/api/v1/auth/sso/acme/callback")) << redirect;

  // The single view must equal the creation's answer in full, including both timestamps and the
  // redirect address. Comparing json values ignores key order, which was checked above.
  EXPECT_EQ(app_.request("GET", std::string(kProviders) + "/" + id, admin_).json(), body);
  // The metadata is compared as text, so spacing and key order count. The keys appear shortest
  // first (slug, enabled, provider_id, has_client_secret), which is how PostgreSQL prints jsonb.
  // The id comparison is cast to text and reads "true" in the expected line.
  EXPECT_EQ(value("SELECT description || ' by ' || actor_name || ' ' || entity_type || ' ' || "
                  "(entity_id = '" + id + "')::text || ' ' || metadata::text FROM activity_log "
                  "WHERE activity_type = 'sso_provider_created'"),
            "Created SSO provider 'acme' by admin sso_provider true {\"slug\": \"acme\", "
            "\"enabled\": false, \"provider_id\": \"" + id + "\", \"has_client_secret\": false}");
}

// Shows which values are cleaned before storing and which are kept as given.
TEST_F(SsoProvidersTest, GivenValuesAreStoredNormalised) {
  auto body = minimal();
  body["displayName"] = "  Acme Corp  ";
  // Only the outer spaces go. The capitals in the host and the final "/" are kept, as the
  // expectation below shows.
  body["issuerUrl"] = " https://IdP.example.com/realm/ ";
  // Entries are trimmed before duplicates are dropped: " openid " becomes "openid", which is
  // already there, so two scopes remain in their given order.
  body["scopes"] = {"openid", " openid ", "groups"};
  // Trimming and lower-casing make both entries "example.com", so a single domain is stored.
  body["allowedEmailDomains"] = {"Example.COM", "example.com "};
  body["groupsClaim"] = " roles ";
  body["roleSyncMode"] = "off";
  body["jitProvisioning"] = false;
  body["allowEmailLinking"] = true;
  body["enabled"] = true;
  body["protocol"] = "oidc";
  // Ignored on an OIDC create, whatever they hold.
  body["scimLinkClaim"] = "";
  body["scimLinkAttribute"] = "nonsense";
  const auto reply = create(body);
  ASSERT_EQ(reply.status, 201u) << reply.body;
  const auto stored = reply.json();
  EXPECT_EQ(stored["displayName"], "Acme Corp");
  EXPECT_EQ(stored["issuerUrl"], "https://IdP.example.com/realm/");
  EXPECT_EQ(stored["scopes"], json({"openid", "groups"}));
  EXPECT_EQ(stored["allowedEmailDomains"], json({"example.com"}));
  EXPECT_EQ(stored["groupsClaim"], "roles");
  EXPECT_EQ(stored["roleSyncMode"], "off");
  EXPECT_EQ(stored["jitProvisioning"], false);
  EXPECT_EQ(stored["allowEmailLinking"], true);
  EXPECT_EQ(stored["enabled"], true);
  // The two SCIM link fields sent above were an empty text and an unknown word; the defaults are
  // stored and the creation is not refused.
  EXPECT_EQ(stored["scimLinkClaim"], "email");
  EXPECT_EQ(stored["scimLinkAttribute"], "email");
}

// Each case changes a valid body just enough to trigger one refusal, or two faults at once where
// the order of the checks is the point.
TEST_F(SsoProvidersTest, RefusedCreationsNameTheirFirstFaultAndWriteNothing) {
  // Occupies the slug for the conflict case. It runs before state() is read, so its row and
  // activity entry belong to the baseline.
  ASSERT_EQ(create(minimal("taken")).status, 201u);
  // A null value means the field is left out, not sent as JSON null: with(minimal(), "slug",
  // nullptr) gives a body without a slug. The body is taken by value, so calls can be nested to
  // change two fields.
  const auto with = [](json body, const std::string& key, json value) {
    if (value.is_null()) {
      body.erase(key);
    } else {
      body[key] = std::move(value);
    }
    return body;
  };
  struct Case {
    json body;
    unsigned status;
    std::string error;
    std::string message;
  };
  // One leading letter or digit plus up to 48 more characters, so 49 at the longest. "Acme" fails
  // on its capital and "-x" on its first character.
  const std::string slug_rule = "slug must match ^[a-z0-9][a-z0-9-]{0,48}$";
  // The length cases go one past the limit, 101 characters for 100 and 256 for 255. The lower-case
  // rule is exact for choices too: "OIDC", " oidc" and "Off" are refused, neither trimmed nor
  // folded.
  const std::vector<Case> cases = {
      {with(minimal(), "protocol", "OIDC"), 400, "invalid_input", "protocol must be oidc or saml"},
      {with(minimal(), "protocol", " oidc"), 400, "invalid_input", "protocol must be oidc or saml"},
      {with(minimal(), "saml", json::object()), 400, "invalid_input",
       "saml is only allowed for a SAML provider"},
      {with(minimal(), "slug", nullptr), 400, "invalid_input", "slug is required"},
      {with(minimal(), "slug", "Acme"), 400, "invalid_input", slug_rule},
      {with(minimal(), "displayName", nullptr), 400, "invalid_input", "displayName is required"},
      {with(minimal(), "displayName", "   "), 400, "invalid_input", "displayName is required"},
      // What the column cannot hold is refused by the rule, not by the database.
      {with(minimal(), "displayName", std::string(101, 'd')), 400, "invalid_input",
       "displayName must be at most 100 characters"},
      {with(minimal(), "issuerUrl", nullptr), 400, "invalid_input", "issuerUrl is required"},
      {with(minimal(), "issuerUrl", "http://idp.example.com"), 400, "invalid_input",
       "issuerUrl must be an https URL (http only for localhost)"},
      {with(minimal(), "clientId", nullptr), 400, "invalid_input", "clientId is required"},
      {with(minimal(), "clientId", std::string(256, 'c')), 400, "invalid_input",
       "clientId must be at most 255 characters"},
      {with(minimal(), "scopes", json::array()), 400, "invalid_input", "scopes must include openid"},
      {with(minimal(), "groupsClaim", ""), 400, "invalid_input", "groupsClaim is required"},
      {with(minimal(), "allowedEmailDomains", {"a@b.c"}), 400, "invalid_input",
       "allowedEmailDomains must be domain names such as example.com"},
      {with(minimal(), "roleSyncMode", "Off"), 400, "invalid_input",
       "roleSyncMode must be one of authoritative, additive, off, scim"},
      // A new provider has no SCIM token; this comes before the secret's checks.
      {with(with(minimal(), "roleSyncMode", "scim"), "clientSecret", "s"), 409,
       "scim_token_required", "Create a SCIM token first"},
      // The slug is decided last, by the database.
      {minimal("taken"), 409, "conflict", "slug"},
      // A bad slug is named before bad scopes.
      {with(with(minimal(), "slug", "-x"), "scopes", {"email"}), 400, "invalid_input", slug_rule},
  };
  // Read once for all cases, because they run one after another against the same application and
  // none may leave a trace.
  const std::string before = state();
  for (const auto& c : cases) {
    // The checks sit in a shared helper, so the trace is what tells which body failed.
    SCOPED_TRACE(c.body.dump());
    expect_error(create(c.body), c.status, c.error, c.message);
  }
  // A case accepted by mistake would add its slug and an activity entry here, even if the reply
  // had looked right.
  EXPECT_EQ(state(), before);
}

// Covers what is refused before the provider rules apply: undecodable bodies, and callers without
// a token or without administrator rights.
TEST_F(SsoProvidersTest, BodiesThatDoNotDecodeAndCallersWhoAreNoAdministratorsAreRefused) {
  const std::string before = state();
  // A wrong type, a repeated key, an array instead of an object and plain text. They are raw
  // strings because a json value can hold neither a repeated key nor broken syntax.
  for (const std::string text :
       {R"({"slug": "a", "enabled": "yes"})", R"({"slug": "a", "slug": "b"})", "[1]", "nope"}) {
    // The raw client is used here, so the token and the content type have to be added by hand.
    auto headers = bearer_header(admin_);
    headers.emplace_back("Content-Type", "application/json");
    const auto reply = app_.client().request("POST", std::string(kProviders), headers, text);
    EXPECT_EQ(reply.status, 400u) << text << " " << reply.body;
    EXPECT_EQ(reply.json()["error"], "invalid_input") << reply.body;
  }
  // The user is created after the baseline was read. That does not disturb the final comparison,
  // since state() looks only at providers and activities whose type starts with "sso".
  const std::string plain = plain_token();
  // The body is valid, so the caller is the only reason left to refuse: 403 for a known user
  // without the right, 401 when no token is sent.
  EXPECT_EQ(app_.request("POST", kProviders, plain, minimal()).status, 403u);
  EXPECT_EQ(app_.request("POST", kProviders, std::nullopt, minimal()).status, 401u);
  EXPECT_EQ(app_.request("GET", kProviders, plain).status, 403u);
  // "abc" is not a valid id and earns an administrator 400. The 403 here shows that the caller's
  // rights are checked before the id is parsed.
  EXPECT_EQ(app_.request("GET", std::string(kProviders) + "/abc", plain).status, 403u);
  EXPECT_EQ(app_.request("DELETE", std::string(kProviders) + "/abc", plain).status, 403u);
  EXPECT_EQ(state(), before);
}

// The stored secret is encrypted with the provider's id as associated data, which ties the sealed
// text to its own row.
TEST_F(SsoProvidersTest, ASecretIsSealedUnderItsOwnProvidersId) {
  auto body = minimal();
  body["clientSecret"] = "top-secret";
  const auto reply = create(body);
  ASSERT_EQ(reply.status, 201u) << reply.body;
  EXPECT_EQ(reply.json()["hasClientSecret"], true);
  EXPECT_EQ(reply.body.find("top-secret"), std::string::npos);
  const std::string id = reply.json()["id"];
  // No WHERE is needed while this is the only provider; the lookup further down has to name its
  // slug.
  const std::string sealed = value("SELECT client_secret_enc FROM sso_providers");
  const auto key = crypto::parse_encryption_key(kTestEncryptionKey);
  ASSERT_TRUE(key);
  // Opening needs both the key and the same associated data as at sealing, so this proves that the
  // id returned to the caller is the one the secret was sealed under.
  EXPECT_EQ(crypto::open(*key, sealed, crypto::record_id_associated_data(*Uuid::parse(id))),
            "top-secret");
  // Copied to another provider's row it does not open.
  EXPECT_FALSE(crypto::open(*key, sealed, crypto::record_id_associated_data(Uuid::v4())));
  EXPECT_EQ(value("SELECT metadata->>'has_client_secret' FROM activity_log WHERE "
                  "activity_type = 'sso_provider_created'"),
            "true");
  // The activity entry may say that a secret exists, as checked above, but its metadata must never
  // carry the text.
  EXPECT_EQ(value("SELECT count(*) FROM activity_log WHERE metadata::text LIKE '%top-secret%'"),
            "0");

  // The empty text stores none; a single space is a secret.
  body = minimal("empty");
  body["clientSecret"] = "";
  EXPECT_EQ(create(body).json()["hasClientSecret"], false);
  body = minimal("space");
  body["clientSecret"] = " ";
  const auto space = create(body);
  EXPECT_EQ(space.json()["hasClientSecret"], true);
  // The result is exactly one space, so the secret is stored untrimmed, unlike displayName, where
  // blanks alone count as missing.
  EXPECT_EQ(crypto::open(*key, value("SELECT client_secret_enc FROM sso_providers WHERE slug = "
                                     "'space'"),
                         crypto::record_id_associated_data(
                             *Uuid::parse(space.json()["id"].get<std::string>()))),
            " ");
}

// Starts the application without an encryption key, through the second argument of
// provider_options.
class SsoProvidersWithoutKeyTest : public SsoProvidersTest {
 protected:
  SsoProvidersWithoutKeyTest()
      : SsoProvidersTest(provider_options(std::nullopt, false)) {}
};

// The key is demanded only when there is something to seal: the same body is refused with a secret
// and accepted once the secret is the empty text.
TEST_F(SsoProvidersWithoutKeyTest, ASecretNeedsTheKeyAndAProviderWithoutOneDoesNot) {
  auto body = minimal();
  body["clientSecret"] = "top-secret";
  const std::string before = state();
  expect_error(create(body), 400, "encryption_key_missing",
               "QUORVEL_ENCRYPTION_KEY must be set to store this secret");
  EXPECT_EQ(state(), before);
  body["clientSecret"] = "";
  EXPECT_EQ(create(body).status, 201u);
}

// An id in the path may be written in several ways, but the answers always carry the lower-case
// form with hyphens.
TEST_F(SsoProvidersTest, ProvidersAreReadByAnyFormOfTheirId) {
  const std::string id = add_provider("acme", "Acme", false);
  std::string upper = id;
  // std::toupper is undefined for negative values, which a plain char can hold, so each character
  // passes through unsigned char first.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string bare = id;
  // Removes all four hyphens, leaving the 32 hex digits.
  std::erase(bare, '-');
  for (const std::string& form : {upper, "{" + id + "}", "urn:uuid:" + id, bare}) {
    const auto reply = app_.request("GET", std::string(kProviders) + "/" + form, admin_);
    EXPECT_EQ(reply.status, 200u) << form << " " << reply.body;
    EXPECT_EQ(reply.json()["id"], id);
  }
  const std::string unknown = Uuid::v4().to_string();
  std::string unknown_upper = unknown;
  for (auto& c : unknown_upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The request sends capitals, yet the message must name the id in lower case: it is built from
  // the parsed id, not copied from the path.
  expect_error(app_.request("GET", std::string(kProviders) + "/" + unknown_upper, admin_), 404,
               "not_found", "Record not found for id " + unknown);
  expect_error(app_.request("GET", std::string(kProviders) + "/abc", admin_), 400, "invalid_input",
               "invalid provider id");
}

// The two lists differ in audience, content and order: the administrators' list is sorted by slug,
// the public one by display name and then slug.
TEST_F(SsoProvidersTest, TheListsShowEveryProviderToAdministratorsAndTheEnabledOnesToAnyone) {
  EXPECT_EQ(app_.request("GET", kProviders, admin_).body, "[]");
  EXPECT_EQ(app_.request("GET", "/api/v1/auth/sso/providers").body, "[]");
  // Names and insertion order are picked to tell the sort orders apart. "zeta" goes in before
  // "alpha" with the same display name, and "hidden" has the lowest display name but only the
  // second slug.
  add_provider("zeta", "Same", true);
  add_provider("alpha", "Same", true);
  add_provider("hidden", "Aaa", false);
  add_provider("saml-one", "Beta", true, "saml");
  // Gives the SAML provider its settings row; without one the administrators' list would leave out
  // its settings and log a warning.
  app_.execute("INSERT INTO sso_saml_settings (provider_id, idp_sso_url, subject_source) SELECT "
               "id, 'https://idp.example.com/sso', 'name_id' FROM sso_providers WHERE slug = "
               "'saml-one'");

  const auto all = app_.request("GET", kProviders, admin_).json();
  std::vector<std::string> slugs;
  for (const auto& item : all) slugs.push_back(item["slug"]);
  EXPECT_EQ(slugs, (std::vector<std::string>{"alpha", "hidden", "saml-one", "zeta"}));
  // Position 2 is "saml-one" in slug order. The redirect address is null for a SAML provider.
  EXPECT_EQ(all[2]["redirectUri"], nullptr);

  // No bearer token needed; nothing tells the protocol.
  const auto reply = app_.request("GET", "/api/v1/auth/sso/providers");
  ASSERT_EQ(reply.status, 200u) << reply.body;
  // Comparing the raw text fixes the key order and rules out further fields. "Beta" sorts before
  // "Same", the two equal names fall back to their slugs, and the disabled provider is absent.
  EXPECT_EQ(reply.body, R"([{"slug":"saml-one","displayName":"Beta"},)"
                        R"({"slug":"alpha","displayName":"Same"},)"
                        R"({"slug":"zeta","displayName":"Same"}])");
  EXPECT_EQ(app_.request("GET", kProviders).status, 401u);
}

// A SAML row without its settings is treated differently by the two reads: the single view answers
// 404 as for an unknown id, while the list still shows the row so that one incomplete provider
// does not spoil it.
TEST_F(SsoProvidersTest, ASamlProviderWithoutSettingsIsNotFoundAloneAndListedBareWithAWarning) {
  const std::string id = add_provider("lost", "Lost", false, "saml");
  expect_error(app_.request("GET", std::string(kProviders) + "/" + id, admin_), 404, "not_found",
               "Record not found for id " + id);
  // Begins after the single read, so the count at the end covers the list request alone.
  LogCapture logs;
  const auto list = app_.request("GET", kProviders, admin_);
  ASSERT_EQ(list.status, 200u) << list.body;
  EXPECT_FALSE(list.json()[0].contains("saml"));
  EXPECT_EQ(list.json()[0]["redirectUri"], nullptr);
  EXPECT_TRUE(logs.eventually_contains(
      spdlog::level::warn, "SAML SSO provider 'lost' has no SAML settings; listed without them"))
      << logs.messages(spdlog::level::warn);
  // Counted only after the wait above has seen the message; counting straight after the reply
  // could come too early.
  EXPECT_EQ(logs.count("SAML SSO provider 'lost' has no SAML settings; listed without them"), 1u);
}

// hasClientSecret stands for a secret in the database and clientSecretFromEnv for one in the
// environment. The two are independent, so both can be true.
TEST_F(SsoProvidersTest, TheSecretFlagsTellWhereASecretLives) {
  auto body = minimal("env-only");
  const auto env_only = create(body).json();
  // The variable's name comes from the slug in capitals with "-" turned into "_": env-only becomes
  // ENV_ONLY. It is set after the provider was created, so the flag must be worked out when the
  // list is read.
  ScopedEnv variable("QUORVEL_SSO_ENV_ONLY_CLIENT_SECRET", std::string("from-env"));
  body = minimal("both");
  body["clientSecret"] = "stored";
  create(body);
  ScopedEnv both("QUORVEL_SSO_BOTH_CLIENT_SECRET", std::string("from-env"));
  // A variable that is set but empty counts as no secret.
  ScopedEnv empty("QUORVEL_SSO_ACME_CLIENT_SECRET", std::string(""));
  create(minimal("acme"));
  std::map<std::string, std::pair<bool, bool>> flags;
  for (const auto& item : app_.request("GET", kProviders, admin_).json()) {
    flags[item["slug"]] = {item["hasClientSecret"], item["clientSecretFromEnv"]};
    // The view may tell that the variable exists but must not show its value.
    EXPECT_EQ(item.dump().find("from-env"), std::string::npos);
  }
  EXPECT_EQ(flags["env-only"], std::make_pair(false, true));
  EXPECT_EQ(flags["both"], std::make_pair(true, true));
  EXPECT_EQ(flags["acme"], std::make_pair(false, false));
}

// The parameter pairs a configured base with the redirect address expected from it. GoogleTest
// sets the parameter before it constructs the fixture, so GetParam() can already choose the
// application's options here.
class SsoProvidersBaseTest : public SsoProvidersTest,
                             public ::testing::WithParamInterface<std::pair<std::string, std::string>> {
 protected:
  SsoProvidersBaseTest() : SsoProvidersTest(provider_options(GetParam().first)) {}
};

TEST_P(SsoProvidersBaseTest, TheRedirectUriStartsFromTheConfiguredBase) {
  const auto reply = create(minimal());
  ASSERT_EQ(reply.status, 201u) << reply.body;
  EXPECT_EQ(reply.json()["redirectUri"], GetParam().second);
}

// All trailing slashes of the base are dropped before the path is added, so "//" at the end gives
// the same address as none. A base of "/" alone becomes empty and leaves just the path.
INSTANTIATE_TEST_SUITE_P(
    Bases, SsoProvidersBaseTest,
    ::testing::Values(
        std::pair{std::string("https://sso.example.com"),
                  std::string("https://sso.example.com/api/v1/auth/sso/acme/callback")},
        std::pair{std::string("https://sso.example.com//"),
                  std::string("https://sso.example.com/api/v1/auth/sso/acme/callback")},
        std::pair{std::string("/"), std::string("/api/v1/auth/sso/acme/callback")}));

// Deletion must clear the identities, mappings and tokens of one provider without touching
// another's, and must keep users and their roles.
TEST_F(SsoProvidersTest, DeletingAProviderTakesEverythingThatBelongsToIt) {
  const std::string id = create(minimal()).json()["id"];
  const std::string other = create(minimal("other")).json()["id"];
  const auto user = app_.create_user("linked", "linked-password");
  const std::string user_id = user.id.to_string();
  const std::string role = value("INSERT INTO roles (name, description) VALUES ('r1', 'x') RETURNING id");
  // Both providers get the same three kinds of row. Those of "other" are the control: a deletion
  // that ignored the provider id would remove them too.
  for (const std::string& provider : {id, other}) {
    const std::string p = "'" + provider + "'";
    app_.execute("INSERT INTO user_identities (id, user_id, provider_id, subject) VALUES ('" +
                 Uuid::v4().to_string() + "', '" + user_id + "', " + p + ", 'sub')");
    app_.execute("INSERT INTO sso_group_mappings (id, provider_id, group_value, target_type, "
                 "target_id) VALUES ('" + Uuid::v4().to_string() + "', " + p + ", 'g', 'role', '" +
                 role + "')");
    // Hashing the provider id gives each of the two tokens its own token_hash.
    app_.execute("INSERT INTO scim_tokens (id, provider_id, name, token_hash, token_prefix) "
                 "VALUES ('" + Uuid::v4().to_string() + "', " + p + ", 't', md5(" + p +
                 "), 'qvs_')");
  }
  // This grant has the source 'sso' but names no provider, and it is expected to survive the
  // deletion.
  app_.execute("INSERT INTO user_roles (user_id, role_id, source) VALUES ('" + user_id + "', '" +
               role + "', 'sso')");
  const auto deleted = app_.request("DELETE", std::string(kProviders) + "/" + id, admin_);
  EXPECT_EQ(deleted.status, 204u) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  const std::string mine = "WHERE provider_id = '" + id + "'";
  for (const std::string table : {"user_identities", "sso_group_mappings", "scim_tokens"}) {
    EXPECT_EQ(count("SELECT count(*) FROM " + table + " " + mine), 0) << table;
    EXPECT_EQ(count("SELECT count(*) FROM " + table + " WHERE provider_id = '" + other + "'"), 1)
        << table;
  }
  // The user and the role it was granted stay.
  EXPECT_EQ(count("SELECT count(*) FROM user_roles WHERE user_id = '" + user_id + "'"), 1);
  // The entry carries slug and id itself, so it can still be understood once the provider row is
  // gone.
  EXPECT_EQ(value("SELECT description || ' ' || metadata::text FROM activity_log WHERE "
                  "activity_type = 'sso_provider_deleted'"),
            "Deleted SSO provider 'acme' {\"slug\": \"acme\", \"provider_id\": \"" + id + "\"}");

  // The same id again now finds nothing, which shows that the row really went and that a repeated
  // deletion is not reported as a success.
  expect_error(app_.request("DELETE", std::string(kProviders) + "/" + id, admin_), 404,
               "not_found", "Record not found for id " + id);
  expect_error(app_.request("DELETE", std::string(kProviders) + "/abc", admin_), 400,
               "invalid_input", "invalid provider id");
  // Still one entry: neither the repeated deletion nor the malformed id was logged.
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type = 'sso_provider_deleted'"),
            1);
  // The slug is free again.
  EXPECT_EQ(create(minimal()).status, 201u);
}

// Checks the order of the mapping list, the shape of its items and the refusal of bad ids.
TEST_F(SsoProvidersTest, MappingsAreListedInGroupThenTypeThenTargetOrder) {
  const std::string id = add_provider("acme", "Acme", false);
  const auto mappings = std::string(kProviders) + "/" + id + "/mappings";
  // A provider without mappings gives an empty list, whereas an unknown provider gives 404 at the
  // end of this test.
  EXPECT_EQ(app_.request("GET", mappings, admin_).body, "[]");
  // Fixed ids, because random ones would leave the expected order of the two role targets open.
  const std::string low = "00000000-0000-4000-8000-000000000001";
  const std::string high = "00000000-0000-4000-8000-000000000002";
  const std::string team = "00000000-0000-4000-8000-000000000003";
  // Inserted out of order on purpose, with the higher role target before the lower one. The third
  // element is a piece of SQL, already quoted or the bare word NULL, because an admin mapping has
  // no target.
  for (const auto& [group, type, target] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"b", "role", "'" + high + "'"}, {"b", "team", "'" + team + "'"},
           {"b", "admin", "NULL"}, {"b", "role", "'" + low + "'"}, {"a", "team", "'" + team + "'"}}) {
    app_.execute("INSERT INTO sso_group_mappings (id, provider_id, group_value, target_type, "
                 "target_id) VALUES ('" + Uuid::v4().to_string() + "', '" + id + "', '" + group +
                 "', '" + type + "', " + target + ")");
  }
  const auto reply = app_.request("GET", mappings, admin_);
  ASSERT_EQ(reply.status, 200u) << reply.body;
  std::vector<std::string> order;
  for (const auto& item : nlohmann::ordered_json::parse(reply.body)) {
    std::vector<std::string> keys;
    for (const auto& member : item.items()) keys.push_back(member.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "groupValue", "targetType", "targetId"}));
    // Flattens each item to one comparable text; the admin mapping without a target becomes
    // "b:admin:null".
    order.push_back(item["groupValue"].get<std::string>() + ":" + item["targetType"].get<std::string>() +
                    ":" + (item["targetId"].is_null() ? "null" : item["targetId"].get<std::string>()));
  }
  // Group "a" leads, although it was inserted last. Within "b" the types follow as admin, role,
  // team, and the two roles are then ordered by target id.
  EXPECT_EQ(order, (std::vector<std::string>{"a:team:" + team, "b:admin:null", "b:role:" + low,
                                              "b:role:" + high, "b:team:" + team}));
  const std::string unknown = Uuid::v4().to_string();
  expect_error(app_.request("GET", std::string(kProviders) + "/" + unknown + "/mappings", admin_),
               404, "not_found", "Record not found for id " + unknown);
  expect_error(app_.request("GET", std::string(kProviders) + "/abc/mappings", admin_), 400,
               "invalid_input", "invalid provider id");
}

// The connection test against a fake OpenID provider on loopback.
class SsoProviderConnectionTest : public SsoProvidersTest {
 protected:
  // The base fixture is complete by now, so the provider can be created over HTTP. Its issuer gets
  // a trailing "/" that the fake's own issuer lacks, so each run also covers that difference.
  SsoProviderConnectionTest() {
    idp_.publish_keys();
    auto body = minimal();
    body["issuerUrl"] = idp_.issuer() + "/";
    provider_id_ = create(body).json()["id"];
  }

  // The endpoint answers 200 even when the tested provider is faulty; the verdict is in "ok" and
  // "error" of the body. Only a bad provider id changes the status.
  json run() {
    const auto reply =
        app_.request("POST", std::string(kProviders) + "/" + provider_id_ + "/test", admin_);
    EXPECT_EQ(reply.status, 200u) << reply.body;
    return reply.json();
  }

  FakeOidcProvider idp_;
  std::string provider_id_;
};

// The document's issuer lacks the configured trailing "/" and still matches. The single activity
// counted at the end is the creation in the fixture's constructor.
TEST_F(SsoProviderConnectionTest, AHealthyProviderPasses) {
  const auto result = run();
  // The whole answer is compared, so an additional member would fail too. Both dumps sort their
  // keys, which makes the texts comparable.
  EXPECT_EQ(result.dump(), json({{"ok", true},
                                 {"issuer", idp_.issuer()},
                                 {"authorizationEndpoint", idp_.issuer() + "/authorize"},
                                 {"error", nullptr}})
                               .dump());
  // The stored issuer's trailing "/" is dropped before the well-known path.
  ASSERT_EQ(idp_.hits("/.well-known/openid-configuration"), 1u);
  // The key set is fetched as part of the test, and just once.
  EXPECT_EQ(idp_.hits("/jwks"), 1u);
  // Testing records nothing.
  EXPECT_EQ(count("SELECT count(*) FROM activity_log WHERE activity_type LIKE 'sso%'"), 1);
}

// Breaks one thing at a time and checks the message together with what the answer still reports
// about the provider.
TEST_F(SsoProviderConnectionTest, EachProblemIsTheFirstFailedCheck) {
  const std::string issuer = idp_.issuer();
  const auto document = idp_.default_document();
  // Unlike the helper of the same name above, this one always starts from the healthy document. A
  // null value again removes the key.
  const auto with = [&](const std::string& key, json value) {
    json changed = document;
    if (value.is_null()) {
      changed.erase(key);
    } else {
      changed[key] = std::move(value);
    }
    return changed;
  };
  // issuer and authorization are what the answer should show next to the error; null stands for a
  // value that could not be read.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string error;
    json issuer;
    json authorization;
  };
  const json endpoint = issuer + "/authorize";
  // Once the document parses, its values are reported even if a check fails: without an issuer the
  // endpoint still appears, and a refused http address is shown as found. A redirect is not
  // followed but reported as HTTP 302. The mismatch message quotes the configured issuer with its
  // "/". Missing, empty and wrongly shaped key sets share one message.
  const std::vector<Case> cases = {
      {"redirect",
       [&] {
         idp_.script("/.well-known/openid-configuration",
                     {.status = 302, .headers = {{"Location", issuer + "/elsewhere"}}});
       },
       "Discovery endpoint returned HTTP 302", nullptr, nullptr},
      {"not json",
       [&] { idp_.script("/.well-known/openid-configuration", {.body = "<html>"}); },
       "Discovery document is not valid JSON", nullptr, nullptr},
      {"no issuer", [&] { idp_.set_document(with("issuer", nullptr)); },
       "Discovery document has no issuer", nullptr, endpoint},
      {"other issuer", [&] { idp_.set_document(with("issuer", "https://other.example.com")); },
       "Issuer mismatch: discovery document reports 'https://other.example.com' but '" + issuer +
           "/' is configured",
       "https://other.example.com", endpoint},
      {"no authorize", [&] { idp_.set_document(with("authorization_endpoint", nullptr)); },
       "Discovery document has no authorization_endpoint", issuer, nullptr},
      {"no jwks", [&] { idp_.set_document(with("jwks_uri", nullptr)); },
       "Discovery document has no jwks_uri", issuer, endpoint},
      {"jwks in clear",
       [&] { idp_.set_document(with("jwks_uri", "http://keys.example.com/jwks")); },
       "Discovery document jwks_uri is not an https URL", issuer, endpoint},
      {"authorize in clear",
       [&] {
         idp_.set_document(with("authorization_endpoint", "http://login.example.com/authorize"));
       },
       "Discovery document authorization_endpoint is not an https URL", issuer,
       "http://login.example.com/authorize"},
      {"empty keys", [&] { idp_.set_jwks(json{{"keys", json::array()}}); },
       "JWKS response contains no keys", issuer, endpoint},
      {"keys missing", [&] { idp_.set_jwks(json::object()); }, "JWKS response contains no keys",
       issuer, endpoint},
      {"keys as array", [&] { idp_.set_jwks(json::array({1})); },
       "JWKS response contains no keys", issuer, endpoint},
      {"jwks failing", [&] { idp_.script("/jwks", {.status = 500, .body = "{}"}); },
       "JWKS endpoint returned HTTP 500", issuer, endpoint},
      {"jwks not json", [&] { idp_.script("/jwks", {.body = "nope"}); },
       "JWKS response is not valid JSON", issuer, endpoint},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fake, so the healthy document and keys are put back before each fault is
    // arranged. Otherwise the missing issuer of one case would hide the missing endpoint of a
    // later one.
    idp_.set_document(document);
    idp_.publish_keys();
    c.arrange();
    const auto result = run();
    EXPECT_EQ(result["ok"], false);
    EXPECT_EQ(result["error"], c.error);
    EXPECT_EQ(result["issuer"], c.issuer);
    EXPECT_EQ(result["authorizationEndpoint"], c.authorization);
    // An OIDC provider's result has no "saml" member, even on failure.
    EXPECT_FALSE(result.contains("saml"));
  }
}

// A provider that accepts the request but does not answer must not hold the administrator's
// request open.
TEST_F(SsoProviderConnectionTest, AStalledProviderTimesOutAfterFiveSeconds) {
  idp_.script("/.well-known/openid-configuration", {.stall = true});
  // The steady clock is not moved by changes to the system time, so the measured span is reliable.
  const auto started = std::chrono::steady_clock::now();
  const auto result = run();
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(result["error"], "Could not reach discovery endpoint: timed out");
  // Nine seconds leave room for a slow machine above the five-second limit, yet a second full wait
  // would take ten and fail.
  EXPECT_LT(took, std::chrono::seconds(9));
}

// The fixture's own provider exists, so the 404 is about the id asked for and not about an empty
// table. A malformed id is told apart with 400, as in the other routes.
TEST_F(SsoProviderConnectionTest, UnknownAndMalformedIdsAreRefused) {
  const std::string unknown = Uuid::v4().to_string();
  expect_error(app_.request("POST", std::string(kProviders) + "/" + unknown + "/test", admin_), 404,
               "not_found", "Record not found for id " + unknown);
  expect_error(app_.request("POST", std::string(kProviders) + "/abc/test", admin_), 400,
               "invalid_input", "invalid provider id");
}

}  // namespace
}  // namespace quorvel::testing::sso_providers_test
