// The JSON of rollout templates: the creation and preview bodies, a template as the list and
// the creation answer it, and the preview's answer.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/time.hpp"
#include "database/governance/rollout_template_records.hpp"
#include "logic/governance/rollout_template.hpp"

namespace quorvel::rest {

// `name` and `config` required; `description` and `templateType` optional, null as absent.
json::Decoded<logic::CreateRolloutTemplateRequest> decode_create_rollout_template(
    const json::Json& body);
// `variables` required; `templateId` and `templateType` optional, null as absent.
json::Decoded<logic::RolloutTemplatePreviewRequest> decode_rollout_template_preview(
    const json::Json& body);

// One template as answers describe it: its variables, never its stages.
struct RolloutTemplateResponse {
  std::string id;
  std::optional<std::string> team_id;
  std::string name;
  std::optional<std::string> description;
  std::string template_type;
  bool is_system = false;
  logic::RolloutTemplateVariables variables;
  std::optional<Timestamp> created_at;
  std::optional<Timestamp> updated_at;

  // A stored template; a configuration without variables, or one that does not decode,
  // answers an empty environment list and nothing else.
  static RolloutTemplateResponse from_row(db::RolloutTemplateRow row);

  nlohmann::ordered_json serialize() const;
};

// A built-in: its key as id, no team and no times.
RolloutTemplateResponse system_template_response(const logic::SystemRolloutTemplate& built_in);

nlohmann::ordered_json rollout_template_preview_json(const logic::RolloutTemplatePreview& preview);

}  // namespace quorvel::rest
