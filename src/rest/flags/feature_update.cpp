// The body's key, type, stages, relationships and dependencies replace what is stored; most
// descriptive fields keep their stored values when left out. Field rules run first, then the
// freeze check per stage environment (its records stay whatever follows), then one transaction
// that locks the flag row before reading it. After the commit a renamed flag's old key is
// announced as removed before the flag is announced under its new key, and the flag's kind is
// queued for an AI judgment of its new content.
#include "rest/flags/feature_update.hpp"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "logic/flags/feature.hpp"
#include "logic/flags/feature_input_text.hpp"
#include "logic/flags/feature_update_tx.hpp"
#include "logic/governance/freeze.hpp"
#include "logic/integrations/judgment/flag_kind.hpp"
#include "rest/access/caller.hpp"
#include "rest/flags/feature_body.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/json_body.hpp"
#include "rest/own_transaction.hpp"

namespace quorvel::rest {
namespace {

// Absent or null keeps; a text blank once trimmed clears; any other text is stored trimmed.
json::Maybe<std::string> updated_flag_text(const std::optional<std::string>& value) {
  if (!value) return json::Maybe<std::string>::absent();
  auto trimmed = logic::normalize_optional_text(*value);
  if (!trimmed) return json::Maybe<std::string>::null();
  return json::Maybe<std::string>::of(std::move(*trimmed));
}

logic::FeatureUpdate assemble_update(const Uuid& id, const Uuid& team_id, std::string key,
                                     UpdateFeatureRequest body,
                                     const std::vector<ValidatedStage>& stages,
                                     const std::vector<std::string>& dependencies) {
  logic::FeatureUpdate update{.team_id = team_id, .relationships = std::move(body.relationships)};
  for (const auto& stage : stages) {
    std::optional<Uuid> stage_id;
    if (stage.id) stage_id = Uuid::parse(*stage.id).value();
    update.stages.push_back(
        logic::PreparedStage{.id = stage_id,
                             .environment_id = Uuid::parse(stage.environment_id).value(),
                             .order_index = stage.order_index,
                             .position = stage.position});
  }
  for (const auto& dependency : dependencies) {
    update.dependencies.push_back(Uuid::parse(dependency).value());
  }
  auto& changes = update.changes;
  changes.id = id;
  changes.key = std::move(key);
  changes.description = std::move(body.description);
  changes.feature_type = body.feature_type;
  if (body.lifecycle_stage)
    changes.lifecycle_stage = std::string(db::db_text(*body.lifecycle_stage));
  // Normalised as at creation, so that the tag filters of the listings find them.
  if (body.tags) changes.tags = logic::normalize_tags(*body.tags);
  changes.owner = updated_flag_text(body.owner);
  changes.purpose = updated_flag_text(body.purpose);
  changes.reference_url = updated_flag_text(body.reference_url);
  changes.cleanup_reason = updated_flag_text(body.cleanup_reason);
  if (body.expires_at) changes.expires_at = json::Maybe<Timestamp>::of(*body.expires_at);
  changes.flag_kind = std::move(body.flag_kind);
  changes.archive_confirmed = body.archive_confirmation;
  changes.variants = std::move(body.variants);
  return update;
}

}  // namespace

http::HandlerResult update_feature(http::RequestContext& context) {
  auto body = read_json_body(context.request(), decode_update_feature, /*accept_sequence=*/true);
  if (!body) return std::unexpected(std::move(body.error()));
  if (!trimmed_length_within(body->key, 3, 100)) {
    return std::unexpected(
        ApiError::invalid_input("Feature key must be between 3 and 100 characters"));
  }
  if (auto valid = validate_variants(body->variants); !valid) {
    return std::unexpected(std::move(valid).error());
  }
  auto id = parse_id(context.param("id").value_or(""), "feature id");
  if (!id) return std::unexpected(std::move(id).error());

  const auto& app = context.app();
  auto stored = app.features->get_feature(id->to_string());
  if (!stored) return std::unexpected(ApiError::from(std::move(stored).error()));
  // Exact lookups by key must find the flag, so the key is kept without its outer blanks.
  std::string key(text::trim(body->key));
  auto namesakes = app.features->find_features_by_key(stored->team_id, key);
  if (!namesakes) return std::unexpected(ApiError::from(std::move(namesakes).error()));
  for (const auto& namesake : *namesakes) {
    if (namesake.id != stored->id) {
      return std::unexpected(ApiError::conflict("Feature with key '" + key + "' already exists"));
    }
  }

  auto links = validate_feature_links(body->stages, body->relationships, body->dependencies);
  if (!links) return std::unexpected(std::move(links).error());
  if (auto allowed = check_variants_allowed(body->feature_type, body->variants); !allowed) {
    return std::unexpected(std::move(allowed).error());
  }
  auto caller = require_caller(context);
  if (!caller) return std::unexpected(std::move(caller).error());
  auto team_id = parse_id(stored->team_id, "feature team id");
  if (!team_id) return std::unexpected(std::move(team_id).error());

  std::vector<Uuid> environments;
  for (const auto& stage : links->stages) {
    auto environment = parse_id(stage.environment_id, "environment_id");
    if (!environment) return std::unexpected(std::move(environment).error());
    environments.push_back(*environment);
  }
  auto overrides = check_configuration_freezes(app, *team_id, *id, stored->key, environments,
                                               *caller, body->freeze_override_reason);
  if (!overrides) return std::unexpected(std::move(overrides).error());

  const logic::FeatureActor actor{.name = caller->username, .id = caller->user_id};
  auto updated = in_own_transaction(app, [&](db::Tx& tx) {
    auto update =
        assemble_update(*id, *team_id, key, std::move(*body), links->stages, links->dependencies);
    return logic::update_feature_with_version(tx, *app.activities, std::move(update), actor);
  });
  if (!updated) return std::unexpected(std::move(updated).error());

  if (updated->feature.key != updated->old_key) {
    app.features->publish_feature_removal(*team_id, updated->old_key);
  }
  feature_handler_step(*app.features, *id);
  for (const auto& passed : *overrides) record_change_justification(app.judgments.get(), passed);
  auto record = feature_record_from_row(updated->feature);
  if (updated->archived && updated->cleanup_reason) {
    record_flag_change_justification(app.judgments.get(), updated->activity_id,
                                     *updated->cleanup_reason, record,
                                     logic::judgment::ReasonKind::ArchiveCleanup);
  }
  logic::judgment::queue_flag_kind_judgment(app.ai.get(), record, *team_id);

  auto answer = load_feature_for_handler(std::move(record), *app.features);
  if (!answer) return std::unexpected(std::move(answer).error());
  return http::Response::json(200, logic::to_json(*answer));
}

}  // namespace quorvel::rest
