// The justification check over REST: before making a change that needs a written reason, a
// client asks whether the reason names a real cause. The rule answers at once for a reason that
// cites a ticket, a link, a numbered reference or an incident; any other reason is put to the
// AI service within the request. Nothing is stored, and the check never fails because of the
// service: whenever it cannot run it answers {"available": false}.
//
// Only members of the team (and administrators) may ask: each asked reason spends the team's
// share of the AI service.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "http/route.hpp"
#include "logic/judgment/justification.hpp"

namespace quorvel::rest {

// `JustificationCheckRequest`: `reasonKind` and `reason` required, `featureKey` a text or null;
// other members ignored.
struct JustificationCheckRequest {
  logic::judgment::ReasonKind reason_kind = logic::judgment::ReasonKind::StageChange;
  std::string reason;
  std::optional<std::string> feature_key;
};
json::Decoded<JustificationCheckRequest> decode_justification_check(const json::Json& body);

// `JustificationCheckResponse`: `available`, then `verdict`, `probability`, `hints` and
// `source` where they have a value.
struct JustificationCheckAnswer {
  bool available = false;
  std::optional<std::string> verdict;
  std::optional<double> probability;
  std::optional<std::vector<std::string>> hints;
  std::optional<std::string> source;
};
nlohmann::ordered_json justification_check_json(const JustificationCheckAnswer& answer);

// The answer of a derived verdict object: each member copied when it has its type (`hints` as
// the texts of its array).
JustificationCheckAnswer answer_of_verdict(const logic::judgment::Json& verdict);

std::vector<http::Route> justification_check_routes();

}  // namespace quorvel::rest
