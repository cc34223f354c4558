// An environment as the services answer it, on its own and nested in a flag's stages. The
// member order of the JSON form is part of the API.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace quorvel::logic {

struct EnvironmentResponse {
  std::string id;
  std::string name;
  std::string team_id;
  bool active = true;
  std::string environment_type;
  bool operator==(const EnvironmentResponse&) const = default;
};

nlohmann::ordered_json to_json(const EnvironmentResponse& environment);

}  // namespace quorvel::logic
