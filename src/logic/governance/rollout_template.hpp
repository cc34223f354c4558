// Rollout templates: named stage plans for rolling a flag out across environments. Teams keep
// their own; five built-ins ship with the server and have no rows. A plan is only stored, listed
// and previewed here: nothing applies a template to a flag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/governance/rollout_template.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/flags/feature_request.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

inline constexpr std::string_view kRolloutTemplateLogTarget =
    "cindral_backend::rest::rollout_template";

inline constexpr std::string_view kRolloutTemplateManagementRefused =
    "Only system admins or Team Admin users can manage rollout templates";
inline constexpr std::string_view kRolloutTemplateNameTaken =
    "Rollout template name already exists";
inline constexpr std::string_view kStoredRolloutTemplateConfigInvalid =
    "Stored rollout template config is invalid";

// What a plan leaves open for whoever rolls it out. Texts are kept as sent.
struct RolloutTemplateVariables {
  std::vector<std::string> environment_ids;
  std::optional<std::vector<std::int32_t>> percentages;
  std::optional<bool> approval_required;
  std::optional<std::string> metric_gate;
  std::optional<std::string> schedule;
  bool operator==(const RolloutTemplateVariables&) const = default;

  // `environmentIds` required; the other four optional, null as absent.
  static json::Decoded<RolloutTemplateVariables> decode(const json::Json& value);
  // All five members in declaration order, absent ones as null.
  nlohmann::ordered_json serialize() const;
};

// A stage plan: stages linked by order index, and optional variables.
struct RolloutTemplateConfig {
  std::vector<CreateFeatureStageRequest> stages;
  std::vector<CreateRelationshipRequest> relationships;
  std::optional<RolloutTemplateVariables> variables;

  // `stages` and `relationships` required, `variables` optional (null as absent); unknown keys
  // skipped. Reads request bodies and stored values alike.
  static json::Decoded<RolloutTemplateConfig> from_value(const json::Json& value);
  // The stored form: every key present, absent values as null, skipped keys gone.
  nlohmann::ordered_json to_value() const;
};

// The stages and relationships of a plan as stored plans and previews write them: arrays of
// objects with every key present, absent values as null.
nlohmann::ordered_json rollout_stages_json(std::span<const CreateFeatureStageRequest> stages);
nlohmann::ordered_json rollout_relationships_json(
    std::span<const CreateRelationshipRequest> relationships);

// The findings of a plan, none when it is acceptable: a missing stage alone; else the first
// stage fault alone; else the first relationship fault alone; else the relationship count and
// the first repeated environment or order index, each when it fails. Syntax only: nothing is
// looked up.
std::vector<std::string> validate_rollout_template_config(const RolloutTemplateConfig& config);

// The variables a stored configuration answers: its own, or an empty environment list and
// nothing else when it has none or does not decode.
RolloutTemplateVariables stored_rollout_template_variables(const nlohmann::json& config);

// --- built-in templates --------------------------------------------------------------------

struct SystemRolloutTemplate {
  std::string_view key;  // also its id
  std::string_view name;
  std::string_view description;
  std::string_view template_type;  // the key
  std::optional<std::span<const std::int32_t>> default_percentages;
  std::optional<std::string_view> default_metric_gate;
  std::optional<std::string_view> default_schedule;
  bool approval_required = false;
};

// In the order the list answers them.
extern const std::array<SystemRolloutTemplate, 5> SYSTEM_ROLLOUT_TEMPLATES;

// The built-in whose key is exactly `key` (case-sensitive, untrimmed).
const SystemRolloutTemplate* find_system_template(std::string_view key);

// The built-in's defaults as variables: no environments, its approval flag always given.
RolloutTemplateVariables system_template_variables(const SystemRolloutTemplate& system);

// The built-in expanded for the caller's variables: what the caller left out filled from the
// built-in's defaults; one stage per environment (as many as the template type allows), laid
// out left to right and chained in order.
RolloutTemplateConfig build_system_template_config(const SystemRolloutTemplate& system,
                                                   const RolloutTemplateVariables& variables);

// --- creation ------------------------------------------------------------------------------

struct CreateRolloutTemplateRequest {
  std::string name;
  std::optional<std::string> description;
  std::optional<std::string> template_type;  // absent: "custom"
  RolloutTemplateConfig config;
};

// An administrator or a holder of the Team Admin role (is_team_admin).
bool may_manage_rollout_templates(const AuthenticatedUser& caller);

// Whether the caller may manage rollout templates; a refusal is recorded as the caller's
// `policy_deny` (for the team when the path named one) before the caller answers it.
bool admit_rollout_template_manager(const std::shared_ptr<db::Pool>& pool,
                                    const AuthenticatedUser& caller,
                                    const std::optional<Uuid>& team_id);

// The template to store, checked in this order: the team id ("invalid team_id"), the trimmed
// name (3 to 100 characters), the plan's findings joined by "; ", its stored form, the type (at
// most 50 characters). The trimmed name is stored; the description and the type as sent.
Result<db::NewRolloutTemplate> validate_create_rollout_template(
    const CreateRolloutTemplateRequest& request, std::string_view team_id, const Uuid& created_by);

// Stores the template and its `rollout_template.created` record on `tx`. A team that does not
// exist is NotFound with its id; a name the team has in any letter case is RecordAlreadyExists
// "Rollout template name already exists". A failure leaves `tx` to be rolled back.
Result<db::RolloutTemplateRow> create_rollout_template_tx(db::Executor& tx,
                                                          const db::NewRolloutTemplate& created,
                                                          const ActingUser& actor);

// --- reads ---------------------------------------------------------------------------------

// The team's stored templates in the order the list answers them.
Result<std::vector<db::RolloutTemplateRow>> list_rollout_templates(db::Executor& executor,
                                                                   const Uuid& team_id);

struct RolloutTemplatePreviewRequest {
  std::optional<std::string> template_id;    // a built-in's key or a stored template's id
  std::optional<std::string> template_type;  // a built-in's key
  RolloutTemplateVariables variables;
};

struct RolloutTemplatePreview {
  std::string template_id;
  std::string template_name;
  std::string template_type;
  std::vector<CreateFeatureStageRequest> stages;
  std::vector<CreateRelationshipRequest> relationships;
  RolloutTemplateVariables variables;
  std::vector<std::string> validation_errors;
};

// The plan a template makes, with its findings, storing nothing. The template is the built-in
// that `template_id`, else `template_type`, names; else the team's stored template whose id
// `template_id` is ("invalid template_id" when it is none, NotFound when the team has no such
// template); else "templateId or templateType is required". A built-in is expanded for the
// request's variables; a stored plan is answered as stored, with the request's variables only
// when it has none. None when the stored configuration does not decode.
Result<std::optional<RolloutTemplatePreview>> preview_rollout_template(
    db::Executor& executor, const Uuid& team_id, const RolloutTemplatePreviewRequest& request);

}  // namespace quorvel::logic
