// POST /api/v1/evaluate: one flag of one team evaluated for one caller context, answered in the
// OpenFeature remote-evaluation shape {"flagKey", "value", "variant", "reason", "errorCode"}.
// System clients (with the `evaluate` scope, which the authentication guard checks) evaluate
// their own team's flags; signed-in users name a team whose flags they may read. Nothing is
// written or recorded: the access log's line is the only trace of a call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "http/route.hpp"

namespace quorvel::rest {

struct EvaluateRequest {
  std::string feature_key;
  std::optional<std::string> team_id;  // read only for callers without a team of their own
  json::Json::object_t context;        // attribute name -> any JSON value
  std::string targeting_key;
  std::string environment_id;
};

// Takes the body apart without copying its texts. Members it does not name are ignored; a
// missing required member, a member of the wrong type (a null "context" included) is refused.
json::Decoded<EvaluateRequest> decode_evaluate_request(json::Json&& body);

// The body in the shape SDKs send, read without building a document first: one object holding
// each of "featureKey", "targetingKey", "environmentId" (texts), "teamId" (a text or null) and
// "context" (an object) at most once, the first three required, whose texts hold only printable
// ASCII and no escapes, and whose context holds texts, integers of at most 18 digits, booleans
// and nulls under names that differ. Nothing for any other body: the JSON reader and
// decode_evaluate_request read that one, and refuse it where they refuse it. For every body it
// takes, it answers what they would answer.
std::optional<EvaluateRequest> read_plain_evaluate_body(std::string_view body);

// The environment id as the stages hold it: text that reads as a UUID in any of its forms and
// letter cases becomes the canonical lowercase hyphenated form; other text stays as sent.
std::string canonical_environment_id(std::string environment_id);

std::vector<http::Route> evaluation_routes();

}  // namespace quorvel::rest
