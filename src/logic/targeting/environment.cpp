#include "logic/targeting/environment.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <utility>

#include "core/log.hpp"
#include "logic/audit/activity_logger.hpp"
#include "logic/targeting/environment_tx.hpp"

namespace quorvel::logic {
namespace {

// The parser's own sentence tells the caller what is wrong with the text.
Result<Uuid> parse_environment_service_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(std::move(id).error()));
  return *id;
}

std::vector<EnvironmentResponse> environment_responses(
    const std::vector<db::EnvironmentRow>& rows) {
  std::vector<EnvironmentResponse> responses;
  responses.reserve(rows.size());
  for (const auto& row : rows) responses.push_back(environment_row_to_response(row));
  return responses;
}

Result<EnvironmentResponsePage> environment_response_page(Result<db::EnvironmentPage> page) {
  if (!page) return fail(std::move(page).error());
  return EnvironmentResponsePage{.items = environment_responses(page->environments),
                                 .total = page->total};
}

constexpr std::array<std::string_view, 7> kWritebackActivityTypes = {
    "stage_approved",        "stage_rejected",          "stage_deployed",
    "stage_rollbacked",      "kill_switch_activated",   "kill_switch_deactivated",
    "approval_request_cancelled",
};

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

bool is_writeback_activity_type(std::string_view activity_type) {
  return std::ranges::find(kWritebackActivityTypes, activity_type) !=
         kWritebackActivityTypes.end();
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

Result<std::vector<EnvironmentResponse>> EnvironmentLogic::list_team_environments(
    std::string_view team_id, const db::EnvironmentFilter& filter) const {
  auto team = parse_environment_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  auto rows = environments_->list_team_environments(*team, filter);
  if (!rows) return fail(std::move(rows).error());
  return environment_responses(*rows);
}

Result<std::vector<EnvironmentResponse>> EnvironmentLogic::find_active_by_name(
    std::string_view team_id, std::string_view name) const {
  auto team = parse_environment_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  auto rows = environments_->find_active_by_name(*team, name);
  if (!rows) return fail(std::move(rows).error());
  return environment_responses(*rows);
}

Result<EnvironmentResponsePage> EnvironmentLogic::list_team_environments_paginated(
    std::string_view team_id, const db::EnvironmentFilter& filter, std::int32_t page,
    std::int32_t page_size) const {
  auto team = parse_environment_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  return environment_response_page(
      environments_->list_team_environments_by_page(*team, filter, page, page_size));
}

Result<EnvironmentResponsePage> EnvironmentLogic::list_team_environments_page(
    std::string_view team_id, const db::EnvironmentFilter& filter, std::int64_t offset,
    std::int64_t limit) const {
  auto team = parse_environment_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  return environment_response_page(
      environments_->list_team_environments_page(*team, filter, offset, limit));
}

Result<EnvironmentResponse> EnvironmentLogic::create_environment(
    std::string_view team_id, const db::CreateEnvironmentRequest& request,
    const std::optional<ActingUser>& actor) const {
  if (auto valid = check_environment_creation(request); !valid) return fail(valid.error());
  auto team = parse_environment_service_id(team_id);
  if (!team) return fail(std::move(team).error());
  auto created = environments_->create_environment(*team, request);
  if (!created) return fail(std::move(created).error());
  record_activity("environment_created", *created,
                  fmt::format("Created environment '{}'", created->name),
                  {{"environment_id", created->id.to_string()},
                   {"environment_name", created->name},
                   {"team_id", created->team_id.to_string()},
                   {"active", created->active}},
                  actor);
  return environment_row_to_response(*created);
}

Result<EnvironmentResponse> EnvironmentLogic::update_environment(
    std::string_view id, const db::UpdateEnvironmentRequest& change,
    const std::optional<ActingUser>& actor) const {
  auto environment_id = parse_environment_service_id(id);
  if (!environment_id) return fail(std::move(environment_id).error());
  if (auto valid = check_environment_change(change); !valid) return fail(valid.error());
  auto updated = environments_->update_environment(*environment_id, change);
  if (!updated) return fail(std::move(updated).error());
  record_activity("environment_updated", *updated,
                  fmt::format("Updated environment '{}'", updated->name),
                  {{"environment_id", updated->id.to_string()},
                   {"environment_name", updated->name},
                   {"active", updated->active}},
                  actor);
  return environment_row_to_response(*updated);
}

Result<void> EnvironmentLogic::delete_environment(std::string_view id,
                                                  const std::optional<ActingUser>& actor) const {
  auto environment_id = parse_environment_service_id(id);
  if (!environment_id) return fail(std::move(environment_id).error());
  auto environment = environments_->get_environment(*environment_id);
  if (!environment) return fail(std::move(environment).error());
  if (auto deleted = environments_->delete_environment(*environment_id); !deleted) {
    return deleted;
  }
  record_activity("environment_deleted", *environment,
                  fmt::format("Deleted environment '{}'", environment->name),
                  {{"environment_id", environment->id.to_string()},
                   {"environment_name", environment->name},
                   {"team_id", environment->team_id.to_string()}},
                  actor);
  return {};
}

std::unique_ptr<EnvironmentLogic> EnvironmentLogic::rebind() const {
  return std::make_unique<EnvironmentLogic>(environments_->rebind(), activities_);
}

void EnvironmentLogic::record_activity(std::string_view activity_type,
                                       const db::EnvironmentRow& environment,
                                       std::string description, nlohmann::json metadata,
                                       const std::optional<ActingUser>& actor) const {
  const std::string entity_id = environment.id.to_string();
  auto written =
      log_environment_activity(activities_, activity_type, entity_id, acting_user_id(actor),
                               acting_username(actor), std::move(description), std::move(metadata));
  if (!written) {
    log::get(kEnvironmentLogTarget)
        ->error("Failed to record {} activity for environment {}: {}", activity_type, entity_id,
                written.error().message());
  }
}

}  // namespace quorvel::logic
