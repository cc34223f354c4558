// The JSON of freeze windows: the create and update bodies, and a window as answers write it.
#pragma once

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "database/governance/freeze_window_records.hpp"
#include "logic/governance/freeze_window.hpp"

namespace quorvel::rest {

// `name`, `startsAt` and `endsAt` required; the rest optional, null as absent. `recurrence` is
// one of "NONE", "DAILY", "WEEKLY" exactly.
json::Decoded<logic::CreateFreezeWindowRequest> decode_create_freeze_window(const json::Json& body);
// The same keys, every one optional.
json::Decoded<logic::UpdateFreezeWindowRequest> decode_update_freeze_window(const json::Json& body);

// `FreezeWindowResponse`: the fourteen columns in table order, camelCase, times in UTC.
nlohmann::ordered_json freeze_window_json(const db::FreezeWindowRow& window);

}  // namespace quorvel::rest
