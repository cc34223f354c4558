/*
 * Resolves a textual environment id to a stored record and reshapes it into the response type. A
 * request passes through the UUID parser, then the repository, then the row conversion, and a
 * failure at either of the first two steps ends it as an error result.
 */
#include "logic/environment.hpp"

#include <utility>

namespace quorvel::logic {
namespace {

// The parser's own sentence tells the caller what is wrong with the text.
Result<Uuid> parse_environment_service_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(std::move(id).error()));
  // Dereferencing is valid only here, after the error branch has returned.
  return *id;
}

}  // namespace

EnvironmentResponse environment_row_to_response(const db::EnvironmentRow& row) {
  return EnvironmentResponse{
      .id = row.id.to_string(),
      .name = row.name,
      .team_id = row.team_id.to_string(),
      .active = row.active,
      .environment_type = row.environment_type,
  };
}

EnvironmentLogic::EnvironmentLogic(std::unique_ptr<db::EnvironmentRepository> environments,
                                   db::ActivityLogRepository activities)
    : environments_(std::move(environments)), activities_(std::move(activities)) {}

Result<EnvironmentResponse> EnvironmentLogic::get_environment(std::string_view id) const {
  auto environment_id = parse_environment_service_id(id);
  if (!environment_id) return fail(std::move(environment_id).error());
  auto environment = environments_->get_environment(*environment_id);
  if (!environment) return fail(std::move(environment).error());
  return environment_row_to_response(*environment);
}

// The environment repository is held by unique_ptr and cannot be copied, so it supplies its own
// counterpart, while the activity repository is copied by value.
std::unique_ptr<EnvironmentLogic> EnvironmentLogic::rebind() const {
  return std::make_unique<EnvironmentLogic>(environments_->rebind(), activities_);
}

}  // namespace quorvel::logic
