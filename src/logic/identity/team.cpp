#include "logic/identity/team.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/text.hpp"
#include "logic/audit/activity_logger.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kTeamEntity = "team";

std::optional<Uuid> actor_id(const std::optional<ActingUser>& actor) {
  if (!actor) return std::nullopt;
  return actor->id;
}

std::optional<std::string> actor_name(const std::optional<ActingUser>& actor) {
  if (!actor) return std::nullopt;
  return actor->username;
}

nlohmann::json team_metadata(const std::string& id, const std::string& name) {
  return nlohmann::json{{"team_id", id}, {"team_name", name}};
}

db::NewActivity team_activity(std::string_view activity_type, const std::string& id,
                              std::string description, nlohmann::json metadata,
                              const std::optional<ActingUser>& actor) {
  return db::NewActivity{
      .activity_type = std::string(activity_type),
      .entity_type = std::string(kTeamEntity),
      .entity_id = id,
      .actor_id = actor_id(actor),
      .actor_name = actor_name(actor),
      .description = std::move(description),
      .metadata = std::move(metadata),
  };
}

std::vector<TeamDto> to_team_dtos(const std::vector<db::Team>& teams) {
  std::vector<TeamDto> dtos;
  dtos.reserve(teams.size());
  for (const auto& team : teams) dtos.push_back(to_team_dto(team));
  return dtos;
}

// "Updated team '<name>'", followed by ": changed " and what was given, when anything was.
std::string update_description(const std::string& name, const std::optional<std::string>& new_name,
                               const std::optional<std::string>& new_description) {
  std::vector<std::string> changes;
  if (new_name) changes.push_back(fmt::format("name to '{}'", *new_name));
  if (new_description) changes.emplace_back("description");
  if (changes.empty()) return fmt::format("Updated team '{}'", name);
  return fmt::format("Updated team '{}': changed {}", name, fmt::join(changes, ", "));
}

Result<Uuid> parse_team_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input("Invalid UUID format"));
  return *id;
}

}  // namespace

TeamDto to_team_dto(const db::Team& team) {
  return TeamDto{.id = team.id.to_string(), .name = team.name, .description = team.description};
}

NotificationRequest team_created_notification(const TeamDto& team,
                                              const std::optional<ActingUser>& actor) {
  const std::string details = text::trim(team.description).empty()
                                  ? std::string()
                                  : fmt::format(" Description: {}.", team.description);
  std::optional<std::string> creator;
  if (actor) {
    const auto trimmed = text::trim(actor->username);
    if (!trimmed.empty()) creator = std::string(trimmed);
  }
  const std::string message =
      creator ? fmt::format("{} created team '{}'.{}", *creator, team.name, details)
              : fmt::format("A new team '{}' was created.{}", team.name, details);
  return NotificationRequest{
      .notification_type = "team_created",
      .subject = fmt::format("Team created: {}", team.name),
      .message = message,
      .metadata = nlohmann::json{{"created_by", creator ? nlohmann::json(*creator) : nullptr},
                                 {"team_description", team.description},
                                 {"team_id", team.id},
                                 {"team_name", team.name}},
      .team_id = std::nullopt,
      .actor_id = actor_id(actor),
  };
}

TeamLogic::TeamLogic(db::TeamRepository teams, db::ActivityLogRepository activities,
                     NotificationSender notify)
    : teams_(std::move(teams)), activities_(std::move(activities)), notify_(std::move(notify)) {}

Result<TeamDto> TeamLogic::get_team(const Uuid& id) const {
  auto team = teams_.get_by_id(id);
  if (!team) return fail(team.error());
  return to_team_dto(*team);
}

Result<std::vector<TeamDto>> TeamLogic::list_teams(std::optional<std::string> filter) const {
  auto teams = teams_.list_teams(std::move(filter));
  if (!teams) return fail(teams.error());
  return to_team_dtos(*teams);
}

Result<TeamDto> TeamLogic::create_team(std::string_view name, std::string_view description,
                                       const std::optional<ActingUser>& actor) const {
  if (name.empty()) return fail(ServiceError::invalid_input("Team name cannot be empty"));
  auto inserted = teams_.insert_team(name, description);
  if (!inserted) return fail(inserted.error());
  const TeamDto team = to_team_dto(*inserted);

  // The team exists whatever becomes of its record; the activity store has logged a failure.
  (void)log_team_activity(activities_, "team_created", team.id, actor_id(actor), actor_name(actor),
                          fmt::format("Created team '{}'", team.name),
                          team_metadata(team.id, team.name));
  if (notify_) notify_(team_created_notification(team, actor));
  return team;
}

