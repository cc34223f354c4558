/*
 * Sorts requests by method and path in two independent ways: whether one needs no token, and which
 * scope a system-client token must hold to make a call. The first is a chain of narrow rules, and
 * a request that matches none of them needs a token. The second is an ordered table in which
 * special paths are settled before the general read and write rules, and what falls through is
 * refused. Nothing is kept between calls.
 */
#include "middleware/public_paths.hpp"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>
#include <vector>

#include "core/uuid.hpp"
#include "logic/access/path_classification.hpp"

namespace quorvel::middleware {
namespace {

using Segments = std::vector<std::string_view>;

// `text` split at every "/"; empty pieces count, nothing is trimmed.
Segments split(std::string_view text) {
  // The piece is pushed before the end is tested, so the result is never empty, even for empty
  // text; is_scim_path reads its first piece on the strength of that. "providers/" gives two
  // pieces, "providers" and "".
  Segments segments;
  while (true) {
    const auto slash = text.find('/');
    segments.push_back(text.substr(0, slash));
    if (slash == std::string_view::npos) break;
    text.remove_prefix(slash + 1);
  }
  return segments;
}

// The pieces behind `prefix`, or nothing when the path does not start with it.
std::optional<Segments> segments_after(std::string_view path, std::string_view prefix) {
  if (!path.starts_with(prefix)) return std::nullopt;
  return split(path.substr(prefix.size()));
}

bool one_of(std::string_view value, std::initializer_list<std::string_view> options) {
  return std::ranges::find(options, value) != options.end();
}

bool is_read(std::string_view method) { return method == "GET" || method == "HEAD"; }

bool is_write(std::string_view method) {
  return one_of(method, {"POST", "PUT", "PATCH", "DELETE"});
}

bool is_slug(std::string_view text) { return validate_sso_slug(text).has_value(); }

// /api/v1/teams/{x}/code-refs followed by anything (trimmed segments).
bool is_team_code_refs(const Segments& s) {
  return s.size() >= 5 && s[0] == "api" && s[1] == "v1" && s[2] == "teams" && s[4] == "code-refs";
}

bool is_feature_code_refs(const Segments& s) {
  return s.size() == 5 && s[0] == "api" && s[1] == "v1" && s[2] == "features" &&
         s[4] == "code-refs";
}

bool is_edge_snapshot(const Segments& s) {
  return s.size() == 5 && s[0] == "api" && s[1] == "v1" && s[2] == "teams" &&
         s[4] == "edge-snapshot";
}

bool has_segment(const Segments& s, std::initializer_list<std::string_view> names) {
  return std::ranges::any_of(s, [&](std::string_view segment) { return one_of(segment, names); });
}

using Need = ScopeNeed;

constexpr Need kRefused{.refused = true};
constexpr Need kNoScope{};
// A single scope goes into the first entry, which system_client_scope_met tests to tell whether
// any scope is asked for at all.
constexpr Need needs(std::string_view a, std::string_view b = {}) { return Need{.any_of = {a, b}}; }

Need scope_need(std::string_view method, std::string_view path) {
  if (path == "/api/v1/auth/logout") return kNoScope;

  const Segments s = logic::path_segments(path);
  const bool read = is_read(method);

  // The special paths come before the general rules: further down, a read here would no longer
  // accept kScopeCodeRefsWrite.
  if (is_flag_cleanup_path(path))
    return read ? needs(logic::kScopeAdminRead, logic::kScopeCodeRefsWrite) : kRefused;

  if (is_team_code_refs(s)) {
    if (read) return needs(logic::kScopeAdminRead, logic::kScopeCodeRefsWrite);
    if (method == "POST" && s.size() == 6 && s[5] == "uploads")
      return needs(logic::kScopeCodeRefsWrite);
    // Nine segments name one branch: /api/v1/teams/7/code-refs/repositories/r1/branches/main has
    // "repositories" at index 5 and "branches" at 7. A "/" in the branch name must arrive as
    // "%2F", or the count is off and the call is refused.
    if (method == "DELETE" && s.size() == 9 && s[5] == "repositories" && s[7] == "branches") {
      return needs(logic::kScopeCodeRefsWrite);
    }
    // Ending here keeps other writes from the segment search below, where PUT
    // /api/v1/teams/7/code-refs/features would pass with kScopeFlagWrite.
    return kRefused;
  }

  if (is_feature_code_refs(s))
    return read ? needs(logic::kScopeAdminRead, logic::kScopeCodeRefsWrite) : kRefused;

  // GET only: a HEAD of the snapshot is an ordinary read.
  if (method == "GET" && is_edge_snapshot(s))
    return needs(logic::kScopeEdgeSnapshot, logic::kScopeAdminRead);

  // Settled here for every method, because the read rule below would let HEAD through with
  // kScopeAdminRead.
  if (path == "/api/v1/developer/ofrep-status") {
    return method == "GET" ? needs(logic::kScopeAdminRead, logic::kScopeEvaluate) : kRefused;
  }
  if (method == "POST" && path == "/api/v1/evaluate") return needs(logic::kScopeEvaluate);
  if (method == "POST" && path == "/api/v1/metrics/track/system")
    return needs(logic::kScopeMetricsWrite);

  if (read) {
    // A whole segment at any position counts: /api/v1/teams/7/features opens to kScopeEvaluate,
    // /api/v1/features-old does not.
    if (has_segment(s, {"features", "environments"}))
      return needs(logic::kScopeAdminRead, logic::kScopeEvaluate);
    return needs(logic::kScopeAdminRead);
  }
  // is_write keeps a method such as OPTIONS from being granted by its path alone; it drops to the
  // refusal at the end.
  if (is_write(method) && has_segment(s, {"features", "stages", "approval-requests", "criteria",
                                          "scheduled-changes"})) {
    return needs(logic::kScopeFlagWrite);
  }
  return kRefused;
}

}  // namespace

std::string_view request_path(const http::Request& request) {
  if (request.path.empty()) return "/";
  return request.path;
}

// Each rule can only grant, so their order does not affect the answer. The exact paths allow no
// trailing "/": /api/v1/health/ needs a token.
bool is_public_request(std::string_view method, std::string_view path, bool ui_served) {
  if (path == "/api/v1/health") return true;
  if (path.starts_with("/docs")) return true;
  if (method == "POST" && path == "/metrics/track") return true;
  if (path == "/api/v1/openapi.json") return true;
  if (method == "POST" && path == "/api/v1/auth/login") return true;
  if (method == "POST" && path == "/api/v1/metrics/track") return true;
  if (method == "POST" && path == "/api/v1/auth/refresh") return true;
  if (method == "GET" && path == "/api/v1/auth/status") return true;
  if (is_sso_public_path(path, method)) return true;
  if (is_device_login_path(path, method)) return true;
  if (is_jira_inbound_path(path, method)) return true;
  if (is_scim_path(path, method)) return true;
  return is_ui_request(ui_served, path, method);
}

bool is_sso_public_path(std::string_view path, std::string_view method) {
  const auto s = segments_after(path, "/api/v1/auth/sso/");
  if (!s) return false;
  // Pieces are counted untrimmed, so "providers/" has two and lands in the second case, where its
  // empty last piece matches nothing.
  switch (s->size()) {
    case 1:
      return (method == "GET" && (*s)[0] == "providers") ||
             (method == "POST" && (*s)[0] == "exchange");
    case 2:
      return method == "GET" && one_of((*s)[1], {"authorize", "callback"}) && is_slug((*s)[0]);
    case 3:
      if ((*s)[1] != "saml") return false;
      if ((*s)[2] == "acs") return method == "POST" && is_slug((*s)[0]);
      return method == "GET" && one_of((*s)[2], {"metadata", "continue"}) && is_slug((*s)[0]);
    default:
      return false;
  }
}

bool is_device_login_path(std::string_view path, std::string_view method) {
  return method == "POST" &&
         (path == "/api/v1/auth/device/authorize" || path == "/api/v1/auth/device/token");
}

bool is_jira_inbound_path(std::string_view path, std::string_view method) {
  if (method != "POST") return false;
  const auto s = segments_after(path, "/api/v1/integrations/jira/");
  return s && s->size() == 2 && (*s)[1] == "events" && Uuid::parse((*s)[0]).has_value();
}

bool is_scim_path(std::string_view path, std::string_view method) {
  const auto s = segments_after(path, "/api/v1/scim/v2/");
  if (!s) return false;
  const std::string_view resource = (*s)[0];
  const bool collection = one_of(resource, {"Users", "Groups"});
  if (s->size() == 1) {
    if (collection) return one_of(method, {"GET", "POST"});
    return method == "GET" &&
           one_of(resource, {"Schemas", "ResourceTypes", "ServiceProviderConfig"});
  }
  if (s->size() == 2) {
    // A trailing slash yields an empty second piece, so /api/v1/scim/v2/Users/ is neither the
    // collection nor a member and needs a token.
    return collection && !(*s)[1].empty() && one_of(method, {"GET", "PUT", "PATCH", "DELETE"});
  }
  return false;
}

bool is_ui_request(bool ui_served, std::string_view path, std::string_view method) {
  // Testing "/api" and "/api/" separately leaves a path such as /apiary to the UI.
  return ui_served && is_read(method) && path != "/api" && !path.starts_with("/api/");
}

bool system_client_vote_path(std::string_view method, std::string_view path) {
  if (method != "POST") return false;
  const Segments s = logic::path_segments(path);
  return s.size() == 5 && s[0] == "api" && s[1] == "v1" && s[2] == "approval-requests" &&
         one_of(s[4], {"approve", "reject"});
}

bool is_flag_cleanup_path(std::string_view path) {
  const Segments s = logic::path_segments(path);
  return s.size() == 5 && s[0] == "api" && s[1] == "v1" && s[2] == "teams" &&
         s[4] == "flag-cleanup";
}

bool matches_resource_path(std::string_view path) {
  // GET is passed whatever the request's method is, so the answer depends on the path alone.
  const auto classification = logic::classify_api_path("GET", path);
  return classification && (classification->action == logic::PolicyAction::ManageSystemClients ||
                            classification->action == logic::PolicyAction::ManageJiraIntegrations);
}

bool system_client_scope_allows(std::span<const std::string> scopes, std::string_view method,
                                std::string_view path) {
  return system_client_scope_met(scope_need(method, path), scopes);
}

ScopeNeed system_client_scope_need(std::string_view method, std::string_view path) {
  return scope_need(method, path);
}

bool system_client_scope_met(const ScopeNeed& need, std::span<const std::string> scopes) {
  // Tested first, since a refused need also has an empty first entry and would otherwise be taken
  // for one that asks no scope.
  if (need.refused) return false;
  if (need.any_of[0].empty()) return true;
  return std::ranges::any_of(scopes, [&](const std::string& scope) {
    // Unused entries are skipped because an empty string among the token's scopes would otherwise
    // equal the blank second entry of a one-scope need.
    return std::ranges::any_of(need.any_of,
                               [&](std::string_view w) { return !w.empty() && scope == w; });
  });
}

}  // namespace quorvel::middleware
