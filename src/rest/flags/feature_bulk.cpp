/*
 * Runs one action over a list of flags in a single transaction and answers with the outcome as
 * JSON. The decoder settles the shape of the body, then the handler checks the team id, the list
 * size and each flag id, so a malformed request ends before a transaction begins. The logic layer
 * hands back results per flag, export rows and the ids that changed. Those ids are published only
 * once the commit has succeeded.
 */
#include "rest/flags/feature_bulk.hpp"

#include <array>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/app_state.hpp"
#include "core/json.hpp"
#include "core/time.hpp"
#include "database/transaction.hpp"
#include "logic/flags/feature.hpp"
#include "rest/access/caller.hpp"
#include "rest/flags/feature_body.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/json_body.hpp"

namespace quorvel::rest {
namespace {

// enumeration_word hands on values that are neither form of a word, so the string test must stand
// before get_ref, which throws on another type. The number 5, for example, comes through unchanged
// and is refused here as an invalid type.
json::Decoded<logic::BulkFeatureAction> read_bulk_action(const json::Json& value) {
  auto word = enumeration_word(value);
  if (!word) return std::unexpected(std::move(word.error()));
  if (!word->is_string()) return std::unexpected(json::invalid_type(*word, "a string"));
  const auto& text = word->get_ref<const std::string&>();
  if (auto action = logic::parse_bulk_action(text)) return *action;
  // These words only feed the refusal, while parse_bulk_action decides what is accepted. A new
  // action has to be added in both places.
  static constexpr std::array<std::string_view, 5> kWords = {
      "update_owner", "update_tags", "update_lifecycle", "archive", "export"};
  return std::unexpected(json::unknown_variant(text, kWords));
}

json::Decoded<db::LifecycleStage> read_bulk_lifecycle(const json::Json& value) {
  auto word = enumeration_word(value);
  if (!word) return std::unexpected(std::move(word.error()));
  return db::read_lifecycle_stage(*word);
}

nlohmann::ordered_json bulk_answer(const logic::BulkFeatureActionOutcome& outcome) {
  auto results = nlohmann::ordered_json::array();
  for (const auto& result : outcome.results) {
    // An inner pair that starts with a string is what makes the library build an object from the
    // braces instead of an array.
    results.push_back(nlohmann::ordered_json{
        {"featureId", result.feature_id.to_string()},
        {"featureKey", json::or_null(result.feature_key)},
        {"status", result.success ? "success" : "failed"},
        {"message", result.message},
        {"warnings", result.warnings},
    });
  }
  // The double braces matter: with a single pair this would become a two-element array.
  nlohmann::ordered_json answer{{"results", std::move(results)}};
  // Without rows the key is left out altogether, so clients must read a missing exportRows as
  // nothing exported.
  if (!outcome.export_rows.empty()) {
    auto rows = nlohmann::ordered_json::array();
    for (const auto& row : outcome.export_rows) {
      // Both arms of the expiresAt choice are wrapped because a conditional needs one common type.
      // A flag without an expiry gets null and keeps the key.
      rows.push_back(nlohmann::ordered_json{
          {"id", row.id.to_string()},
          {"key", row.key},
          {"lifecycleStage", row.lifecycle_stage},
          {"owner", json::or_null(row.owner)},
          {"purpose", json::or_null(row.purpose)},
          {"referenceUrl", json::or_null(row.reference_url)},
          {"expiresAt",
           row.expires_at ? nlohmann::ordered_json(format_rfc3339(*row.expires_at, Rfc3339Style::Z))
                          : nlohmann::ordered_json(nullptr)},
          {"tags", row.tags},
      });
    }
    answer["exportRows"] = std::move(rows);
  }
  return answer;
}

http::HandlerResult bulk_feature_action(http::RequestContext& context) {
  auto body = read_json_body(context.request(), decode_bulk_feature_action);
  if (!body) return std::unexpected(std::move(body.error()));
  auto team_id = parse_id(context.param("team_id").value_or(""), "team_id");
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  // The decoder accepts an empty array because the key is present, so this is where it is refused.
  if (body->feature_ids.empty()) {
    return std::unexpected(ApiError::invalid_input("featureIds is required"));
  }
  // A list of exactly the limit passes, and repeated ids count. The number in the message is
  // written by hand and has to change together with the constant.
  if (body->feature_ids.size() > logic::kMaxBulkFeatureIds) {
    return std::unexpected(ApiError::invalid_input("featureIds must hold at most 500 ids"));
  }
  // Owner and tags are moved out of the body, but feature_ids stays whole for the loop below. A
  // confirmation that was not given counts as false.
  logic::BulkFeatureActionInput input{
      .team_id = *team_id,
      .action = body->action,
      .owner = std::move(body->owner),
      .tags = std::move(body->tags),
      .lifecycle_stage = body->lifecycle_stage,
      .archive_confirmation = body->archive_confirmation.value_or(false),
      .actor = acting_user(context)};
  input.feature_ids.reserve(body->feature_ids.size());
  // One unreadable id refuses the whole request instead of becoming a failed result. Order and
  // duplicates are kept.
  for (const auto& text : body->feature_ids) {
    auto id = parse_id(text, "feature id");
    if (!id) return std::unexpected(std::move(id.error()));
    input.feature_ids.push_back(*id);
  }

  const auto& app = context.app();
  auto tx = app.pool->begin();
  if (!tx) return std::unexpected(internal_failure("Failed to begin transaction: ", tx.error()));
  // A flag that could not be changed is reported inside the outcome and still leads to a 200. Only
  // a failure of the run as a whole takes the error path and skips the commit.
  auto outcome = logic::apply_bulk_feature_action(*tx, *app.activities, input);
  if (!outcome)
    return std::unexpected(internal_failure(outcome.error().step, outcome.error().error));
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(internal_failure("Failed to commit transaction: ", committed.error()));
  }
  // Publishing before the commit could announce a change that is then not stored.
  for (const auto& id : outcome->changed_features) app.features->publish_feature(id);
  return http::Response::json(200, bulk_answer(*outcome));
}

}  // namespace

