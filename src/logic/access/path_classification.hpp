// What a REST request is about, read from its method and path alone: the policy action, the
// kind of resource, and the resource and team ids its path names.
//
// Give these functions the canonical request path (`http::Request::path`): the router matches
// that same text segment by segment, so a path is classified by exactly the segments that pick
// its handler. An encoded "/" stays inside its segment as "%2F" and never moves a later segment
// into another position; an id segment holding one does not parse and leaves the id absent.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"
#include "logic/access/policy_vocabulary.hpp"

namespace quorvel::logic {

// The system-client scope words.
inline constexpr std::string_view kScopeEvaluate = "evaluate";
inline constexpr std::string_view kScopeMetricsWrite = "metrics:write";
inline constexpr std::string_view kScopeCodeRefsWrite = "code_refs:write";
inline constexpr std::string_view kScopeEdgeSnapshot = "edge:snapshot";
inline constexpr std::string_view kScopeFlagWrite = "flag:write";
inline constexpr std::string_view kScopeAdminRead = "admin:read";

struct PathClassification {
  std::optional<Uuid> resource_id;
  std::optional<Uuid> team_id;
  PolicyAction action = PolicyAction::ActInTeam;
  ResourceKind resource_kind = ResourceKind::Team;

  bool operator==(const PathClassification&) const = default;
};

// The classification of an API request, or nothing when no rule covers the method and path.
// The rules cover the SSO, edge, system-client and Jira-integration paths for every method, and
// the administrative and team-scoped writes; other reads are left to their handlers. An id
// segment that does not parse as a UUID leaves that id absent but the rule still applies.
std::optional<PathClassification> classify_api_path(std::string_view method, std::string_view path);

// How the authentication guard has to treat a request after the policy step.
//
// `classify_api_path` leaves many requests unclassified, and the policy step lets those pass
// untouched. That is right for reads, whose handlers decide for themselves, and for the writes
// whose handlers are known to take their own decision; it must not be right for a write nobody
// has vouched for, or a new write route would reach its handler unchecked. So every request
// falls into exactly one class:
enum class RequestPolicyClass {
  // Classified: the policy step decides it.
  Classified,
  // A read (GET, HEAD), or a write whose handler takes its own access decision.
  LeftToHandler,
  // Any other request: a write no rule covers and no handler vouches for. The guard lets only
  // an administrator through.
  Unlisted,
};

struct RequestPolicy {
  RequestPolicyClass kind = RequestPolicyClass::Unlisted;
  std::optional<PathClassification> classification;  // set exactly for Classified

  bool operator==(const RequestPolicy&) const = default;
};

RequestPolicy classify_request_policy(std::string_view method, std::string_view path);

// The canonical path without its leading and trailing "/", split at every "/" (an empty piece
// between two slashes is a segment of its own). The classification, the team resolution and
// the public-path test all read segments this way, as the router does.
std::vector<std::string_view> path_segments(std::string_view path);

}  // namespace quorvel::logic
