// A targeting context as the REST API answers it: a key of a team with its values.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/context_records.hpp"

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
  std::vector<ContextEntryResponse> entries;  // by value
  bool operator==(const ContextResponse&) const = default;
};

// Ids as hyphenated lower-case text; entries in the order stored rows come in.
ContextResponse context_row_to_response(const db::ContextRow& row);

// {"id", "teamId", "key", "entries": [{"id", "value"}, ...]}.
nlohmann::ordered_json to_json(const ContextResponse& context);

}  // namespace quorvel::logic
