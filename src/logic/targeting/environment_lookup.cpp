#include "logic/targeting/environment_lookup.hpp"

#include <utility>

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
  return load_environments_by_ids(
      environment_ids, [&environments](std::string_view id) { return environments.get_environment(id); });
}

}  // namespace quorvel::logic
