// Flag create, update and delete of the feature service.
#include <fmt/format.h>

#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "logic/audit/activity_logger.hpp"
#include "logic/delivery/feature_updates.hpp"
#include "logic/flags/feature.hpp"
#include "logic/flags/feature_id_text.hpp"
#include "logic/flags/feature_input_text.hpp"
#include "logic/flags/feature_stage_tree.hpp"
#include "logic/flags/feature_tx.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kFeatureWriteLogTarget = "cindral_backend::logic::feature";
// The stage tree and the dependency ids of a create or an update; a stage fault is reported
// before a dependency fault.
struct ParsedFeatureLinks {
  std::vector<db::NewFeatureStage> stages;
  std::vector<Uuid> dependencies;
};

Result<ParsedFeatureLinks> parse_feature_links(
    std::span<const CreateFeatureStageRequest> stages,
    std::span<const CreateRelationshipRequest> relationships,
    std::span<const std::string> dependencies) {
  auto tree = build_stage_tree(stages, relationships);
  if (!tree) return fail(std::move(tree).error());
  auto ids = parse_feature_id_texts(dependencies);
  if (!ids) return fail(std::move(ids).error());
  return ParsedFeatureLinks{.stages = std::move(*tree), .dependencies = std::move(*ids)};
}

// Blank texts count as absent.
std::optional<std::string> created_optional_text(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return normalize_optional_text(*text);
}

// Absent stays absent (keep), null stays null (clear), a blank text becomes null.
json::Maybe<std::string> changed_optional_text(const json::Maybe<std::string>& change) {
  // has_value() is false for absent and for null alike. Returning the change itself keeps the two
  // apart, which a freshly built value would not.
  if (!change.has_value()) return change;
  auto normalized = normalize_optional_text(change.value());
  if (!normalized) return json::Maybe<std::string>::null();
  return json::Maybe<std::string>::of(std::move(*normalized));
}

// Without an actor the activity and the notification carry no actor id; the write itself goes
// ahead.
std::optional<Uuid> feature_write_actor_id(const std::optional<FeatureActor>& actor) {
  if (!actor) return std::nullopt;
  return actor->id;
}

std::optional<std::string> feature_write_actor_name(const std::optional<FeatureActor>& actor) {
  if (!actor) return std::nullopt;
  return actor->name;
}

// The change stands without its record; the record's loss is logged where it is noticed.
void record_feature_write_activity(const db::ActivityLogRepository& activities,
                                   std::string_view activity_type, const std::string& feature_id,
                                   const std::optional<FeatureActor>& actor,
                                   std::string description, nlohmann::json metadata) {
  auto written = log_feature_activity(activities, activity_type, feature_id,
                                      feature_write_actor_id(actor),
                                      feature_write_actor_name(actor), std::move(description),
                                      std::move(metadata));
  // The failure goes to the log and not to the caller, because the flag change has already
  // succeeded by the time this runs. Deleting differs: its activity is part of the transaction and
  // can fail it.
  if (!written) {
    log::get(kFeatureWriteLogTarget)
        ->error("Failed to record {} activity for feature {}: {}", activity_type, feature_id,
                written.error().message());
  }
}

NotificationRequest feature_created_notification(const std::string& feature_id,
                                                 const std::string& key, const Uuid& team_id,
                                                 const std::optional<std::string>& created_by,
                                                 const std::optional<FeatureActor>& actor) {
  const std::string team_text = team_id.to_string();
  // A known creator gives "X created feature 'k' for team 't'."; without one the sentence turns
  // passive and names nobody.
  std::string message =
      created_by ? fmt::format("{} created feature '{}' for team '{}'.", *created_by, key,
                               team_text)
                 : fmt::format("Feature '{}' was created for team '{}'.", key, team_text);
  // `created_by` is written as null when unknown rather than left out, so the metadata has the
  // same keys either way.
  return NotificationRequest{
      .notification_type = "feature_created",
      .subject = fmt::format("Feature created: {}", key),
      .message = std::move(message),
      .metadata = nlohmann::json{{"feature_id", feature_id},
                                 {"feature_key", key},
                                 {"team_id", team_text},
                                 {"created_by", created_by ? nlohmann::json(*created_by)
                                                           : nlohmann::json(nullptr)}},
      .team_id = team_id,
      .actor_id = feature_write_actor_id(actor),
  };
}

}  // namespace