// Keys are read one after another and the first failure ends the decoding. A body of {"action": 5}
// is therefore refused for its missing featureIds, not for the type of its action.
json::Decoded<BulkFeatureActionRequest> decode_bulk_feature_action(const json::Json& value) {
  if (!value.is_object()) {
    return std::unexpected(json::invalid_type(value, "struct BulkFeatureActionRequest"));
  }
  BulkFeatureActionRequest request;
  auto feature_ids = json::required<std::vector<std::string>>(value, "featureIds");
  if (!feature_ids) return std::unexpected(std::move(feature_ids.error()));
  request.feature_ids = std::move(*feature_ids);

  const json::Json* action = json::find(value, "action");
  // The struct's Export default never stands in for a missing action. An explicit null counts as
  // present and is then refused by read_bulk_action because it is not a string.
  if (action == nullptr) return std::unexpected(json::missing_field("action"));
  auto read_action = read_bulk_action(*action);
  if (!read_action) return std::unexpected(std::move(read_action.error()));
  request.action = *read_action;

  auto owner = json::optional<std::string>(value, "owner");
  if (!owner) return std::unexpected(std::move(owner.error()));
  request.owner = std::move(*owner);
  auto tags = json::optional<std::vector<std::string>>(value, "tags");
  if (!tags) return std::unexpected(std::move(tags.error()));
  request.tags = std::move(*tags);
  // Null has to be caught here, since read_bulk_lifecycle treats whatever it receives as a stage
  // word.
  if (const json::Json* stage = json::find(value, "lifecycleStage");
      stage != nullptr && !stage->is_null()) {
    auto read_stage = read_bulk_lifecycle(*stage);
    if (!read_stage) return std::unexpected(std::move(read_stage.error()));
    request.lifecycle_stage = *read_stage;
  }
  auto confirmation = json::optional<bool>(value, "archiveConfirmation");
  if (!confirmation) return std::unexpected(std::move(confirmation.error()));
  request.archive_confirmation = *confirmation;
  return request;
}

std::vector<http::Route> feature_bulk_routes() {
  return {
      {.method = "POST",
       .pattern = "/api/v1/teams/{team_id}/features/bulk-actions",
       .operation = "bulk_feature_action",
       .handler = bulk_feature_action},
  };
}

}  // namespace quorvel::rest
