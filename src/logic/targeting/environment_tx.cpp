#include "logic/targeting/environment_tx.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/text.hpp"
#include "logic/audit/activity_tx.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kEnvironmentEntityType = "environment";

Result<Uuid> parse_environment_tx_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(std::move(id).error()));
  return *id;
}

Result<void> check_environment_name(const std::string& name) {
  if (name.empty()) return fail(ServiceError::invalid_input("Environment name cannot be empty"));
  if (text::char_count(name) > kMaxEnvironmentNameChars) {
    return fail(ServiceError::invalid_input(fmt::format(
        "Environment name must be at most {} characters", kMaxEnvironmentNameChars)));
  }
  return {};
}

Result<void> check_environment_type(const std::optional<std::string>& type) {
  if (type && text::char_count(*type) > kMaxEnvironmentTypeChars) {
    return fail(ServiceError::invalid_input(fmt::format(
        "Environment type must be at most {} characters", kMaxEnvironmentTypeChars)));
  }
  return {};
}

Result<void> record_environment_tx_activity(db::Tx& tx,
                                            const db::ActivityLogRepository& activity_log,
                                            std::string_view activity_type, const Uuid& id,
                                            std::string description, nlohmann::json metadata,
                                            const std::optional<ActingUser>& actor) {
  return record_activity_in(tx, activity_log, kEnvironmentEntityType, activity_type, id,
                            std::move(description), std::move(metadata), actor);
}

}  // namespace

Result<void> check_environment_creation(const db::CreateEnvironmentRequest& request) {
  if (auto name = check_environment_name(request.name); !name) return name;
  return check_environment_type(request.environment_type);
}

Result<void> check_environment_change(const db::UpdateEnvironmentRequest& change) {
  if (change.name) {
    if (auto name = check_environment_name(*change.name); !name) return name;
  }
  return check_environment_type(change.environment_type);
}

Result<void> ensure_environment_name_unique(db::Executor& executor, std::string_view team_id,
                                            std::string_view name,
                                            std::optional<std::string_view> exclude_id) {
  if (text::trim(name).empty()) return {};
  auto team = Uuid::parse(team_id);
  if (!team) return fail(ServiceError::invalid_input("invalid team_id: " + team.error()));
  auto named = db::find_environments_named(executor, *team, name);
  if (!named) return fail(std::move(named.error()));

  std::optional<Uuid> excluded;
  if (exclude_id) {
    auto parsed = Uuid::parse(*exclude_id);
    if (!parsed) {
      return fail(ServiceError::invalid_input("invalid environment_id: " + parsed.error()));
    }
    excluded = *parsed;
  }
  for (const auto& environment : *named) {
    if (environment.id != excluded) {
      return fail(ServiceError::already_exists(
          fmt::format("Environment with name '{}' already exists", name)));
    }
  }
  return {};
}

Result<db::EnvironmentRow> create_environment_tx(db::Tx& tx,
                                                 const db::ActivityLogRepository& activity_log,
                                                 const Uuid& team_id,
                                                 const db::CreateEnvironmentRequest& request,
                                                 const std::optional<ActingUser>& actor) {
  if (auto valid = check_environment_creation(request); !valid) return fail(valid.error());
  if (auto locked = db::lock_team_environment_names(tx, team_id); !locked) {
    return fail(locked.error());
  }
  const std::string team_text = team_id.to_string();
  if (auto free = ensure_environment_name_unique(tx, team_text, request.name, std::nullopt);
      !free) {
    return fail(free.error());
  }
  auto created = db::create_environment_in_tx(tx, team_id, request);
  if (!created) return created;

  nlohmann::json metadata = {{"environment_id", created->id.to_string()},
                             {"environment_name", created->name},
                             {"team_id", team_text}};
  if (auto recorded = record_environment_tx_activity(
          tx, activity_log, "environment_created", created->id,
          fmt::format("Created environment '{}'", created->name), std::move(metadata), actor);
      !recorded) {
    return fail(recorded.error());
  }
  return created;
}

Result<db::EnvironmentRow> update_environment_tx(db::Tx& tx, std::string_view id,
                                                 const db::UpdateEnvironmentRequest& change,
                                                 const std::optional<ActingUser>& actor,
                                                 const db::ActivityLogRepository& activity_log) {
  auto environment_id = parse_environment_tx_id(id);
  if (!environment_id) return fail(environment_id.error());
  if (auto valid = check_environment_change(change); !valid) return fail(valid.error());
  // Held from the read that the change is merged into until the commit.
  auto current = db::lock_environment(tx, *environment_id);
  if (!current) return current;

  if (change.name && !text::trim(*change.name).empty()) {
    if (auto locked = db::lock_team_environment_names(tx, current->team_id); !locked) {
      return fail(locked.error());
    }
    const std::string own_id = current->id.to_string();
    if (auto free = ensure_environment_name_unique(tx, current->team_id.to_string(), *change.name,
                                                   own_id);
        !free) {
      return fail(free.error());
    }
  }
  auto updated = db::update_environment_in_tx(tx, *current, change);
  if (!updated) return updated;

  nlohmann::json metadata = {{"environment_id", updated->id.to_string()},
                             {"environment_name", updated->name},
                             {"active", updated->active}};
  if (auto recorded = record_environment_tx_activity(
          tx, activity_log, "environment_updated", updated->id,
          fmt::format("Updated environment '{}'", updated->name), std::move(metadata), actor);
      !recorded) {
    return fail(recorded.error());
  }
  return updated;
}

std::vector<EnvironmentDeleteBlocker> environment_delete_blockers(db::EnvironmentUsage usage) {
  std::vector<EnvironmentDeleteBlocker> blockers;
  if (usage.pipeline_count > 0) {
    blockers.emplace_back(environment_blocker::Pipelines{.count = usage.pipeline_count,
                                                         .names = std::move(usage.pipeline_names)});
  }
  if (usage.flag_count > 0) {
    blockers.emplace_back(environment_blocker::FlagStages{.count = usage.flag_count,
                                                          .keys = std::move(usage.flag_keys)});
  }
  if (usage.client_count > 0) {
    blockers.emplace_back(environment_blocker::Clients{.count = usage.client_count,
                                                       .names = std::move(usage.client_names)});
  }
  return blockers;
}

Result<void> delete_environment_tx(db::Tx& tx, std::string_view id,
                                   const std::optional<ActingUser>& actor,
                                   const db::ActivityLogRepository& activity_log) {
  auto environment_id = parse_environment_tx_id(id);
  if (!environment_id) return fail(environment_id.error());
  // The lock keeps anything from starting to use the environment between the count and the
  // delete: inserts that would reference it wait for it.
  auto environment = db::lock_environment(tx, *environment_id);
  if (!environment) return fail(environment.error());
  auto usage = db::environment_usage_in_tx(tx, *environment_id);
  if (!usage) return fail(usage.error());
  if (auto blockers = environment_delete_blockers(std::move(*usage)); !blockers.empty()) {
    return fail(ServiceError::environment_delete_blocked(std::move(blockers)));
  }
  if (auto deleted = db::delete_environment_in_tx(tx, *environment_id); !deleted) {
    return deleted;
  }

  nlohmann::json metadata = {{"environment_id", environment->id.to_string()},
                             {"environment_name", environment->name},
                             {"team_id", environment->team_id.to_string()}};
  return record_environment_tx_activity(
      tx, activity_log, "environment_deleted", environment->id,
      fmt::format("Deleted environment '{}'", environment->name), std::move(metadata), actor);
}

}  // namespace quorvel::logic
