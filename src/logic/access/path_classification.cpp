/*
 * Turns a request's method and path into the policy action, resource kind and ids that an access
 * decision needs. classify_request_policy is the outer step: it asks classify_api_path first, then
 * leaves unclassified reads and listed writes to their handlers, and marks the rest as unlisted.
 * classify_api_path tries the areas that ignore the method, then the main rule table, then the
 * fallback table, and the first match wins. The tables are constants and the functions keep no
 * state, so the order of these steps is what decides between overlapping rules.
 */
#include "logic/access/path_classification.hpp"

#include <array>
#include <cstddef>
#include <span>
#include <vector>

namespace quorvel::logic {
namespace {

using Segments = std::vector<std::string_view>;

// Drops the parser's message on purpose: a malformed id leaves the field empty but does not undo
// the classification, so the request still gets its action and kind.
std::optional<Uuid> id_in(std::string_view segment) {
  auto id = Uuid::parse(segment);
  if (!id) return std::nullopt;
  return *id;
}

// Treats a missing segment like a malformed one, so callers can ask for an id on a collection path
// without checking the length.
std::optional<Uuid> id_at(const Segments& segments, std::size_t index) {
  if (index >= segments.size()) return std::nullopt;
  return id_in(segments[index]);
}

// Which ids the first placeholder of a pattern carries.
enum class Ids { None, Resource, Team, ResourceAndTeam };

// One rule: its methods, its path below /api/v1 ("{...}" matches any one segment), and what it
// classifies as. Paths match whole, segment count included.
struct Rule {
  // A rule with one method leaves the second element as an empty view, which has_method skips. A
  // third method needs a larger array here and in has_method.
  std::array<std::string_view, 2> methods;
  // Written without a leading slash and without "api/v1", because it is compared with the segments
  // after those two.
  std::string_view pattern;
  PolicyAction action;
  ResourceKind kind;
  // Says where the id from the first placeholder goes. Later placeholders only have to be present:
  // for "features/{id}/versions/{version}/rollback" the version is matched but not kept.
  Ids ids;
};

using A = PolicyAction;
using K = ResourceKind;

// clang-format off
constexpr std::array kMethodRules = {
    Rule{{"POST"}, "teams", A::CreateTeam, K::Team, Ids::None},
    Rule{{"POST"}, "canary-gates/{id}/analyze", A::WriteTeamResource, K::CanaryGate, Ids::Resource},
    Rule{{"POST"}, "stages/{id}/request-change", A::ActInTeam, K::Stage, Ids::Resource},
    Rule{{"POST"}, "teams/{team}/clients", A::WriteTeamResource, K::Client, Ids::Team},
    Rule{{"POST"}, "teams/{team}/metrics", A::WriteTeamResource, K::Metric, Ids::Team},
    Rule{{"POST"}, "teams/{team}/features", A::WriteTeamResource, K::Feature, Ids::Team},
    Rule{{"POST"}, "teams/{team}/contexts", A::WriteTeamResource, K::Context, Ids::Team},
    Rule{{"POST"}, "teams/{team}/pipelines", A::WriteTeamResource, K::Pipeline, Ids::Team},
    Rule{{"POST"}, "teams/{team}/environments", A::WriteTeamResource, K::Environment, Ids::Team},
    Rule{{"POST"}, "teams/{team}/freeze-windows", A::WriteTeamResource, K::FreezeWindow, Ids::Team},
    Rule{{"POST"}, "teams/{team}/approval-policies", A::WriteTeamResource, K::ApprovalPolicy, Ids::Team},
    Rule{{"POST"}, "teams/{team}/rollout-templates", A::WriteTeamResource, K::RolloutTemplate, Ids::Team},
    Rule{{"POST"}, "teams/{team}/features/bulk-actions", A::WriteTeamResource, K::Feature, Ids::Team},
    Rule{{"POST"}, "teams/{team}/code-refs/uploads", A::WriteTeamResource, K::CodeReference, Ids::Team},
    Rule{{"POST"}, "features/{id}/versions/{version}/rollback", A::WriteTeamResource, K::Feature, Ids::Resource},
    Rule{{"POST"}, "teams/{team}/features/by-key/{key}/environments/{environment}/request-change", A::ActInTeam, K::Feature, Ids::Team},
    Rule{{"PUT"}, "criteria/{id}/variant-allocations", A::WriteTeamResource, K::Criteria, Ids::Resource},
    Rule{{"PUT"}, "stages/{id}/criteria", A::WriteTeamResource, K::Stage, Ids::Resource},
    Rule{{"PUT"}, "stages/{id}/canary-gates", A::WriteTeamResource, K::Stage, Ids::Resource},
    Rule{{"DELETE"}, "teams/{id}", A::DeleteTeam, K::Team, Ids::Resource},
    Rule{{"DELETE"}, "clients/{id}", A::WriteTeamResource, K::Client, Ids::Resource},
    Rule{{"DELETE"}, "features/{id}", A::DeleteFeature, K::Feature, Ids::Resource},
    Rule{{"DELETE"}, "contexts/{id}", A::WriteTeamResource, K::Context, Ids::Resource},
    Rule{{"DELETE"}, "pipelines/{id}", A::WriteTeamResource, K::Pipeline, Ids::Resource},
    Rule{{"DELETE"}, "environments/{id}", A::WriteTeamResource, K::Environment, Ids::Resource},
    Rule{{"DELETE", "PATCH"}, "rule-groups/{id}", A::WriteTeamResource, K::RuleGroup, Ids::Resource},
    Rule{{"DELETE", "PATCH"}, "freeze-windows/{id}", A::WriteTeamResource, K::FreezeWindow, Ids::Resource},
    Rule{{"DELETE", "PATCH"}, "approval-policies/{id}", A::WriteTeamResource, K::ApprovalPolicy, Ids::Resource},
    Rule{{"DELETE", "PATCH"}, "teams/{team}/code-refs/repositories/{repository}", A::ManageCodeReferences, K::CodeReference, Ids::Team},
    Rule{{"DELETE"}, "teams/{team}/code-refs/repositories/{repository}/branches/{branch}", A::WriteTeamResource, K::CodeReference, Ids::Team},
    Rule{{"PATCH"}, "teams/{id}", A::WriteTeamResource, K::Team, Ids::ResourceAndTeam},
    Rule{{"PATCH"}, "scheduled-changes/{id}/reschedule", A::ActInTeam, K::ScheduledChange, Ids::Resource},
    Rule{{"PATCH"}, "scheduled-changes/{id}/cancel", A::ActInTeam, K::ScheduledChange, Ids::Resource},
};

// Tried only when no rule above matched.
constexpr std::array kFallbackRules = {
    Rule{{"PATCH"}, "users/{id}", A::ManageUsers, K::User, Ids::Resource},
    Rule{{"PATCH"}, "clients/{id}", A::UpdateTeamResource, K::Client, Ids::Resource},
    Rule{{"PATCH"}, "contexts/{id}", A::UpdateTeamResource, K::Context, Ids::Resource},
    Rule{{"PATCH"}, "features/{id}", A::UpdateTeamResource, K::Feature, Ids::Resource},
    Rule{{"PATCH"}, "pipelines/{id}", A::UpdateTeamResource, K::Pipeline, Ids::Resource},
    Rule{{"PATCH"}, "environments/{id}", A::UpdateTeamResource, K::Environment, Ids::Resource},
    Rule{{"DELETE"}, "roles/{id}", A::ManageRoles, K::Role, Ids::Resource},
    Rule{{"POST"}, "users", A::ManageUsers, K::User, Ids::None},
    Rule{{"POST"}, "roles", A::ManageRoles, K::Role, Ids::None},
    Rule{{"POST"}, "admins", A::CreateAdmin, K::Admin, Ids::None},
    Rule{{"POST"}, "users/{id}/teams", A::ManageUsers, K::User, Ids::Resource},
    Rule{{"POST"}, "users/{id}/roles", A::AssignRoles, K::User, Ids::Resource},
    Rule{{"POST"}, "clients/{id}/rotate-key", A::UpdateTeamResource, K::Client, Ids::Resource},
    Rule{{"POST"}, "features/{id}/emergency-enable", A::UpdateTeamResource, K::Feature, Ids::Resource},
    Rule{{"POST"}, "features/{id}/emergency-disable", A::UpdateTeamResource, K::Feature, Ids::Resource},
    Rule{{"POST"}, "auth/users/{id}/temporary-password", A::ManageUsers, K::User, Ids::Resource},
};

// Writes that no rule classifies but whose handlers take their own access decision (or act
// only on the caller's own session, password or device login). Keep this list short and
// exact: a write that is missing here is open to administrators only, which is the safe error.
struct HandlerDecidedWrite {
  // Same form as in Rule, so has_method and pattern_matches serve both tables.
  std::array<std::string_view, 2> methods;
  std::string_view pattern;
};
// Consulted only after classification has failed, so an entry here has no effect on a path that a
// rule or a method-independent area already covers.
constexpr std::array kHandlerDecidedWrites = {
    // Scoped system-client and SDK calls that work on the caller's own team.
    HandlerDecidedWrite{{"POST"}, "evaluate"},
    HandlerDecidedWrite{{"POST"}, "metrics/track/system"},
    // The caller's own session, password and device login.
    HandlerDecidedWrite{{"POST"}, "auth/logout"},
    HandlerDecidedWrite{{"POST"}, "auth/reset-password"},
    HandlerDecidedWrite{{"POST"}, "auth/device/approve"},
    // Signing-secret administration checks the admin flag and audits refusals itself.
    HandlerDecidedWrite{{"POST"}, "auth/jwt-secrets"},
    HandlerDecidedWrite{{"POST"}, "auth/jwt-secrets/deactivate-all"},
    // So do the notification settings (a broken body is answered before that check).
    HandlerDecidedWrite{{"PUT"}, "notifications/channels/{channel}"},
    HandlerDecidedWrite{{"PUT"}, "notifications/preferences/{notification_type}"},
    // Handlers that authorise against the feature or resource they change.
    HandlerDecidedWrite{{"POST"}, "features/{id}/external-links"},
    HandlerDecidedWrite{{"DELETE"}, "features/{id}/external-links/{link_id}"},
    HandlerDecidedWrite{{"POST"}, "features/{id}/scheduled-changes"},
    HandlerDecidedWrite{{"POST"}, "rule-groups"},
    // The approval engine decides and audits votes itself.
    HandlerDecidedWrite{{"POST"}, "approval-requests/{id}/approve"},
    HandlerDecidedWrite{{"POST"}, "approval-requests/{id}/reject"},
    HandlerDecidedWrite{{"POST"}, "approval-requests/{id}/cancel"},
    // Previews change nothing and are checked like the reads of their team.
    HandlerDecidedWrite{{"POST"}, "teams/{team_id}/rollout-templates/preview"},
    HandlerDecidedWrite{{"POST"}, "teams/{team_id}/approval-policy-preview"},
    HandlerDecidedWrite{{"POST"}, "features/{id}/impact-preview"},
    // The AI settings check the admin flag and audit refusals themselves; the AI questions
    // store nothing and check the team like its reads (a broken body is answered first).
    HandlerDecidedWrite{{"PUT"}, "teams/{team_id}/ai-settings"},
    HandlerDecidedWrite{{"POST"}, "teams/{team_id}/ai/flag-kind/backfill"},
    HandlerDecidedWrite{{"POST"}, "teams/{team_id}/ai/feature-suggestions"},
    HandlerDecidedWrite{{"POST"}, "teams/{team_id}/ai/justification-check"},
    HandlerDecidedWrite{{"POST"}, "teams/{team_id}/features/nl-search"},
};
// clang-format on

bool has_method(const std::array<std::string_view, 2>& methods, std::string_view method) {
  for (const auto candidate : methods) {
    // The empty check keeps the unused second slot from matching a request whose method is empty.
    // The comparison respects case, so "post" does not match "POST".
    if (!candidate.empty() && candidate == method) return true;
  }
  return false;
}

// The size test also protects front() and back(), which must not be called on an empty view. The
// name between the braces is never read, so {id} and {team} match alike.
bool is_placeholder(std::string_view segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether `rest` (the segments after "api", "v1") has exactly the pattern's shape. Returns the
// index in `rest` of the pattern's first placeholder through `first_placeholder`.
bool pattern_matches(std::string_view pattern, std::span<const std::string_view> rest,
                     std::optional<std::size_t>* first_placeholder = nullptr) {
  // Counts the pattern pieces matched so far and is also the position in rest. For
  // "clients/{id}/rotate-key" it goes from 0 to 3, and the placeholder is noted at 1.
  std::size_t index = 0;
  while (true) {
    const auto slash = pattern.find('/');
    // On the last piece slash is npos, and substr then takes all that remains.
    const auto piece = pattern.substr(0, slash);
    // The path ran out before the pattern did, as when "clients" is held against "clients/{id}".
    // It also guards the access to rest[index] below.
    if (index >= rest.size()) return false;
    if (is_placeholder(piece)) {
      // Set only once, so later placeholders do not move it. It may be set even when the match
      // fails further on, so the value counts only if the function returns true.
      if (first_placeholder && !*first_placeholder) *first_placeholder = index;
    } else if (rest[index] != piece) {
      return false;
    }
    ++index;
    if (slash == std::string_view::npos) break;
    pattern.remove_prefix(slash + 1);
  }
  // Refuses a path with segments left over: "clients/{id}" ends at index 2, so a path of three
  // segments does not match and needs a rule of its own.
  return index == rest.size();
}

// Walks one table in order and builds the classification from the first rule whose method and
// whole path match. It is a template only because the two tables differ in length.
template <std::size_t Count>
std::optional<PathClassification> first_match(const std::array<Rule, Count>& rules,
                                              std::string_view method,
                                              std::span<const std::string_view> rest) {
  for (const auto& rule : rules) {
    if (!has_method(rule.methods, method)) continue;
    // Declared anew for each rule, because a failed match can leave an index behind and
    // pattern_matches does not overwrite one that is set.
    std::optional<std::size_t> placeholder;
    if (!pattern_matches(rule.pattern, rest, &placeholder)) continue;
    PathClassification result{.action = rule.action, .resource_kind = rule.kind};
    // Empty both for a pattern without a placeholder and for a segment that is not a UUID. The
    // rule applies in either case, so whoever reads the result must expect missing ids.
    const auto id = placeholder ? id_in(rest[*placeholder]) : std::nullopt;
    switch (rule.ids) {
      case Ids::None:
        break;
      case Ids::Resource:
        result.resource_id = id;
        break;
      case Ids::Team:
        result.team_id = id;
        break;
      // For a change to a team itself, the one id names both the resource and its team.
      case Ids::ResourceAndTeam:
        result.resource_id = id;
        result.team_id = id;
        break;
    }
    return result;
  }
  return std::nullopt;
}

// The rules that hold for every method, chosen by the segment after /api/v1.
std::optional<PathClassification> method_independent(const Segments& segments) {
  // The caller must have passed is_api_path, since segments[2] is read without a length check.
  const auto n = segments.size();
  const auto area = segments[2];
  if (area == "sso") {
    // The id sits one place deeper than in the other areas, at index 4, so /api/v1/sso/{word}/{id}
    // carries one while a path of four segments does not.
    return PathClassification{.resource_id = n >= 5 ? id_at(segments, 4) : std::nullopt,
                              .action = A::ManageSso,
                              .resource_kind = K::Sso};
  }
  if (area == "edge") return PathClassification{.action = A::ManageEdge, .resource_kind = K::Edge};
  // Five segments are needed before segments[4] can be read. Other team paths fall through to the
  // rule tables.
  if (area == "teams" && n >= 5) {
    // The team is resolved later from the whole path, so no id is taken here.
    if (segments[4] == "jira-integrations") {
      return PathClassification{.action = A::ManageJiraIntegrations,
                                .resource_kind = K::JiraIntegration};
    }
    if (segments[4] == "system-clients") {
      return PathClassification{.action = A::ManageSystemClients, .resource_kind = K::SystemClient};
    }
  }
  // Reads the id at index 3 and ignores what follows, so /api/v1/system-clients/{id}/tokens is
  // classified by its client. On the bare collection path the id stays empty.
  const auto by_id = [&](PolicyAction action, ResourceKind kind) {
    return PathClassification{
        .resource_id = id_at(segments, 3), .action = action, .resource_kind = kind};
  };
  if (area == "system-clients") return by_id(A::ManageSystemClients, K::SystemClient);
  if (area == "jira-integrations") return by_id(A::ManageJiraIntegrations, K::JiraIntegration);
  if (area == "system-client-tokens") return by_id(A::ManageSystemClients, K::SystemClientToken);
  // An area not named above is left to the tables, which depend on the method.
  return std::nullopt;
}

// Besides the prefix it guarantees a third segment, which method_independent and the slicing of
// the first two segments rely on. A bare /api/v1 is therefore not an API path.
bool is_api_path(const Segments& segments) {
  return segments.size() >= 3 && segments[0] == "api" && segments[1] == "v1";
}

}  // namespace

// The segments are views into the given path, so its text must outlive them. Slashes at both ends
// are dropped, but a doubled slash inside leaves an empty segment: "/api//v1/" gives "api", "" and
// "v1".
std::vector<std::string_view> path_segments(std::string_view path) {
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  std::vector<std::string_view> segments;
  // Without this return, the loop would push one empty segment for a path such as "/".
  if (path.empty()) return segments;
  while (true) {
    const auto slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

// Gives nothing for a path outside /api/v1 or one that no rule covers. The method-independent
// areas come first, so a GET under them is classified too, although the tables list only writes.
std::optional<PathClassification> classify_api_path(std::string_view method,
                                                    std::string_view path) {
  const auto segments = path_segments(path);
  if (!is_api_path(segments)) return std::nullopt;
  if (auto found = method_independent(segments)) return found;
  // Skips "api" and "v1", so index 0 of rest is the area. The span borrows from segments, which
  // must stay alive and unchanged while the tables are searched.
  const std::span<const std::string_view> rest(segments.begin() + 2, segments.end());
  if (auto found = first_match(kMethodRules, method, rest)) return found;
  // PATCH on clients/{id} arrives here, for instance: the main table has only DELETE for that
  // pattern, so the fallback rule classifies it as UpdateTeamResource.
  return first_match(kFallbackRules, method, rest);
}

// Sorts a request into one of three classes. The classification is filled in only for Classified;
// the other two carry the class alone.
RequestPolicy classify_request_policy(std::string_view method, std::string_view path) {
  if (auto classification = classify_api_path(method, path)) {
    return {.kind = RequestPolicyClass::Classified, .classification = std::move(classification)};
  }
  // Comes after classification, so a read in an area such as edge keeps its action. It applies to
  // any path, including those outside the API.
  if (method == "GET" || method == "HEAD") return {.kind = RequestPolicyClass::LeftToHandler};
  const auto segments = path_segments(path);
  if (is_api_path(segments)) {
    const std::span<const std::string_view> rest(segments.begin() + 2, segments.end());
    for (const auto& write : kHandlerDecidedWrites) {
      // No placeholder index is requested, because a listed write passes no id on; its handler
      // works from the request itself.
      if (has_method(write.methods, method) && pattern_matches(write.pattern, rest)) {
        return {.kind = RequestPolicyClass::LeftToHandler};
      }
    }
  }
  // What remains is a method other than GET or HEAD that neither the rules nor the list cover, for
  // example a POST outside /api/v1.
  return {.kind = RequestPolicyClass::Unlisted};
}

}  // namespace quorvel::logic
