// Which requests pass the guard without a token, and which calls a system-client token's scopes
// allow: every public rule with its near misses, and every scope rule tried with each scope alone.
#include "middleware/public_paths.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "http/router.hpp"
#include "logic/access/path_classification.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::middleware::public_paths_test {
namespace {

// The Jira event rows depend on this being a well-formed UUID: the same path with "not-a-uuid" or
// an empty segment in its place is expected to need a token.
constexpr std::string_view kUuid = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Puts kUuid in place of the "{}" in the pattern, so "/api/v1/system-clients/{}" becomes that path
// ending in the UUID. fmt::runtime is needed because the pattern is a function parameter, not a
// compile-time constant; a malformed pattern therefore shows up as an exception when the test
// runs, not as a build error.
std::string with_uuid(std::string_view pattern) {
  return fmt::format(fmt::runtime(pattern), kUuid);
}

struct PublicCase {
  std::string_view method;
  // Owns its text, because some rows are built at run time by with_uuid or by joining strings. A
  // string_view here would point into temporaries that are gone once the table has been filled.
  std::string path;
  // Passed on as the third argument of is_public_request. It decides whether a page outside the
  // API counts as public.
  bool ui_served;
  bool expected;
};

// Names for the third column, so that a row does not show two bare booleans side by side.
constexpr bool kUi = true;
constexpr bool kNoUi = false;

// The rows for the API, documentation and metrics rules run with the web UI off on purpose. With
// it on, a GET such as "/health", "/Docs" or "/doc" would pass as a UI page, and the near miss
// would no longer test the rule it stands beside. Keep kNoUi when adding a near miss outside
// "/api".
TEST(PublicPathsTest, PublicListAndNearMisses) {
  // Each rule has at least one row that passes and rows that differ from it in one respect: the
  // method, letter case, a trailing slash or an extra segment. The slug rows sit on the length
  // limit, one leading character plus at most 48 more, so 49 letters pass and 50 do not.
  const std::vector<PublicCase> cases = {
      // Health: any method, exact.
      {"GET", "/api/v1/health", kNoUi, true},
      {"DELETE", "/api/v1/health", kNoUi, true},
      {"GET", "/api/v1/health/", kNoUi, false},
      {"GET", "/api/v1/Health", kNoUi, false},
      {"GET", "/api/v1/healthz", kNoUi, false},
      {"GET", "/api/v1/health/x", kNoUi, false},
      {"GET", "/api/v2/health", kNoUi, false},
      {"GET", "/health", kNoUi, false},
      // Documentation: anything that begins with "/docs".
      {"GET", "/docs", kNoUi, true},
      {"GET", "/docs/", kNoUi, true},
      {"GET", "/docs/index.html", kNoUi, true},
      {"POST", "/docsanything", kNoUi, true},
      {"GET", "/api/v1/docs", kNoUi, false},
      {"GET", "/Docs", kNoUi, false},
      {"GET", "/doc", kNoUi, false},
      // Root metrics tracking: POST only, exact.
      {"POST", "/metrics/track", kNoUi, true},
      {"GET", "/metrics/track", kNoUi, false},
      {"POST", "/metrics/track/", kNoUi, false},
      {"POST", "/metrics/track/system", kNoUi, false},
      // API document: any method, exact.
      {"GET", "/api/v1/openapi.json", kNoUi, true},
      {"HEAD", "/api/v1/openapi.json", kNoUi, true},
      {"GET", "/api/v1/openapi.json/", kNoUi, false},
      {"GET", "/api/v1/openapi.yaml", kNoUi, false},
      // Login, refresh, status.
      {"POST", "/api/v1/auth/login", kNoUi, true},
      {"GET", "/api/v1/auth/login", kNoUi, false},
      {"post", "/api/v1/auth/login", kNoUi, false},
      {"POST", "/api/v1/auth/login/", kNoUi, false},
      {"POST", "/api/v1/auth/Login", kNoUi, false},
      {"POST", "/api/v1/auth/refresh", kNoUi, true},
      {"PUT", "/api/v1/auth/refresh", kNoUi, false},
      {"GET", "/api/v1/auth/status", kNoUi, true},
      {"HEAD", "/api/v1/auth/status", kNoUi, false},
      {"POST", "/api/v1/auth/status", kNoUi, false},
      {"POST", "/api/v1/auth/logout", kNoUi, false},
      // API metrics tracking: POST only; the system variant needs a token.
      {"POST", "/api/v1/metrics/track", kNoUi, true},
      {"GET", "/api/v1/metrics/track", kNoUi, false},
      {"POST", "/api/v1/metrics/track/system", kNoUi, false},
      // SSO sign-in.
      {"GET", "/api/v1/auth/sso/providers", kNoUi, true},
      {"POST", "/api/v1/auth/sso/providers", kNoUi, false},
      {"GET", "/api/v1/auth/sso/providers/", kNoUi, false},
      {"POST", "/api/v1/auth/sso/exchange", kNoUi, true},
      {"GET", "/api/v1/auth/sso/exchange", kNoUi, false},
      {"GET", "/api/v1/auth/sso/acme-1/authorize", kNoUi, true},
      {"GET", "/api/v1/auth/sso/acme/callback", kNoUi, true},
      {"POST", "/api/v1/auth/sso/acme/callback", kNoUi, false},
      {"GET", "/api/v1/auth/sso/Acme/authorize", kNoUi, false},
      {"GET", "/api/v1/auth/sso/-acme/authorize", kNoUi, false},
      {"GET", "/api/v1/auth/sso/" + std::string(49, 'a') + "/authorize", kNoUi, true},
      {"GET", "/api/v1/auth/sso/" + std::string(50, 'a') + "/authorize", kNoUi, false},
      {"GET", "/api/v1/auth/sso/acme/authorize/", kNoUi, false},
      {"GET", "/api/v1/auth/sso/acme%2Fx/authorize", kNoUi, false},
      {"POST", "/api/v1/auth/sso/acme/saml/acs", kNoUi, true},
      {"GET", "/api/v1/auth/sso/acme/saml/acs", kNoUi, false},
      {"GET", "/api/v1/auth/sso/acme/saml/metadata", kNoUi, true},
      {"GET", "/api/v1/auth/sso/acme/saml/continue", kNoUi, true},
      {"POST", "/api/v1/auth/sso/acme/saml/continue", kNoUi, false},
      {"GET", "/api/v1/auth/sso/acme/saml/other", kNoUi, false},
      {"GET", "/api/v1/auth/sso/ACME/saml/metadata", kNoUi, false},
      {"GET", "/api/v1/auth/sso/acme/oidc/metadata", kNoUi, false},
      {"GET", "/api/v1/auth/sso/acme", kNoUi, false},
      {"GET", "/api/v1/auth/sso/", kNoUi, false},
      {"GET", "/api/v1/auth/sso", kNoUi, false},
      // Device login.
      {"POST", "/api/v1/auth/device/authorize", kNoUi, true},
      {"POST", "/api/v1/auth/device/token", kNoUi, true},
      {"GET", "/api/v1/auth/device/token", kNoUi, false},
      {"POST", "/api/v1/auth/device/token/", kNoUi, false},
      {"POST", "/api/v1/auth/device/approve", kNoUi, false},
      // Jira inbound events.
      {"POST", with_uuid("/api/v1/integrations/jira/{}/events"), kNoUi, true},
      {"GET", with_uuid("/api/v1/integrations/jira/{}/events"), kNoUi, false},
      {"POST", with_uuid("/api/v1/integrations/jira/{}/events/"), kNoUi, false},
      {"POST", with_uuid("/api/v1/integrations/jira/{}/Events"), kNoUi, false},
      {"POST", with_uuid("/api/v1/integrations/jira/{}"), kNoUi, false},
      {"POST", "/api/v1/integrations/jira/not-a-uuid/events", kNoUi, false},
      {"POST", "/api/v1/integrations/jira//events", kNoUi, false},
      // SCIM.
      {"GET", "/api/v1/scim/v2/Users", kNoUi, true},
      {"POST", "/api/v1/scim/v2/Groups", kNoUi, true},
      {"DELETE", "/api/v1/scim/v2/Users", kNoUi, false},
      {"GET", "/api/v1/scim/v2/users", kNoUi, false},
      {"GET", "/api/v1/scim/v2/Schemas", kNoUi, true},
      {"GET", "/api/v1/scim/v2/ResourceTypes", kNoUi, true},
      {"GET", "/api/v1/scim/v2/ServiceProviderConfig", kNoUi, true},
      {"POST", "/api/v1/scim/v2/Schemas", kNoUi, false},
      {"GET", "/api/v1/scim/v2/Schemas/x", kNoUi, false},
      {"GET", "/api/v1/scim/v2/Users/42", kNoUi, true},
      {"PUT", "/api/v1/scim/v2/Users/42", kNoUi, true},
      {"PATCH", "/api/v1/scim/v2/Groups/42", kNoUi, true},
      {"DELETE", "/api/v1/scim/v2/Groups/42", kNoUi, true},
      {"POST", "/api/v1/scim/v2/Users/42", kNoUi, false},
      {"GET", "/api/v1/scim/v2/Users/", kNoUi, false},
      {"GET", "/api/v1/scim/v2/Users/42/x", kNoUi, false},
      {"GET", "/api/v1/scim/v2/", kNoUi, false},
      {"GET", "/api/v1/scim/v2", kNoUi, false},
      {"GET", "/api/v1/scim/v1/Users", kNoUi, false},
      // Web UI: only while served, only GET and HEAD, never under /api.
      {"GET", "/", kUi, true},
      {"GET", "/settings/teams", kUi, true},
      {"HEAD", "/settings/teams", kUi, true},
      {"GET", "/config.js", kUi, true},
      {"GET", "/apix", kUi, true},
      {"POST", "/settings/teams", kUi, false},
      {"GET", "/settings/teams", kNoUi, false},
      {"GET", "/", kNoUi, false},
      {"GET", "/api", kUi, false},
      {"GET", "/api/", kUi, false},
      {"GET", "/api/v1/teams", kUi, false},
      {"GET", "/api/v2/anything", kUi, false},
  };
  for (const auto& c : cases) {
    // EXPECT lets the loop go on after a mismatch, so one run reports every wrong row. The message
    // names the method and path, since the line number is the same for the whole table.
    EXPECT_EQ(is_public_request(c.method, c.path, c.ui_served), c.expected)
        << c.method << " " << c.path << (c.ui_served ? " (UI served)" : "");
  }
}

// The guard sees the path the router routes by; encoded letters never make a second spelling
// of a path that one of the two reads differently.
TEST(PublicPathsTest, EncodedRequestPathsAreJudgedInTheirRoutedForm) {
  // The raw field holds the path as a client would send it, before canonical_path has decoded it.
  struct Case {
    std::string_view raw;
    bool expected;
  };
  // "%68" is "h", so the first row becomes "/api/v1/health" and passes. "%61" is "a", so "/%61pi"
  // becomes "/api" and is kept out of the UI rule. In the last row, decoding "%2F" would give
  // "Users/a/b", with one segment too many, and the request would be refused like "Users/42/x" in
  // the table above.
  const std::array cases = {
      Case{"/api/v1/%68ealth", true},
      Case{"/%64ocs/x", true},
      Case{"/%61pi/v1/teams", false},  // the API, not a web UI page
      Case{"/%61pi", false},
      Case{"/api/v1/health%2F", false},           // an encoded "/" stays part of the segment
      Case{"/api/v1/scim/v2/Users/a%2Fb", true},  // one id segment
  };
  for (const auto& c : cases) {
    const auto canonical = http::canonical_path(c.raw);
    // Must come before the dereference below, as the result may hold no value. A failure here ends
    // the whole test, so later rows are not tried.
    ASSERT_TRUE(canonical.has_value()) << c.raw;
    // The web UI is on so that the "/%61pi" rows mean something: judged undecoded, they do not
    // begin with "/api" and a GET would pass as a UI page.
    EXPECT_EQ(is_public_request("GET", *canonical, kUi), c.expected)
        << c.raw << " -> " << *canonical;
  }
}

// The target differs from the path on purpose, with an encoded letter and a query, so the test
// shows which of the two fields is read.
TEST(PublicPathsTest, RequestPathIsTheCanonicalPathOrSlash) {
  http::Request request;
  request.path = "/api/v1/teams";
  request.target = "/api/v1/te%61ms?x=1";
  EXPECT_EQ(request_path(request), "/api/v1/teams");
  // The target is still set at this point, so the "/" expected next shows that an empty path is
  // not filled in from the target.
  request.path.clear();
  EXPECT_EQ(request_path(request), "/");
}

// Tries the slug check directly; the sign-in rows of the public table meet the same limits through
// whole paths.
TEST(PublicPathsTest, SsoSlugRule) {
  // Accepted edges: a single character, a digit in first place, hyphens doubled or at the end, and
  // the greatest length of 49. Only the first character may not be a hyphen.
  for (const std::string& slug :
       std::vector<std::string>{"a", "0", "acme", "acme-1", "a--b", "9-", std::string(49, 'z')}) {
    const auto result = validate_sso_slug(slug);
    ASSERT_TRUE(result.has_value()) << slug;
    // The slug comes back unchanged, neither trimmed nor put into lower case.
    EXPECT_EQ(*result, slug);
  }
  // Each value breaks the pattern in one way: nothing at all, a leading hyphen, an upper-case
  // letter first or inside, a character outside the set, or 50 characters where 49 is the limit.
  // Upper case is refused, not folded.
  for (const std::string& slug :
       std::vector<std::string>{"", "-acme", "Acme", "acMe", "acme_1", "acme.1", "acme 1",
                                "ac%2Fme", "é", std::string(50, 'a')}) {
    const auto result = validate_sso_slug(slug);
    // Guards the calls to error() below, which have a meaning only when the result holds no value.
    ASSERT_FALSE(result.has_value()) << slug;
    EXPECT_EQ(result.error().kind(), ErrorKind::InvalidInput);
    // The exact wording is part of the check, so a change to the pattern or its message has to be
    // made here too.
    EXPECT_EQ(result.error().text(), "slug must match ^[a-z0-9][a-z0-9-]{0,48}$");
  }
}

// Unlike the exact rules of the public table, the vote rule ignores a slash at either end of the
// path.
TEST(PublicPathsTest, VotePathsAreTrimmedAndPostOnly) {
  struct Case {
    std::string_view method;
    std::string_view path;
    bool expected;
  };
  // A vote path has five segments once trimmed: "api", "v1", "approval-requests", an id and the
  // verb. Leaving out the id gives four and adding "y" gives six, and both are refused. The id
  // itself can be any word, here "x".
  const std::array cases = {
      Case{"POST", "/api/v1/approval-requests/x/approve", true},
      Case{"POST", "/api/v1/approval-requests/x/reject", true},
      Case{"POST", "/api/v1/approval-requests/x/approve/", true},
      Case{"POST", "api/v1/approval-requests/x/reject", true},
      Case{"GET", "/api/v1/approval-requests/x/approve", false},
      Case{"POST", "/api/v1/approval-requests/x/cancel", false},
      Case{"POST", "/api/v1/approval-requests/x/approve/y", false},
      Case{"POST", "/api/v1/approval-requests/approve", false},
      Case{"POST", "/api/v2/approval-requests/x/approve", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(system_client_vote_path(c.method, c.path), c.expected) << c.method << " " << c.path;
  }
}

TEST(PublicPathsTest, FlagCleanupAndSystemClientAdministrationPaths) {
  // The team id may be any segment, and a trailing slash is ignored. A further segment, or a
  // parent other than "teams", makes it a different path.
  EXPECT_TRUE(is_flag_cleanup_path("/api/v1/teams/t/flag-cleanup"));
  EXPECT_TRUE(is_flag_cleanup_path("/api/v1/teams/t/flag-cleanup/"));
  EXPECT_FALSE(is_flag_cleanup_path("/api/v1/teams/t/flag-cleanup/x"));
  EXPECT_FALSE(is_flag_cleanup_path("/api/v1/features/t/flag-cleanup"));

  // The first element is spelled std::string so that all elements of the braced list have one
  // type; a bare literal beside the results of with_uuid would not compile in a range-based for.
  for (const std::string& path :
       {std::string("/api/v1/system-clients"), with_uuid("/api/v1/system-clients/{}"),
        with_uuid("/api/v1/system-client-tokens/{}"), with_uuid("/api/v1/teams/{}/system-clients"),
        with_uuid("/api/v1/teams/{}/jira-integrations"),
        with_uuid("/api/v1/jira-integrations/{}")}) {
    EXPECT_TRUE(matches_resource_path(path)) << path;
  }
  // Near misses: a team without one of the two sub-resources, the Jira event path under
  // "integrations" instead of "jira-integrations", and the right name without its "/api/v1"
  // prefix.
  for (const std::string& path :
       {std::string("/api/v1/teams"), with_uuid("/api/v1/teams/{}"), std::string("/api/v1/sso/x"),
        std::string("/api/v1/edge/x"), with_uuid("/api/v1/integrations/jira/{}/events"),
        std::string("/system-clients")}) {
    EXPECT_FALSE(matches_resource_path(path)) << path;
  }
}

// Each scope-table case lists the scopes that, held alone, allow the call; "refused" cases
// allow it with no scope list, and "open" cases with every list, the empty one included.
struct ScopeCase {
  std::string_view method;
  std::string_view path;
  // Alternatives, not a set that must be held together: any one of them is enough, and their order
  // does not matter.
  std::vector<std::string_view> granted_by;
  // Tells the two meanings of an empty granted_by apart: with false the call is refused whatever
  // is held, with true it needs no scope. The default lets ordinary rows leave the value out.
  bool open = false;
};

// A scope left out of this list is not tried by the table below. Raise the count when adding one:
// too many entries fail to compile, while too few leave empty words at the end.
constexpr std::array<std::string_view, 6> kAllScopes = {
    logic::kScopeEvaluate,     logic::kScopeMetricsWrite, logic::kScopeCodeRefsWrite,
    logic::kScopeEdgeSnapshot, logic::kScopeFlagWrite,    logic::kScopeAdminRead};

// The same value as "{}", named so that a refused row reads as intended and not as a forgotten
// scope list.
const std::vector<std::string_view> kRefused = {};

TEST(PublicPathsTest, SystemClientScopeTable) {
  // For code references and flag cleanup: the evaluate scope is not enough, although it opens
  // ordinary feature reads.
  const std::vector<std::string_view> read_or_code = {logic::kScopeAdminRead,
                                                      logic::kScopeCodeRefsWrite};
  // For reads of features and environments and for the OFREP status: the code reference scope is
  // not enough here.
  const std::vector<std::string_view> read_or_evaluate = {logic::kScopeAdminRead,
                                                          logic::kScopeEvaluate};
  // Several rows show one rule taking a path before a more general one could. GET on a feature's
  // "code-refs" refuses evaluate, yet one segment deeper it is a plain feature read that evaluate
  // opens. HEAD shows the reverse risk: on "edge-snapshot" it falls to the ordinary read rule, but
  // on "ofrep-status" it is refused even with the admin read scope. The trailing slash also
  // differs by rule: flag cleanup ignores it, while logout and evaluate do not.
  const std::vector<ScopeCase> cases = {
      // Logout needs no scope, with any method.
      {"POST", "/api/v1/auth/logout", {}, true},
      {"GET", "/api/v1/auth/logout", {}, true},
      {"POST", "/api/v1/auth/logout/", {}},  // not exact: falls to "any other write"
      // Flag cleanup.
      {"GET", "/api/v1/teams/t/flag-cleanup", read_or_code},
      {"HEAD", "/api/v1/teams/t/flag-cleanup/", read_or_code},
      {"POST", "/api/v1/teams/t/flag-cleanup", kRefused},
      // A team's code references.
      {"GET", "/api/v1/teams/t/code-refs", read_or_code},
      {"HEAD", "/api/v1/teams/t/code-refs/repositories/r", read_or_code},
      {"POST", "/api/v1/teams/t/code-refs/uploads", {logic::kScopeCodeRefsWrite}},
      {"POST", "/api/v1/teams/t/code-refs/uploads/x", kRefused},
      {"PUT", "/api/v1/teams/t/code-refs/uploads", kRefused},
      {"DELETE",
       "/api/v1/teams/t/code-refs/repositories/r/branches/b",
       {logic::kScopeCodeRefsWrite}},
      {"DELETE",
       "/api/v1/teams/t/code-refs/repositories/r/branches/b/",
       {logic::kScopeCodeRefsWrite}},
      {"DELETE", "/api/v1/teams/t/code-refs/repositories/r", kRefused},
      {"PUT", "/api/v1/teams/t/code-refs/repositories/r", kRefused},
      {"PATCH", "/api/v1/teams/t/code-refs/features", kRefused},  // not a "features" write
      // A feature's code references.
      {"GET", "/api/v1/features/f/code-refs", read_or_code},
      {"POST", "/api/v1/features/f/code-refs", kRefused},
      {"GET", "/api/v1/features/f/code-refs/x", read_or_evaluate},  // an ordinary feature read
      // Edge snapshot: GET only; HEAD is an ordinary read.
      {"GET", "/api/v1/teams/t/edge-snapshot", {logic::kScopeEdgeSnapshot, logic::kScopeAdminRead}},
      {"HEAD", "/api/v1/teams/t/edge-snapshot", {logic::kScopeAdminRead}},
      {"POST", "/api/v1/teams/t/edge-snapshot", kRefused},
      // OFREP status.
      {"GET", "/api/v1/developer/ofrep-status", read_or_evaluate},
      {"HEAD", "/api/v1/developer/ofrep-status", kRefused},
      {"POST", "/api/v1/developer/ofrep-status", kRefused},
      // Evaluation and metrics.
      {"POST", "/api/v1/evaluate", {logic::kScopeEvaluate}},
      {"GET", "/api/v1/evaluate", {logic::kScopeAdminRead}},
      {"POST", "/api/v1/evaluate/", kRefused},
      {"POST", "/api/v1/metrics/track/system", {logic::kScopeMetricsWrite}},
      {"GET", "/api/v1/metrics/track/system", {logic::kScopeAdminRead}},
      // Reads.
      {"GET", "/api/v1/teams/t/features", read_or_evaluate},
      {"HEAD", "/api/v1/environments/e", read_or_evaluate},
      {"GET", "/api/v1/features/f", read_or_evaluate},
      {"GET", "/api/v1/teams/t", {logic::kScopeAdminRead}},
      {"GET", "/api/v1/teams", {logic::kScopeAdminRead}},
      {"GET", "/api/v1/teams/t/Features", {logic::kScopeAdminRead}},  // segment names are exact
      {"GET", "/api/v1/teams/t/my-features", {logic::kScopeAdminRead}},
      // Writes.
      {"PATCH", "/api/v1/features/f", {logic::kScopeFlagWrite}},
      {"POST", "/api/v1/teams/t/features", {logic::kScopeFlagWrite}},
      {"PUT", "/api/v1/stages/s/criteria", {logic::kScopeFlagWrite}},
      {"POST", "/api/v1/approval-requests", {logic::kScopeFlagWrite}},
      {"DELETE", "/api/v1/criteria/c", {logic::kScopeFlagWrite}},
      {"PATCH", "/api/v1/scheduled-changes/c/cancel", {logic::kScopeFlagWrite}},
      {"POST", "/api/v1/teams/t/environments", kRefused},  // environments are read-only
      {"POST", "/api/v1/teams", kRefused},
      {"DELETE", "/api/v1/teams/t", kRefused},
      {"PATCH", "/api/v1/Features/f", kRefused},
      // Other methods.
      {"OPTIONS", "/api/v1/features/f", kRefused},
      {"get", "/api/v1/features/f", kRefused},
      {"TRACE", "/api/v1/teams", kRefused},
  };

  for (const auto& c : cases) {
    // Adds the method and path to every failure inside this pass of the loop, so the messages
    // below need to name only the scopes.
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.path));
    // Each row makes eight calls: one with no scope, six with a single scope and one with all six.
    // This first one catches a rule that allows a call by default.
    EXPECT_EQ(system_client_scope_allows({}, c.method, c.path), c.open) << "with no scopes";
    for (const std::string_view scope : kAllScopes) {
      // For GET on "edge-snapshot", granted_by names two scopes, so two of the six single-scope
      // calls must pass and four must fail. The four refusals matter as much, since they show that
      // a scope opens nothing beyond its own rules.
      const bool expected = c.open || std::ranges::find(c.granted_by, scope) != c.granted_by.end();
      const std::vector<std::string> held = {std::string(scope)};
      EXPECT_EQ(system_client_scope_allows(held, c.method, c.path), expected) << "with " << scope;
    }
    const std::vector<std::string> every(kAllScopes.begin(), kAllScopes.end());
    // Holding more scopes must not take access away, so one listed scope is enough for a pass. The
    // refused rows must stay refused even with all six held.
    EXPECT_EQ(system_client_scope_allows(every, c.method, c.path), c.open || !c.granted_by.empty())
        << "with every scope";
  }
}

// Guards against scope matching that trims, folds case or compares prefixes.
TEST(PublicPathsTest, ScopeWordsCompareExactly) {
  // Variants in letter case, with a space at either end, cut short, with a further part added, and
  // the empty word. All are held at once, so a single loose comparison would let one of the calls
  // below through.
  const std::vector<std::string> near = {"Evaluate", " evaluate",    "evaluate ",
                                         "admin",    "admin:read:x", ""};
  EXPECT_FALSE(system_client_scope_allows(near, "POST", "/api/v1/evaluate"));
  EXPECT_FALSE(system_client_scope_allows(near, "GET", "/api/v1/teams"));
  // An unknown word in the list is passed over: it neither grants the call nor stops the valid
  // scope after it from doing so.
  const std::vector<std::string> mixed = {"Evaluate", "evaluate"};
  EXPECT_TRUE(system_client_scope_allows(mixed, "POST", "/api/v1/evaluate"));
}

}  // namespace
}  // namespace quorvel::middleware::public_paths_test
