/*
 * Turns a stored context row into the REST answer in two steps: a response struct with ids as
 * text, then JSON. Both keep the entries in the order of the row.
 */
#include "logic/context_response.hpp"

namespace quorvel::logic {

ContextResponse to_context_response(const db::ContextRow& context) {
  ContextResponse out{.id = context.id.to_string(),
                      .team_id = context.team_id.to_string(),
                      .key = context.key,
                      .entries = {}};
  out.entries.reserve(context.entries.size());
  for (const auto& entry : context.entries) {
    out.entries.push_back({.id = entry.id.to_string(), .value = entry.value});
  }
  return out;
}

nlohmann::ordered_json to_json(const ContextEntryResponse& entry) {
  // Keys come out in the order they are assigned here.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = entry.id;
  out["value"] = entry.value;
  return out;
}

nlohmann::ordered_json to_json(const ContextResponse& context) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = context.id;
  out["teamId"] = context.team_id;
  out["key"] = context.key;
  // Made as an array up front, so a context without entries answers [] and not null.
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  for (const auto& entry : context.entries) entries.push_back(to_json(entry));
  out["entries"] = std::move(entries);
  return out;
}

}  // namespace quorvel::logic
