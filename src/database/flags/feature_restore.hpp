// Rolling a flag back to a stored version, on the rollback's own transaction.
#pragma once

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_records.hpp"

namespace quorvel::db {

class Tx;

// Puts the flag's configuration back as the snapshot describes it: its own columns (key,
// description, type, lifecycle with its timestamps, owner texts, expiry, tags), dependencies,
// stages (matched by id), variants (new ids) and criteria with their allocations, rule groups
// and conditions (the snapshot's ids, allocations new ones). Live state stays: the kill switch,
// its schedule, the emergency override, `active`, and the status, serving flag and marks of
// every stage that survives; a stage the snapshot brings back starts NOT_DEPLOYED.
//
// Refused before anything is written: a snapshot that cannot be read or belongs to another flag
// (InvalidInput), a missing flag (NotFound), a key another flag of the team holds in any letter
// case (RecordAlreadyExists), an unconfirmed archive with live stages or active dependents
// (InvalidInput "Archive confirmation required: ..."), a live stage the snapshot leaves out or
// moves to another environment (LiveStageChange), a variant value type outside the four words
// (InvalidInput "Invalid snapshot variant value type: <word>"). A later failure leaves the flag
// half restored inside the transaction: the caller must roll back. Answers the flag as read
// again at the end.
Result<Feature> restore_feature_from_snapshot(Tx& tx, const Uuid& feature_id, json::Json snapshot,
                                              bool archive_confirmed);

}  // namespace quorvel::db
