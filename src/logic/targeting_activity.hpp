// What a change to the targeting of a flag records beside itself: the change list of the new
// flag version. Every writer of a version's change summary (targeting edits, kill switches,
// flag updates, rollbacks) and the approval engine's change summaries use this one format.
#pragma once

#include <vector>

#include "core/json.hpp"
#include "logic/snapshot_diff.hpp"

namespace quorvel::logic {

// The change list as stored in a version's `change_summary`: an array of one object per entry,
// in list order, each with exactly the keys "path", "change_type", "before" and "after"; an
// absent value is written as null, never left out. read_diff_entries reads it back (a stored
// null then reads as absent).
json::Json serialize_targeting_change(std::vector<FeatureVersionDiffEntry> entries);

}  // namespace quorvel::logic
