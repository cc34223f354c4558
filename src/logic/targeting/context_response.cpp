#include "logic/targeting/context_response.hpp"

#include <utility>

namespace quorvel::logic {
namespace {

// Members are added to room made for all of them: growing the member list copies them.
nlohmann::ordered_json object_of_context_members(std::size_t members) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out.get_ref<nlohmann::ordered_json::object_t&>().reserve(members);
  return out;
}

}  // namespace

ContextResponse to_context_response(db::ContextRow context) {
  ContextResponse out{.id = context.id.to_string(),
                      .team_id = context.team_id.to_string(),
                      .key = std::move(context.key),
                      .entries = {}};
  out.entries.reserve(context.entries.size());
  for (auto& entry : context.entries) {
    out.entries.push_back({.id = entry.id.to_string(), .value = std::move(entry.value)});
  }
  return out;
}

std::vector<ContextResponse> to_context_responses(std::vector<db::ContextRow> contexts) {
  std::vector<ContextResponse> out;
  out.reserve(contexts.size());
  for (auto& context : contexts) out.push_back(to_context_response(std::move(context)));
  return out;
}

nlohmann::ordered_json to_json(ContextEntryResponse entry) {
  nlohmann::ordered_json out = object_of_context_members(2);
  out.emplace("id", std::move(entry.id));
  out.emplace("value", std::move(entry.value));
  return out;
}

nlohmann::ordered_json to_json(ContextResponse context) {
  nlohmann::ordered_json out = object_of_context_members(4);
  out.emplace("id", std::move(context.id));
  out.emplace("teamId", std::move(context.team_id));
  out.emplace("key", std::move(context.key));
  nlohmann::ordered_json entries = nlohmann::ordered_json::array();
  entries.get_ref<nlohmann::ordered_json::array_t&>().reserve(context.entries.size());
  for (auto& entry : context.entries) entries.push_back(to_json(std::move(entry)));
  out.emplace("entries", std::move(entries));
  return out;
}

}  // namespace quorvel::logic
