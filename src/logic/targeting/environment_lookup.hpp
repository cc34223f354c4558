// The environments that a list of items (flag stages, pipeline stages, ...) refers to, loaded
// once each through the environment service and keyed by environment id.
#pragma once

#include <concepts>
#include <functional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "logic/targeting/environment.hpp"

namespace quorvel::logic {

// One entry per distinct environment id.
using EnvironmentsById = std::unordered_map<Uuid, EnvironmentResponse>;

// Answers the environment with this id text, as EnvironmentLogic::get_environment does.
using EnvironmentLookup = std::function<Result<EnvironmentResponse>(std::string_view id)>;

// Looks each distinct id up once, one after the other, in list order. The first failed lookup
// ends the call with its error: later ids are not looked up and no partial map is answered.
Result<EnvironmentsById> load_environments_by_ids(std::span<const Uuid> environment_ids,
                                                  const EnvironmentLookup& lookup);
Result<EnvironmentsById> load_environments_by_ids(std::span<const Uuid> environment_ids,
                                                  const EnvironmentLogic& environments);

// The same in one statement on `executor` (a transaction included): every distinct id is asked
// for once. An id that names no environment is NotFound carrying it.
Result<EnvironmentsById> load_environments_on(db::Executor& executor,
                                              std::span<const Uuid> environment_ids);

template <class Item>
concept RefersToEnvironment = requires(const Item& item) {
  { item.environment_id } -> std::convertible_to<const Uuid&>;
};

// The same for items that name their environment in `environment_id`.
template <RefersToEnvironment Item>
Result<EnvironmentsById> load_environments_by_ids(std::span<const Item> items,
                                                  const EnvironmentLogic& environments) {
  std::vector<Uuid> ids;
  ids.reserve(items.size());
  for (const Item& item : items) ids.push_back(item.environment_id);
  return load_environments_by_ids(std::span<const Uuid>(ids), environments);
}

}  // namespace quorvel::logic