Result<TeamDto> TeamLogic::update_team(std::string_view id, const std::optional<std::string>& name,
                                       const std::optional<std::string>& description,
                                       const std::optional<ActingUser>& actor) const {
  auto team_id = Uuid::parse(id);
  if (!team_id) return fail(ServiceError::invalid_input(std::move(team_id.error())));
  auto updated = teams_.update_team(*team_id, name, description);
  if (!updated) return fail(updated.error());
  const TeamDto team = to_team_dto(*updated);

  (void)log_team_activity(activities_, "team_updated", team.id, actor_id(actor), actor_name(actor),
                          fmt::format("Updated team '{}'", team.name),
                          team_metadata(team.id, team.name));
  return team;
}

Result<void> TeamLogic::delete_team(const Uuid& id) const { return teams_.delete_team(id); }

Result<void> TeamLogic::check_name_available(std::string_view name,
                                             std::optional<std::string_view> team_id) const {
  const std::string trimmed(text::trim(name));
  auto similar = teams_.list_teams(trimmed);
  if (!similar) return fail(similar.error());

  std::optional<Uuid> own_id;
  if (team_id) {
    auto parsed = Uuid::parse(*team_id);
    if (!parsed) return fail(ServiceError::invalid_input("invalid team_id: " + parsed.error()));
    own_id = *parsed;
  }
  const bool taken = std::ranges::any_of(*similar, [&](const db::Team& team) {
    return text::iequals_ascii(team.name, trimmed) && team.id != own_id;
  });
  if (taken) return fail(ServiceError::already_exists(db::team_name_taken(trimmed)));
  return {};
}

std::shared_ptr<TeamLogic> TeamLogic::rebind() const {
  return std::make_shared<TeamLogic>(teams_.rebind(), activities_, notify_);
}

namespace team_tx {

Result<TeamDto> create_team(db::Executor& tx, const db::ActivityLogRepository& activities,
                            std::string_view name, std::string_view description,
                            const std::optional<ActingUser>& actor) {
  auto inserted = db::insert_team_row(tx, name, description);
  if (!inserted) return fail(inserted.error());
  TeamDto team = to_team_dto(*inserted);

  auto recorded = activities.log_activity_in(
      tx, team_activity("team_created", team.id, fmt::format("Created team '{}'", team.name),
                        team_metadata(team.id, team.name), actor));
  if (!recorded) return fail(recorded.error());
  return team;
}

Result<db::Team> update_team(db::Executor& tx, const db::ActivityLogRepository& activities,
                             std::string_view team_id, const std::optional<std::string>& name,
                             const std::optional<std::string>& description,
                             const std::optional<ActingUser>& actor) {
  auto id = parse_team_id(team_id);
  if (!id) return fail(id.error());
  auto updated = db::update_team_in_tx(tx, *id, name, description);
  if (!updated) return updated;

  const std::string id_text = updated->id.to_string();
  auto recorded = activities.log_activity_in(
      tx,
      team_activity("team_updated", id_text, update_description(updated->name, name, description),
                    team_metadata(id_text, updated->name), actor));
  if (!recorded) return fail(recorded.error());
  return updated;
}

Result<void> delete_team(db::Executor& tx, const db::ActivityLogRepository& activities,
                         std::string_view team_id, const std::optional<ActingUser>& actor) {
  auto id = parse_team_id(team_id);
  if (!id) return fail(id.error());

  // Locks the team first: nothing can be added to it between counting and deleting.
  auto dependents = db::count_team_dependents(tx, *id);
  if (!dependents) return fail(dependents.error());
  if (auto blockers = db::team_delete_blockers(*dependents); !blockers.empty()) {
    return fail(ServiceError::team_delete_blocked(std::move(blockers)));
  }

  auto team = db::delete_team_in_tx(tx, *id);
  if (!team) return fail(team.error());

  const std::string id_text = id->to_string();
  nlohmann::json metadata = team_metadata(id_text, team->name);
  metadata["members_removed"] = dependents->members;
  metadata["sso_mappings_removed"] = dependents->sso_mappings;
  auto recorded = activities.log_activity_in(
      tx, team_activity("team_deleted", id_text, fmt::format("Deleted team '{}'", team->name),
                        std::move(metadata), actor));
  if (!recorded) return fail(recorded.error());
  return {};
}

}  // namespace team_tx

}  // namespace quorvel::logic
