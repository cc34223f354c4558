// POST /teams/{team_id}/features/nl-search: a team's flags found by a sentence, through the AI
// judgment service. Whenever the search cannot run (no judgment client, the team's switch off,
// a failed read or call) the answer is 200 {"available": false}; only a bad request is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/route.hpp"

namespace quorvel::rest {

struct NlSearchRequest {
  std::string query;                 // as sent
  std::optional<std::int64_t> limit;  // absent or null: none
};

// `query` a string, `limit` absent, null or a 64-bit integer; other members ignored.
json::Decoded<NlSearchRequest> decode_nl_search_request(const json::Json& body);

std::vector<http::Route> nl_search_routes();

}  // namespace quorvel::rest
