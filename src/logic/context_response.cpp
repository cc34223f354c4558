#include "logic/context_response.hpp"

namespace quorvel::logic {

ContextResponse context_row_to_response(const db::ContextRow& row) {
  ContextResponse response{
      .id = row.id.to_string(), .team_id = row.team_id.to_string(), .key = row.key, .entries = {}};
  response.entries.reserve(row.entries.size());
  for (const auto& entry : row.entries) {
    response.entries.push_back(ContextEntryResponse{entry.id.to_string(), entry.value});
  }
  return response;
}

nlohmann::ordered_json to_json(const ContextResponse& context) {
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& entry : context.entries) {
    nlohmann::ordered_json item;
    item["id"] = entry.id;
    item["value"] = entry.value;
    entries.push_back(std::move(item));
  }
  nlohmann::ordered_json out;
  out["id"] = context.id;
  out["teamId"] = context.team_id;
  out["key"] = context.key;
  out["entries"] = std::move(entries);
  return out;
}

}  // namespace quorvel::logic
