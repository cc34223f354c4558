/*
 * Adds or removes an issue link and writes the matching activity on the same executor. Both
 * changes first reread the flag, whose key and team the activity needs, then change the link, then
 * record the row the store returned. An error from a late step leaves the earlier writes pending
 * in the transaction, so the caller must roll back on any error to keep link and record together.
 */
#include "logic/integrations/external_link_tx.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "database/audit/activity_log.hpp"
#include "logic/audit/activity_tx.hpp"

namespace quorvel::logic {
namespace {

// The flag as the transaction sees it; one deleted since the access check is not found.
Result<db::FeatureTeamAndKey> feature_in_tx(db::Executor& tx, const Uuid& feature_id) {
  auto feature = db::get_feature_team_and_key_in_tx(tx, feature_id);
  if (!feature) return fail(std::move(feature).error());
  if (!*feature) return fail(ServiceError::not_found(feature_id));
  return std::move(**feature);
}

}  // namespace

Result<void> record_external_link_activity(db::Executor& executor,
                                           const db::ActivityLogRepository& activities,
                                           std::string_view activity_type, std::string description,
                                           const ActingUser& actor,
                                           const db::FeatureTeamAndKey& feature,
                                           const db::ExternalLinkRow& link) {
  // The values come from the row and not from a lookup, so a removal can still tell which issue
  // and URL the link had after the row is gone.
  nlohmann::json metadata{
      {"feature_id", link.feature_id.to_string()},
      {"feature_key", feature.key},
      {"team_id", feature.team_id.to_string()},
      {"link_id", link.id.to_string()},
      {"system", link.system},
      {"external_key", link.external_key},
      {"url", link.url ? nlohmann::json(*link.url) : nlohmann::json(nullptr)},
  };
  return record_activity_in(executor, activities, "feature", activity_type, link.feature_id,
                            std::move(description), std::move(metadata), actor);
}

Result<db::ExternalLinkRow> create_external_link_tx(db::Executor& tx,
                                                    const db::ActivityLogRepository& activities,
                                                    const Uuid& feature_id, ExternalLinkInput link,
                                                    const ActingUser& actor) {
  auto feature = feature_in_tx(tx, feature_id);
  if (!feature) return fail(std::move(feature).error());
  // Copied, not moved like the system and the URL, because the conflict message below needs the
  // key after the insert was given its values.
  const std::string key = link.external_key;
  auto stored = db::create_link_in_tx(tx, db::NewExternalLink{.feature_id = feature_id,
                                                              .system = std::move(link.system),
                                                              .external_key = key,
                                                              .url = std::move(link.url),
                                                              .created_by = actor.id});
  if (!stored) {
    // The conflict alone is reworded, to name the issue; other failures keep their kind and text.
    if (stored.error().kind() == ErrorKind::RecordAlreadyExists) {
      return fail(ServiceError::already_exists(key + " is already linked to this feature"));
    }
    return fail(std::move(stored).error());
  }
  // Recorded from the stored row, since the link's id is not part of the input and is known once
  // the insert has returned.
  auto recorded = record_external_link_activity(
      tx, activities, kExternalLinkAdded,
      "Linked " + stored->external_key + " to feature '" + feature->key + "'", actor, *feature,
      *stored);
  if (!recorded) return fail(std::move(recorded).error());
  return std::move(*stored);
}

Result<std::optional<db::ExternalLinkRow>> delete_external_link_tx(
    db::Executor& tx, const db::ActivityLogRepository& activities, const Uuid& feature_id,
    const Uuid& link_id, const ActingUser& actor) {
  auto feature = feature_in_tx(tx, feature_id);
  if (!feature) return fail(std::move(feature).error());
  auto deleted = db::delete_link_in_tx(tx, feature_id, link_id);
  if (!deleted) return fail(std::move(deleted).error());
  // Leaving before the record keeps a removal that matched nothing out of the activity log; the
  // caller sees none and not an error.
  if (!*deleted) return std::nullopt;
  // The link is already deleted on the transaction here, so a failed record must reach the caller
  // as an error: committing anyway would lose the trace of the removal.
  auto recorded = record_external_link_activity(
      tx, activities, kExternalLinkRemoved,
      "Unlinked " + (*deleted)->external_key + " from feature '" + feature->key + "'", actor,
      *feature, **deleted);
  if (!recorded) return fail(std::move(recorded).error());
  return std::move(*deleted);
}

}  // namespace quorvel::logic
