#include "logic/targeting/environment_response.hpp"

namespace quorvel::logic {

nlohmann::ordered_json to_json(const EnvironmentResponse& environment) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = environment.id;
  out["name"] = environment.name;
  out["teamId"] = environment.team_id;
  out["active"] = environment.active;
  out["environmentType"] = environment.environment_type;
  return out;
}

}  // namespace quorvel::logic
