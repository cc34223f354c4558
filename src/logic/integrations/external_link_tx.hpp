// The link changes of the link endpoints, each made inside the endpoint's transaction together
// with its activity record (`external_link_added`, `external_link_removed`), which the Jira
// write-back reads. Nothing here commits, and no flag update or version follows a link change:
// a link is no part of a flag's configuration.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/integrations/external_link.hpp"
#include "logic/identity/user.hpp"
#include "logic/integrations/external_link.hpp"

namespace quorvel::db {
class ActivityLogRepository;
}

namespace quorvel::logic {

inline constexpr std::string_view kExternalLinkAdded = "external_link_added";
inline constexpr std::string_view kExternalLinkRemoved = "external_link_removed";

// Writes the record of a change of `link` of the flag `feature` on `executor`: entity the flag,
// the actor's id and name, and as metadata the flag's id, key and team with the link's id,
// system, key and URL (null when none).
Result<void> record_external_link_activity(db::Executor& executor,
                                           const db::ActivityLogRepository& activities,
                                           std::string_view activity_type, std::string description,
                                           const ActingUser& actor,
                                           const db::FeatureTeamAndKey& feature,
                                           const db::ExternalLinkRow& link);

// Reads the flag again on `tx` (NotFound with its id when it has gone since the access check),
// stores the link as created by `actor` and writes its record. A link the flag already has is
// RecordAlreadyExists "<key> is already linked to this feature".
Result<db::ExternalLinkRow> create_external_link_tx(db::Executor& tx,
                                                    const db::ActivityLogRepository& activities,
                                                    const Uuid& feature_id, ExternalLinkInput link,
                                                    const ActingUser& actor);

// Reads the flag again on `tx` (NotFound with its id when gone), deletes the link when it
// belongs to the flag and writes its record. None when no link of the flag has the id: then
// nothing is written.
Result<std::optional<db::ExternalLinkRow>> delete_external_link_tx(
    db::Executor& tx, const db::ActivityLogRepository& activities, const Uuid& feature_id,
    const Uuid& link_id, const ActingUser& actor);

}  // namespace quorvel::logic
