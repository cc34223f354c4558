#include "logic/identity/role_tx.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>
#include <utility>

#include "database/identity/role.hpp"
#include "database/identity/user.hpp"
#include "logic/identity/membership_change.hpp"

namespace quorvel::logic {

Result<std::vector<RoleResponse>> assign_user_roles_in_transaction(
    db::Executor& tx, const db::ActivityLogRepository& activities, const Uuid& user_id,
    const std::vector<Uuid>& role_ids, const std::optional<ActingUser>& acting) {
  const std::vector<Uuid> requested = distinct_in_order(role_ids);

  auto user_exists = db::lock_user_row(tx, user_id);
  if (!user_exists) return fail(std::move(user_exists.error()));
  if (!requested.empty()) {
    // Checked before anything is written, so that a wrong id is answered as the id it is and
    // not as a failed foreign key.
    if (!*user_exists) return fail(ServiceError::not_found(user_id));
    auto existing = db::lock_existing_role_ids(tx, requested);
    if (!existing) return fail(std::move(existing.error()));
    if (auto missing = first_missing(requested, *existing)) return fail(std::move(*missing));
  }

  auto previous_ids = db::manual_role_ids_of_user(tx, user_id);
  if (!previous_ids) return fail(std::move(previous_ids.error()));
  const std::optional<Uuid> assigned_by =
      acting ? std::optional<Uuid>(acting->id) : std::optional<Uuid>();
  if (auto replaced = db::replace_manual_roles_in_transaction(tx, user_id, requested, assigned_by);
      !replaced) {
    return fail(std::move(replaced.error()));
  }

  const auto change = membership_change(*previous_ids, requested);

  const std::string user_text = user_id.to_string();
  auto record = [&](const Uuid& role_id, bool assigned) -> Result<void> {
    auto name = db::role_name_by_id(tx, role_id);
    if (!name) return fail(std::move(name.error()));
    const std::string description =
        fmt::format("{} role '{}' {} user", assigned ? "Assigned" : "Revoked",
                    name->value_or("unknown"), assigned ? "to" : "from");
    auto written = activities.log_activity_in(
        tx, db::NewActivity{
                .activity_type = assigned ? "role_assigned" : "role_revoked",
                .entity_type = "user",
                .entity_id = user_text,
                .actor_id = acting_user_id(acting),
                .actor_name = acting_username(acting),
                .description = description,
                .metadata = nlohmann::json{{"user_id", user_text},
                                           {"role_id", role_id.to_string()},
                                           {"role_name", *name ? nlohmann::json(**name)
                                                               : nlohmann::json(nullptr)}},
            });
    if (!written) return fail(std::move(written.error()));
    return {};
  };
  for (const Uuid& id : change.gained) {
    if (auto written = record(id, true); !written) return fail(std::move(written.error()));
  }
  for (const Uuid& id : change.lost) {
    if (auto written = record(id, false); !written) return fail(std::move(written.error()));
  }

  auto roles = db::roles_of_user_on_executor(tx, user_id);
  if (!roles) return fail(std::move(roles.error()));
  std::vector<RoleResponse> answer;
  answer.reserve(roles->size());
  for (const auto& role : *roles) answer.push_back(to_role_response(role));
  return answer;
}

}  // namespace quorvel::logic
