/*
 * Builds a stored flag from a create request on the caller's transaction. The request's texts are
 * parsed and normalised, the dependency checks run on the parsed ids, the flag is inserted, and
 * the activity is written last because it carries the id that the insert returns. The first step
 * that fails ends the work with its own error. After such an error the caller must not commit,
 * since a failed activity leaves the inserted flag in the still open transaction.
 */
#include "logic/flags/feature_create_tx.hpp"

#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/text.hpp"
#include "database/flags/feature_repository.hpp"
#include "logic/flags/dependency_graph.hpp"
#include "logic/flags/feature_id_text.hpp"
#include "logic/flags/feature_input_text.hpp"
#include "logic/flags/feature_stage_tree.hpp"

namespace quorvel::logic {
namespace {

// Absent and blank texts both end as none: "  ops " is kept as "ops", while "   " gives no value.
std::optional<std::string> created_flag_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  return normalize_optional_text(*value);
}

}  // namespace

Result<Uuid> create_feature_with_activity(db::Tx& tx, const db::ActivityLogRepository& activities,
                                          const Uuid& team_id, CreateFeatureRequest request,
                                          const std::optional<FeatureActor>& actor) {
  // Exact lookups by key must find the flag, so the key is kept without its outer blanks.
  const std::string key(text::trim(request.key));
  // Stages and dependency ids are converted before the first statement on `tx`, so a malformed one
  // is refused without any query.
  auto stages = build_stage_tree(request.stages, request.relationships);
  if (!stages) return fail(std::move(stages).error());
  auto dependencies = parse_feature_id_texts(request.dependencies);
  if (!dependencies) return fail(std::move(dependencies).error());

  // The new flag's id is known only once the insert returns it, so a fresh random one is passed to
  // the check.
  if (auto graph = validate_dependency_graph(tx, key, *dependencies, team_id, Uuid::v4()); !graph) {
    return fail(std::move(graph).error());
  }
  if (auto boolean = validate_boolean_dependencies(tx, key, {}, *dependencies); !boolean) {
    return fail(std::move(boolean).error());
  }

  // The stages and dependencies are moved out here, so the checks that read them have to stay
  // above; the key is copied because the activity still needs it.
  db::NewFeature feature{
      .key = key,
      .lifecycle_stage =
          std::string(db::db_text(request.lifecycle_stage.value_or(db::LifecycleStage::Active))),
      .tags = request.tags ? normalize_tags(*request.tags) : std::vector<std::string>{},
      .stages = std::move(*stages),
      .dependencies = std::move(*dependencies),
      .description = std::move(request.description),
      .owner = created_flag_text(request.owner),
      .purpose = created_flag_text(request.purpose),
      .reference_url = created_flag_text(request.reference_url),
      .cleanup_reason = created_flag_text(request.cleanup_reason),
      .variants = std::move(request.variants),
      .team_id = team_id,
      .expires_at = request.expires_at,
      .feature_type = request.feature_type,
      .flag_kind = request.flag_kind,
  };
  auto created = db::create_feature_in_transaction(tx, std::move(feature));
  if (!created) return fail(std::move(created).error());

  const std::string id = created->to_string();
  auto logged = activities.log_activity_in(
      tx, db::NewActivity{
              .activity_type = "feature_created",
              .entity_type = "feature",
              .entity_id = id,
              .actor_id = actor ? std::optional<Uuid>(actor->id) : std::nullopt,
              .actor_name = actor ? std::optional<std::string>(actor->name) : std::nullopt,
              .description = "Created feature '" + key + "'",
              .metadata = nlohmann::json{
                  {"feature_id", id}, {"feature_key", key}, {"team_id", team_id.to_string()}}});
  if (!logged) return fail(std::move(logged).error());
  return *created;
}

}  // namespace quorvel::logic
