// The environment service: the logic-layer interface through which the rest of the server reads
// the environments of a team. It takes identifiers as text, turns them into UUIDs and answers
// environment records whose identifiers are text again.
//
// One instance is built at start-up; services that need their own hold copies made with
// rebind(). An instance keeps no state besides its stores, so one serves every thread at once.
#pragma once

#include <memory>
#include <string_view>

#include "core/error.hpp"
#include "database/activity_log.hpp"
#include "database/environment.hpp"
#include "logic/feature_response.hpp"  // EnvironmentResponse

namespace quorvel::logic {

// The stored environment as the service answers it: ids as hyphenated lower-case text.
EnvironmentResponse environment_row_to_response(const db::EnvironmentRow& row);

class EnvironmentLogic {
 public:
  // The activity store records the changes that the service makes.
  EnvironmentLogic(std::unique_ptr<db::EnvironmentRepository> environments,
                   db::ActivityLogRepository activities);

  // The id in any form the UUID parser accepts; text that is not a UUID is InvalidInput with
  // the parser's sentence and nothing is read. NotFound carrying the id when no environment
  // has it.
  Result<EnvironmentResponse> get_environment(std::string_view id) const;

  // A copy over copies of both stores, sharing the pool.
  std::unique_ptr<EnvironmentLogic> rebind() const;

 private:
  std::unique_ptr<db::EnvironmentRepository> environments_;
  db::ActivityLogRepository activities_;
};

}  // namespace quorvel::logic
