// What the dependency-impact view of a flag reads: the flag itself (to learn its team), and
// every flag of that team with the columns the view shows. The edges come from
// load_team_dependency_edges. Each read is one statement on whatever executor it is given.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

struct DependencyImpactSubject {
  Uuid id;
  std::string key;
  Uuid team_id;
};

struct DependencyImpactFlag {
  Uuid id;
  std::string key;
  std::string lifecycle_stage;  // as stored
  bool active = false;
  bool operator==(const DependencyImpactFlag&) const = default;
};

// None when no flag has the id.
Result<std::optional<DependencyImpactSubject>> load_dependency_impact_subject(Executor& executor,
                                                                              const Uuid& id);

// Every flag of the team, archived ones included, in no particular order.
Result<std::vector<DependencyImpactFlag>> load_dependency_impact_flags(Executor& executor,
                                                                       const Uuid& team_id);

}  // namespace quorvel::db
