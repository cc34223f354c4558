#include "logic/identity/role.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"
#include "core/time.hpp"
#include "logic/audit/activity_logger.hpp"

namespace quorvel::logic {
namespace {

constexpr std::size_t kMaxRoleNameChars = 50;
constexpr std::array<std::string_view, 3> kSystemRoleNames = {"approver", "requester",
                                                              "team admin"};

Result<Uuid> parse_id(std::string_view text) {
  auto id = Uuid::parse(text);
  if (!id) return fail(ServiceError::invalid_input(std::move(id.error())));
  return *id;
}

std::vector<RoleResponse> to_role_responses(const std::vector<db::Role>& roles) {
  std::vector<RoleResponse> views;
  views.reserve(roles.size());
  for (const auto& role : roles) views.push_back(to_role_response(role));
  return views;
}

std::optional<Uuid> actor_id(const std::optional<RoleLogic::Actor>& actor) {
  if (!actor) return std::nullopt;
  return actor->user_id;
}

std::optional<std::string> actor_name(const std::optional<RoleLogic::Actor>& actor) {
  if (!actor) return std::nullopt;
  return actor->username;
}

}  // namespace

bool is_system_role_id(const Uuid& id) {
  return std::ranges::find(kSystemRoleIds, id) != kSystemRoleIds.end();
}

bool is_reserved_role_name(std::string_view name) {
  return std::ranges::any_of(kSystemRoleNames, [name](std::string_view reserved) {
    return text::iequals_ascii(name, reserved);
  });
}

RoleResponse to_role_response(const db::Role& role) {
  return RoleResponse{
      .id = role.id.to_string(),
      .name = role.name,
      .description = role.description,
      .created_at = format_rfc3339(role.created_at, Rfc3339Style::PlusZero),
      .updated_at = format_rfc3339(role.updated_at, Rfc3339Style::PlusZero),
  };
}

nlohmann::ordered_json to_json(const RoleResponse& role) {
  return nlohmann::ordered_json{
      {"id", role.id},
      {"name", role.name},
      {"description", role.description},
      {"createdAt", role.created_at},
      {"updatedAt", role.updated_at},
  };
}

nlohmann::ordered_json to_json(const std::vector<RoleResponse>& roles) {
  auto array = nlohmann::ordered_json::array();
  for (const auto& role : roles) array.push_back(to_json(role));
  return array;
}

RoleLogic::RoleLogic(db::RoleRepository roles, db::ActivityLogRepository activities)
    : roles_(std::move(roles)), activities_(std::move(activities)) {}

Result<std::vector<RoleResponse>> RoleLogic::list_roles() const {
  auto roles = roles_.list_roles();
  if (!roles) return fail(roles.error());
  return to_role_responses(*roles);
}

Result<RoleResponse> RoleLogic::get_role(std::string_view role_id) const {
  auto id = parse_id(role_id);
  if (!id) return fail(id.error());
  auto role = roles_.get_by_id(*id);
  if (!role) return fail(role.error());
  return to_role_response(*role);
}

Result<std::vector<RoleResponse>> RoleLogic::get_user_roles(std::string_view user_id) const {
  auto id = parse_id(user_id);
  if (!id) return fail(id.error());
  auto roles = roles_.roles_of_user(*id);
  if (!roles) return fail(roles.error());
  return to_role_responses(*roles);
}

Result<std::vector<db::Role>> RoleLogic::held_roles(const Uuid& user_id) const {
  return roles_.roles_of_user(user_id);
}

namespace {

// The validated name and description of a new role.
struct NewRole {
  std::string_view name;
  std::string_view description;
};

Result<NewRole> validate_new_role(std::string_view name, std::string_view description) {
  const std::string_view trimmed_name = text::trim(name);
  if (trimmed_name.empty()) return fail(ServiceError::invalid_input("Role name cannot be empty"));
  if (text::char_count(trimmed_name) > kMaxRoleNameChars) {
    return fail(ServiceError::invalid_input("Role name cannot exceed 50 characters"));
  }
  const std::string_view trimmed_description = text::trim(description);
  if (trimmed_description.empty()) {
    return fail(ServiceError::invalid_input("Role description cannot be empty"));
  }
  if (is_reserved_role_name(trimmed_name)) return fail(ServiceError::already_exists("role name"));
  return NewRole{trimmed_name, trimmed_description};
}

}  // namespace

Result<RoleResponse> RoleLogic::create_role(std::string_view name, std::string_view description,
                                            const std::optional<Actor>& actor) const {
  auto valid = validate_new_role(name, description);
  if (!valid) return fail(std::move(valid.error()));

  auto role = roles_.insert_role(valid->name, valid->description);
  if (!role) return fail(role.error());

  // The role exists whatever becomes of its record; the store has logged a failed write.
  (void)log_activity(activities_, "role_created", "role", role->id.to_string(), actor_id(actor),
                     actor_name(actor), fmt::format("Created role '{}'", role->name), std::nullopt);
  return to_role_response(*role);
}

Result<void> RoleLogic::delete_role(std::string_view role_id,
                                    const std::optional<Actor>& actor) const {
  auto id = parse_id(role_id);
  if (!id) return fail(id.error());
  auto role = roles_.get_by_id(*id);
  if (!role) return fail(role.error());
  if (is_system_role_id(role->id)) {
    return fail(ServiceError::invalid_input("System roles cannot be deleted"));
  }
  if (auto deleted = roles_.delete_role(*id); !deleted) return deleted;

  (void)log_activity(activities_, "role_deleted", "role", id->to_string(), actor_id(actor),
                     actor_name(actor), fmt::format("Deleted role '{}'", role->name), std::nullopt);
  return {};
}

Result<std::vector<RoleResponse>> RoleLogic::assign_roles(std::string_view user_id,
                                                          const std::vector<std::string>& role_ids,
                                                          const std::optional<Actor>& actor) const {
  auto user = parse_id(user_id);
  if (!user) return fail(user.error());
  std::vector<Uuid> ids;
  ids.reserve(role_ids.size());
  for (const auto& text : role_ids) {
    auto id = parse_id(text);
    if (!id) return fail(id.error());
    ids.push_back(*id);
  }

  if (auto replaced = roles_.replace_manual_roles(*user, ids, actor_id(actor)); !replaced) {
    return fail(replaced.error());
  }

  // Every listed id is recorded, repetitions and roles already held included; a role that
  // cannot be read back has no name to record and is skipped.
  for (const Uuid& id : ids) {
    auto role = roles_.get_by_id(id);
    if (!role) continue;
    (void)log_role_assigned(activities_, *user, id, role->name, actor_id(actor), actor_name(actor));
  }
  return get_user_roles(user_id);
}

Result<bool> RoleLogic::user_has_role(std::string_view user_id, std::string_view role_name) const {
  auto id = parse_id(user_id);
  if (!id) return fail(id.error());
  return roles_.user_has_role_named(*id, role_name);
}

std::shared_ptr<RoleLogic> RoleLogic::rebind() const {
  return std::make_shared<RoleLogic>(roles_.rebind(), activities_);
}

namespace {

db::NewActivity role_activity(std::string_view activity_type, const Uuid& id,
                              const std::string& name, std::string description,
                              const std::optional<RoleLogic::Actor>& actor) {
  return db::NewActivity{
      .activity_type = std::string(activity_type),
      .entity_type = "role",
      .entity_id = id.to_string(),
      .actor_id = actor_id(actor),
      .actor_name = actor_name(actor),
      .description = std::move(description),
      .metadata = nlohmann::json{{"role_id", id.to_string()}, {"role_name", name}},
  };
}

}  // namespace

Result<RoleResponse> create_role_in_transaction(db::Executor& tx,
                                                const db::ActivityLogRepository& activities,
                                                std::string_view name, std::string_view description,
                                                const std::optional<RoleLogic::Actor>& actor) {
  auto valid = validate_new_role(name, description);
  if (!valid) return fail(valid.error());
  auto role = db::insert_role_on_executor(tx, valid->name, valid->description);
  if (!role) return fail(role.error());
  auto recorded = activities.log_activity_in(
      tx, role_activity("role_created", role->id, role->name,
                        fmt::format("Created role '{}'", role->name), actor));
  if (!recorded) return fail(recorded.error());
  return to_role_response(*role);
}

Result<RoleDeletion> delete_role_in_transaction(db::Executor& tx,
                                                const db::ActivityLogRepository& activities,
                                                std::string_view role_id,
                                                const std::optional<RoleLogic::Actor>& actor) {
  auto id = parse_id(role_id);
  if (!id) return fail(id.error());
  auto role = db::lock_role(tx, *id);
  if (!role) return fail(role.error());
  if (is_system_role_id(role->id)) {
    return fail(ServiceError::invalid_input("System roles cannot be deleted"));
  }
  auto policies = db::approval_policies_using_role(tx, *id);
  if (!policies) return fail(policies.error());
  if (!policies->empty()) return RoleDeletion{std::move(*policies)};

  if (auto deleted = db::delete_role_with_mappings(tx, *id); !deleted) return fail(deleted.error());
  auto recorded = activities.log_activity_in(
      tx, role_activity("role_deleted", *id, role->name,
                        fmt::format("Deleted role '{}'", role->name), actor));
  if (!recorded) return fail(recorded.error());
  return RoleDeletion{};
}

}  // namespace quorvel::logic
