/*
 * Builds one activity row from the caller's texts and acting user, writes it through the executor
 * passed in, and reduces the store's answer to success or error. It neither commits nor rolls
 * back, so the row's fate stays with the owner of the transaction.
 */
#include "logic/audit/activity_tx.hpp"

#include <utility>

namespace quorvel::logic {

Result<void> record_activity_in(db::Executor& tx, const db::ActivityLogRepository& activity_log,
                                std::string_view entity_type, std::string_view activity_type,
                                const Uuid& entity_id, std::string description,
                                nlohmann::json metadata, const std::optional<ActingUser>& actor) {
  auto stored =
      activity_log.log_activity_in(tx, db::NewActivity{.activity_type = std::string(activity_type),
                                                       .entity_type = std::string(entity_type),
                                                       .entity_id = entity_id.to_string(),
                                                       .actor_id = acting_user_id(actor),
                                                       .actor_name = acting_username(actor),
                                                       .description = std::move(description),
                                                       .metadata = std::move(metadata)});
  // The stored value is dropped: a caller learns only that the write worked, or gets the error and
  // must end its transaction accordingly.
  if (!stored) return fail(std::move(stored).error());
  return {};
}

}  // namespace quorvel::logic
