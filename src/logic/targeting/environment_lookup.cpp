#include "logic/targeting/environment_lookup.hpp"

#include <unordered_set>
#include <utility>

#include "database/targeting/environment.hpp"

namespace quorvel::logic {

Result<EnvironmentsById> load_environments_by_ids(std::span<const Uuid> environment_ids,
                                                  const EnvironmentLookup& lookup) {
  EnvironmentsById environments;
  for (const Uuid& id : environment_ids) {
    if (environments.contains(id)) continue;
    auto environment = lookup(id.to_string());
    if (!environment) return fail(std::move(environment).error());
    environments.emplace(id, std::move(*environment));
  }
  return environments;
}

Result<EnvironmentsById> load_environments_by_ids(std::span<const Uuid> environment_ids,
                                                  const EnvironmentLogic& environments) {
  return load_environments_by_ids(environment_ids, [&environments](std::string_view id) {
    return environments.get_environment(id);
  });
}

Result<EnvironmentsById> load_environments_on(db::Executor& executor,
                                              std::span<const Uuid> environment_ids) {
  std::vector<Uuid> distinct;
  std::unordered_set<Uuid> seen;
  for (const Uuid& id : environment_ids) {
    if (seen.insert(id).second) distinct.push_back(id);
  }
  EnvironmentsById environments;
  if (distinct.empty()) return environments;
  auto rows = db::get_environments_on(executor, distinct);
  if (!rows) return fail(std::move(rows).error());
  for (const auto& row : *rows) environments.emplace(row.id, environment_row_to_response(row));
  for (const Uuid& id : distinct) {
    if (!environments.contains(id)) return fail(ServiceError::not_found(id));
  }
  return environments;
}

}  // namespace quorvel::logic
