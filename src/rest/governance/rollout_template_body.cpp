/*
 * Decodes the creation and preview bodies of rollout templates and writes templates and previews
 * as JSON. Decoding goes through json::read_record, with each field addressed by its position in a
 * key table. Stored rows and built-ins are both brought into a RolloutTemplateResponse first, so
 * one serialize writes either kind. The answers use ordered_json, which keeps insertion order, so
 * the order of the assignments is the order of the keys.
 */
#include "rest/governance/rollout_template_body.hpp"

#include <array>
#include <string_view>
#include <utility>

#include "core/json_record.hpp"

namespace quorvel::rest {
namespace {

// Writes an absent time as an explicit null, which is what a built-in template shows for both of
// its times.
nlohmann::ordered_json rollout_template_time(const std::optional<Timestamp>& at) {
  return at ? nlohmann::ordered_json(format_rfc3339(*at, Rfc3339Style::Z))
            : nlohmann::ordered_json(nullptr);
}

}  // namespace

json::Decoded<logic::CreateRolloutTemplateRequest> decode_create_rollout_template(
    const json::Json& body) {
  // The numbers passed to required and optional below are positions in this table: 0 is "name", 3
  // is "config". Adding or moving a key means renumbering those calls.
  static constexpr std::array<std::string_view, 4> kKeys = {"name", "description", "templateType",
                                                            "config"};
  auto fields = json::read_record(body, "CreateRolloutTemplateRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  logic::CreateRolloutTemplateRequest request;
  fields->required(0, request.name, json::read_string);
  fields->optional(1, request.description, json::read_string);
  fields->optional(2, request.template_type, json::read_string);
  fields->required(3, request.config, logic::RolloutTemplateConfig::from_value);
  // The outcomes of the field calls above are not looked at one by one; finish gives the verdict,
  // either the filled request or the error.
  return fields->finish(std::move(request));
}

json::Decoded<logic::RolloutTemplatePreviewRequest> decode_rollout_template_preview(
    const json::Json& body) {
  // Numbered on its own, apart from the creation table: "templateType" is 1 here but 2 there.
  static constexpr std::array<std::string_view, 3> kKeys = {"templateId", "templateType",
                                                            "variables"};
  auto fields = json::read_record(body, "RolloutTemplatePreviewRequest", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  logic::RolloutTemplatePreviewRequest request;
  fields->optional(0, request.template_id, json::read_string);
  fields->optional(1, request.template_type, json::read_string);
  fields->required(2, request.variables, logic::RolloutTemplateVariables::decode);
  return fields->finish(std::move(request));
}

// Takes the row by value so that its texts can be moved out. The configuration is only read, to
// extract the variables.
RolloutTemplateResponse RolloutTemplateResponse::from_row(db::RolloutTemplateRow row) {
  return RolloutTemplateResponse{
      .id = row.id.to_string(),
      .team_id = row.team_id ? std::optional<std::string>(row.team_id->to_string()) : std::nullopt,
      .name = std::move(row.name),
      .description = std::move(row.description),
      .template_type = std::move(row.template_type),
      .is_system = row.is_system,
      .variables = logic::stored_rollout_template_variables(row.config),
      .created_at = row.created_at,
      .updated_at = row.updated_at};
}

// The key stands where a stored template has its UUID, so a client cannot count on every listed id
// being a UUID.
RolloutTemplateResponse system_template_response(const logic::SystemRolloutTemplate& built_in) {
  return RolloutTemplateResponse{.id = std::string(built_in.key),
                                 .team_id = std::nullopt,
                                 .name = std::string(built_in.name),
                                 .description = std::string(built_in.description),
                                 .template_type = std::string(built_in.template_type),
                                 .is_system = true,
                                 .variables = logic::system_template_variables(built_in),
                                 .created_at = std::nullopt,
                                 .updated_at = std::nullopt};
}

// Every key is written each time, with null for an absent team, description or time.
nlohmann::ordered_json RolloutTemplateResponse::serialize() const {
  nlohmann::ordered_json answer;
  answer["id"] = id;
  answer["teamId"] = json::or_null(team_id);
  answer["name"] = name;
  answer["description"] = json::or_null(description);
  answer["templateType"] = template_type;
  answer["isSystem"] = is_system;
  answer["variables"] = variables.serialize();
  answer["createdAt"] = rollout_template_time(created_at);
  answer["updatedAt"] = rollout_template_time(updated_at);
  return answer;
}

// Validation errors travel in the body beside the stages, so a preview that has some is still an
// ordinary answer and not an ApiError.
nlohmann::ordered_json rollout_template_preview_json(const logic::RolloutTemplatePreview& preview) {
  nlohmann::ordered_json answer;
  answer["templateId"] = preview.template_id;
  answer["templateName"] = preview.template_name;
  answer["templateType"] = preview.template_type;
  answer["stages"] = logic::rollout_stages_json(preview.stages);
  answer["relationships"] = logic::rollout_relationships_json(preview.relationships);
  answer["variables"] = preview.variables.serialize();
  answer["validationErrors"] = preview.validation_errors;
  return answer;
}

}  // namespace quorvel::rest
