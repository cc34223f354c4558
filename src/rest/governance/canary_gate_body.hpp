// The JSON of canary gates: the bodies of the replacement and of an analysis, and gates and
// analyses as the answers write them.
#pragma once

#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "logic/governance/canary.hpp"

namespace quorvel::rest {

// `SetCanaryGatesRequest`: the one required key `gates`, an array of gate objects whose keys
// are all required but `rollbackInMinutes` (absent or null: none); `direction` is
// "HIGHER_IS_BETTER" or "LOWER_IS_BETTER" exactly. Other keys are ignored.
json::Decoded<std::vector<logic::CanaryGateConfig>> decode_set_canary_gates(const json::Json& body);

// `AnalyzeCanaryGateRequest`: `forceRollback` true, false, or absent / null for not given.
json::Decoded<std::optional<bool>> decode_analyze_canary_gate(const json::Json& body);

// `CanaryGateResponse`: the sixteen values of the gate in table order, camelCase, times in UTC
// with "Z".
nlohmann::ordered_json canary_gate_json(const logic::CanaryGate& gate);

// `CanaryAnalysisResponse`, with both variants' sides; numbers that are not finite as null.
nlohmann::ordered_json canary_analysis_json(const logic::CanaryAnalysis& analysis);

}  // namespace quorvel::rest
