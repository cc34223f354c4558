// Which team owns the resource a request touches. Team-scoped access decisions need that team;
// both ways of finding it run at most one query, never check that the team itself exists, and
// answer "no team" when the resource row is missing.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "logic/access/policy_vocabulary.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

// The team of a resource of the given kind, read on `executor` (the pool, a connection or the
// caller's transaction). Kinds that no team owns through a row of their own (`Team` among
// them: a team's id is taken from the path by the callers) run no query and give no team.
// A failed query is a DatabaseError.
Result<std::optional<Uuid>> fetch_team_id(db::Executor& executor, ResourceKind kind,
                                          const Uuid& resource_id);

// The kinds of resource that an API path names by its third segment (after "api" and "v1").
enum class PathKind {
  Teams,
  Features,
  Stages,
  ApprovalRequests,
  Pipelines,
  Environments,
  Contexts,
  Clients,
  SystemClients,
  SystemClientTokens,
  JiraIntegrations,
};

// What a path says about its owner before anything is read: the kind and the id of its fourth
// segment. Only that segment counts, so /api/v1/teams/{team}/system-clients is about the team
// and /api/v1/system-clients/{id}/tokens about the system client.
struct PathResource {
  PathKind kind = PathKind::Teams;
  Uuid id;

  bool operator==(const PathResource&) const = default;
};

// Nothing when the path names no resource of a known kind (not under /api/v1, a collection
// path, an unknown kind, or one of the fixed feature sub-collections). An id segment that is
// not a UUID is InvalidInput.
Result<std::optional<PathResource>> path_resource(std::string_view path);

// Resolves the owning team of a whole REST request path. One instance over the pool serves
// every worker; it keeps nothing but the pool handle, so any number of requests may use it at
// once. It borrows one pooled connection for its one query, so a caller must not hold a
// connection of its own while calling it.
class ResourceTeamResolver {
 public:
  explicit ResourceTeamResolver(std::shared_ptr<db::Pool> pool);

  // The team of the path's resource: a teams path gives its own id without a query; the other
  // kinds read the owning row. No team when the path names no resource or the row is missing;
  // InvalidInput when the id segment is not a UUID; DatabaseError when the query fails.
  Result<std::optional<Uuid>> resolve_resource_team(std::string_view path) const;

 private:
  std::shared_ptr<db::Pool> pool_;
};

}  // namespace quorvel::logic
