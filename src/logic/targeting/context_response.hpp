// A targeting context as the services answer it and the REST API writes it.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/targeting/context_records.hpp"

namespace quorvel::logic {

struct ContextEntryResponse {
  std::string id;
  std::string value;
  bool operator==(const ContextEntryResponse&) const = default;
};

struct ContextResponse {
  std::string id;
  std::string team_id;
  std::string key;
  std::vector<ContextEntryResponse> entries;  // in the order of the read (by value)
  bool operator==(const ContextResponse&) const = default;
};

// Ids as hyphenated lower-case text, key and values as stored, entries in stored order. Both
// conversions take their argument by value, so that a caller done with it moves its texts.
ContextResponse to_context_response(db::ContextRow context);
std::vector<ContextResponse> to_context_responses(std::vector<db::ContextRow> contexts);

// {"id", "teamId", "key", "entries": [{"id", "value"}, ...]}
nlohmann::ordered_json to_json(ContextEntryResponse entry);
nlohmann::ordered_json to_json(ContextResponse context);

}  // namespace quorvel::logic
