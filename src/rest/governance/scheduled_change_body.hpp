// The JSON of scheduled changes: the create and reschedule bodies, and a change as every
// scheduled-change answer writes it.
#pragma once

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "database/governance/scheduled_change_records.hpp"
#include "logic/governance/scheduled_change.hpp"

namespace quorvel::rest {

// `action` (one of the four words exactly), `reason` and `scheduledAt` (with an offset)
// required; `stageId`, `requestedStatus`, `timezone` and `payload` (any value) optional, null as
// absent.
json::Decoded<logic::CreateScheduledChangeRequest> decode_create_scheduled_change(
    const json::Json& body);

// `scheduledAt` (with an offset) required; `timezone` and `reason` optional, null as absent.
json::Decoded<logic::RescheduleScheduledChangeRequest> decode_reschedule_scheduled_change(
    const json::Json& body);

// `ScheduledChangeResponse`: the nineteen columns in table order, camelCase, every key present
// (absent values as null), ids in lower-case hyphenated form, times in UTC with "Z".
nlohmann::ordered_json scheduled_change_json(const db::ScheduledFeatureChange& change);

}  // namespace quorvel::rest