// Parses the ids and links, stores the flag, then records the activity and notifies. Only the
// steps up to the store can fail the call; a lost activity record does not, and the new id is
// still returned.
Result<std::string> FeatureLogic::create_feature(std::string_view team_id,
                                                 CreateFeatureRequest request,
                                                 const std::optional<FeatureActor>& actor) const {
  auto team = parse_feature_id_text(team_id);
  if (!team) return fail(std::move(team).error());
  // Checked before the repository is called, so a malformed team id, stage or dependency stores
  // nothing.
  auto links = parse_feature_links(request.stages, request.relationships, request.dependencies);
  if (!links) return fail(std::move(links).error());

  // Copied because the next statement moves the request's key into the new record, while the
  // activity and the notification still name it.
  const std::string key = request.key;
  // Fields the request leaves out get their defaults here: the lifecycle stage becomes active and
  // the tags an empty list. Tags that are given are normalized, and blank owner, purpose, link and
  // cleanup texts are stored as absent.
  db::NewFeature feature{
      .key = std::move(request.key),
      .lifecycle_stage =
          std::string(db::db_text(request.lifecycle_stage.value_or(db::LifecycleStage::Active))),
      .tags = request.tags ? normalize_tags(*request.tags) : std::vector<std::string>{},
      .stages = std::move(links->stages),
      .dependencies = std::move(links->dependencies),
      .description = std::move(request.description),
      .owner = created_optional_text(request.owner),
      .purpose = created_optional_text(request.purpose),
      .reference_url = created_optional_text(request.reference_url),
      .cleanup_reason = created_optional_text(request.cleanup_reason),
      .variants = std::move(request.variants),
      .team_id = *team,
      .expires_at = request.expires_at,
      .feature_type = request.feature_type,
      .flag_kind = request.flag_kind,
  };
  auto created = features_->create_feature(std::move(feature));
  if (!created) return fail(std::move(created).error());
  const std::string id = created->to_string();

  record_feature_write_activity(activities_, "feature_created", id, actor,
                                fmt::format("Created feature '{}'", key),
                                {{"feature_id", id},
                                 {"feature_key", key},
                                 {"team_id", team->to_string()}});

  // The creator's display name is resolved only when a notifier is set, and only for a given
  // actor.
  if (notify_) {
    const auto created_by = actor ? resolve_actor_display_name(actor->name, actor->id, *this)
                                  : std::nullopt;
    notify_(feature_created_notification(id, key, *team, created_by, actor));
  }
  return id;
}

// Parses the input, reads the flag as it was, applies the change, then records it and tells the
// streams. Everything after the update works from the row it returned, since `input` and `changes`
// have been moved from by then.
Result<FeatureResponse> FeatureLogic::update_feature(std::string_view id,
                                                     UpdateFeatureInput input,
                                                     const std::optional<FeatureActor>& actor) const {
  auto feature_id = parse_feature_id_text(id);
  if (!feature_id) return fail(std::move(feature_id).error());
  auto links = parse_feature_links(input.stages, input.relationships, input.dependencies);
  if (!links) return fail(std::move(links).error());

  // A missing lifecycle stage or tag list stays unset here, where create_feature would fill in a
  // default; filling one in would overwrite the flag's stored value on an unrelated edit.
  std::optional<std::string> lifecycle;
  if (input.lifecycle_stage) lifecycle = std::string(db::db_text(*input.lifecycle_stage));
  std::optional<std::vector<std::string>> tags;
  if (input.tags) tags = normalize_tags(*input.tags);
  // Owner, purpose, link and cleanup reason keep the three-way meaning of keep, clear or set.
  // Stages and dependencies have no such form: the parsed lists are handed over even when they are
  // empty.
  db::FeatureChanges changes{
      .id = *feature_id,
      .key = std::move(input.key),
      .description = std::move(input.description),
      .feature_type = input.feature_type,
      .lifecycle_stage = std::move(lifecycle),
      .tags = std::move(tags),
      .owner = changed_optional_text(input.owner),
      .purpose = changed_optional_text(input.purpose),
      .reference_url = changed_optional_text(input.reference_url),
      .cleanup_reason = changed_optional_text(input.cleanup_reason),
      .expires_at = std::move(input.expires_at),
      .flag_kind = std::move(input.flag_kind),
      .stages = std::move(links->stages),
      .dependencies = std::move(links->dependencies),
      .variants = std::move(input.variants),
  };

  // The key the flag had: streams that hold the flag under it must let it go when it changes.
  auto before = features_->get_feature(*feature_id);
  // A failed read ends the call before the flag is changed.
  if (!before) return fail(std::move(before).error());
  auto updated = features_->update_feature(std::move(changes));
  if (!updated) return fail(std::move(updated).error());

  // Taken from the stored row, so the activity does not depend on how the caller spelled the id.
  const std::string id_text = updated->id.to_string();
  record_feature_write_activity(activities_, "feature_updated", id_text, actor,
                                fmt::format("Updated feature '{}'", updated->key),
                                {{"feature_id", id_text}, {"feature_key", updated->key}});

  // A rename from a to b sends the removal of a first and then the flag under b. Without the
  // removal, a stream would go on holding the flag under a as well. Both messages follow the
  // successful update, so a refused change is never announced.
  if (before->key != updated->key) send_feature_removal(updates_, updated->team_id, before->key);
  send_feature_update(*features_, updates_, *updated);
  return feature_row_to_response(*updated);
}

// Reads the flag, deletes it together with its activity in one transaction, commits, and then
// announces the removal.
Result<void> FeatureLogic::delete_feature(std::string_view id,
                                          const std::optional<FeatureActor>& actor) const {
  auto feature_id = parse_feature_id_text(id);
  if (!feature_id) return fail(std::move(feature_id).error());
  // Read before the delete because the key and team are needed afterwards, for the activity text
  // and for the removal message, when the row is gone.
  auto feature = features_->get_feature(*feature_id);
  if (!feature) return fail(std::move(feature).error());

  auto tx = pool_->begin();
  if (!tx) return fail(std::move(tx).error());
  // On failure the transaction is dropped uncommitted: the flag and its activity stay together.
  if (auto deleted = delete_feature_in_transaction(*tx, activities_, feature_id->to_string(),
                                                   feature->key, feature->team_id, actor);
      !deleted) {
    return deleted;
  }
  // The removal is sent only after this succeeds. Sent earlier, it would make streams drop a flag
  // that a failed commit leaves in place.
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed).error());

  send_feature_removal(updates_, feature->team_id, feature->key);
  return {};
}

}  // namespace quorvel::logic
