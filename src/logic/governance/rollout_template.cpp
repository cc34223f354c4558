/*
 * Holds the built-in rollout plans, converts plans between JSON and structs, checks them, and
 * creates and previews templates. Creation and preview share validate_rollout_template_config, but
 * creation refuses a plan with findings while a preview hands them back beside the plan. For
 * creation, validate_create_rollout_template makes the row that create_rollout_template_tx then
 * writes, together with its activity record, on the caller's transaction. A preview either expands
 * a built-in from the constant table and the caller's variables or decodes a stored plan with the
 * same decoder that reads request bodies.
 */
#include "logic/governance/rollout_template.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <utility>

#include "core/json_record.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "database/audit/activity_log.hpp"
#include "database/identity/team.hpp"
#include "logic/access/request_actor.hpp"
#include "logic/flags/stage_list_checks.hpp"

namespace quorvel::logic {
namespace {

// The built-in table keeps spans over these arrays and copies nothing, so they must live as long
// as the table does. The percentages do not set the number of stages: a canary for two
// environments has two stages and still lists 10, 50 and 100.
constexpr std::array<std::int32_t, 3> kTemplatePercentagesCanary = {10, 50, 100};
constexpr std::array<std::int32_t, 1> kTemplatePercentagesFull = {100};
constexpr std::array<std::int32_t, 2> kTemplatePercentagesSplit = {50, 50};

// Stage positions of an expanded built-in: one column per stage, all on one row.
constexpr std::int64_t kTemplateStageColumnWidth = 260;
constexpr std::int64_t kTemplateStageRow = 80;

// Both bounds are inclusive and count characters of the trimmed name.
constexpr std::size_t kTemplateNameMin = 3;
constexpr std::size_t kTemplateNameMax = 100;
constexpr std::size_t kTemplateTypeMax = 50;  // the column's width
constexpr std::size_t kTemplatePositionMax = 50;
constexpr std::string_view kTemplateDefaultType = "custom";

// The most stages a built-in of this type expands to; none for no limit.
std::optional<std::size_t> template_stage_cap(std::string_view template_type) {
  // These are values of template_type. A type not named here gets one stage for each environment
  // the caller lists.
  if (template_type == "simple_on_off") return 1;
  if (template_type == "experiment_rollout") return 2;
  return std::nullopt;
}

// The first fault of a stage, the checks in order.
std::optional<std::string> template_stage_fault(const CreateFeatureStageRequest& stage) {
  if (stage.order_index < 0) return "Stage order_index must be greater than or equal to 0";
  // Trimming is only for the measurement, so a position of blanks alone counts as 0 and is
  // refused, while an accepted one keeps its outer spaces. The text written for a built-in, such
  // as {"x":260,"y":80} with 16 characters, fits easily.
  const auto position = text::char_count(text::trim(stage.position));
  if (position < 1 || position > kTemplatePositionMax) {
    return "Stage position must be between 1 and 50 characters";
  }
  // Checks the form of the id only; an environment that does not exist passes here.
  if (!Uuid::parse(stage.environment_id)) return "invalid environment_id";
  if (stage.id && !Uuid::parse(*stage.id)) return "invalid stage id";
  return std::nullopt;
}

// is_system is fixed to false because only templates inserted for a team are recorded through this
// function.
db::NewActivity template_created_activity(const db::RolloutTemplateRow& row, const Uuid& team_id,
                                          const ActingUser& actor) {
  return db::NewActivity{.activity_type = "rollout_template.created",
                         .entity_type = "rollout_template",
                         .entity_id = row.id.to_string(),
                         .actor_id = actor.id,
                         .actor_name = actor.username,
                         .description = "Created rollout template '" + row.name + "'",
                         .metadata = nlohmann::json{{"team_id", team_id.to_string()},
                                                    {"template_type", row.template_type},
                                                    {"is_system", false}}};
}

RolloutTemplatePreview template_preview_of(std::string template_id, std::string name,
                                           std::string type, RolloutTemplateConfig config,
                                           const RolloutTemplateVariables& asked) {
  // Must run before the initializer below moves the stages out of config; afterwards the plan
  // would look empty and be reported as having no stage.
  auto findings = validate_rollout_template_config(config);
  return RolloutTemplatePreview{
      .template_id = std::move(template_id),
      .template_name = std::move(name),
      .template_type = std::move(type),
      .stages = std::move(config.stages),
      .relationships = std::move(config.relationships),
      .variables = config.variables ? std::move(*config.variables) : asked,
      .validation_errors = std::move(findings),
  };
}

}  // namespace

json::Decoded<RolloutTemplateVariables> RolloutTemplateVariables::decode(const json::Json& value) {
  // The numbers passed to required and optional below are positions in this array, so a key that
  // is moved or inserted here needs the calls changed with it.
  static constexpr std::array<std::string_view, 5> kKeys = {
      "environmentIds", "percentages", "approvalRequired", "metricGate", "schedule"};
  auto fields = json::read_record(value, "RolloutTemplateVariables", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  RolloutTemplateVariables variables;
  fields->required(0, variables.environment_ids, json::read<std::vector<std::string>>);
  fields->optional(1, variables.percentages, json::read<std::vector<std::int32_t>>);
  fields->optional(2, variables.approval_required, json::read_bool);
  fields->optional(3, variables.metric_gate, json::read_string);
  fields->optional(4, variables.schedule, json::read_string);
  return fields->finish(std::move(variables));
}

nlohmann::ordered_json RolloutTemplateVariables::serialize() const {
  // The ordered type keeps keys in the order they are assigned; the plain nlohmann type would sort
  // them by name.
  nlohmann::ordered_json answer;
  answer["environmentIds"] = environment_ids;
  answer["percentages"] = json::or_null(percentages);
  answer["approvalRequired"] = json::or_null(approval_required);
  answer["metricGate"] = json::or_null(metric_gate);
  answer["schedule"] = json::or_null(schedule);
  return answer;
}

json::Decoded<RolloutTemplateConfig> RolloutTemplateConfig::from_value(const json::Json& value) {
  static constexpr std::array<std::string_view, 3> kKeys = {"stages", "relationships", "variables"};
  auto fields = json::read_record(value, "RolloutTemplateConfig", kKeys);
  if (!fields) return std::unexpected(std::move(fields.error()));
  RolloutTemplateConfig config;
  fields->required(0, config.stages,
                   json::array_reader<CreateFeatureStageRequest>(decode_feature_stage));
  fields->required(1, config.relationships,
                   json::array_reader<CreateRelationshipRequest>(decode_relationship));
  // The variables are decoded as part of the plan, so a fault inside them makes the whole plan
  // fail to decode.
  fields->optional(2, config.variables, RolloutTemplateVariables::decode);
  return fields->finish(std::move(config));
}

nlohmann::ordered_json rollout_stages_json(std::span<const CreateFeatureStageRequest> stages) {
  // Starts as an array so that an empty list is written as []; a default-constructed value would
  // be written as null.
  nlohmann::ordered_json written = nlohmann::ordered_json::array();
  for (const auto& stage : stages) {
    nlohmann::ordered_json item;
    item["id"] = json::or_null(stage.id);
    item["environmentId"] = stage.environment_id;
    item["orderIndex"] = stage.order_index;
    item["position"] = stage.position;
    item["bucketingKey"] = json::or_null(stage.bucketing_key);
    written.push_back(std::move(item));
  }
  return written;
}

nlohmann::ordered_json rollout_relationships_json(
    std::span<const CreateRelationshipRequest> relationships) {
  nlohmann::ordered_json written = nlohmann::ordered_json::array();
  for (const auto& relationship : relationships) {
    nlohmann::ordered_json item;
    item["sourceId"] = relationship.source_id;
    item["targetId"] = relationship.target_id;
    written.push_back(std::move(item));
  }
  return written;
}

nlohmann::ordered_json RolloutTemplateConfig::to_value() const {
  nlohmann::ordered_json stored;
  // These three keys must match the ones from_value reads. Stages and relationships are required
  // there, so a plan stored under other names could not be read back.
  stored["stages"] = rollout_stages_json(stages);
  stored["relationships"] = rollout_relationships_json(relationships);
  // The null is wrapped explicitly so that both branches of the conditional have the same type.
  stored["variables"] = variables ? variables->serialize() : nlohmann::ordered_json(nullptr);
  return stored;
}

std::vector<std::string> validate_rollout_template_config(const RolloutTemplateConfig& config) {
  if (config.stages.empty()) return {"Pipeline must have at least one stage"};
  for (const auto& stage : config.stages) {
    // Returns at the first faulty stage, so a plan with several bad stages reports one finding and
    // the caller sees the next only after mending it.
    if (auto fault = template_stage_fault(stage)) return {std::move(*fault)};
  }
  if (auto fault = check_relationship_bounds(config.relationships)) return {std::move(*fault)};
  // From here on findings add up instead of returning early. A plan with a wrong number of links
  // and a repeated environment gets two findings, the count first.
  std::vector<std::string> findings;
  if (auto count = require_nonempty_list(config.stages.size(), config.relationships.size())) {
    findings.push_back(std::move(*count));
  }
  std::vector<StageSlot> slots;
  slots.reserve(config.stages.size());
  for (const auto& stage : config.stages) {
    slots.push_back(
        StageSlot{.environment_id = ID{stage.environment_id}, .order_index = stage.order_index});
  }
  if (auto repeated = validate_unique_stages(slots)) findings.push_back(std::move(*repeated));
  return findings;
}

RolloutTemplateVariables stored_rollout_template_variables(const nlohmann::json& config) {
  auto decoded = RolloutTemplateConfig::from_value(config);
  // A configuration that does not decode is treated like one without variables, and nothing is
  // logged, so the caller can't tell the two apart.
  if (decoded && decoded->variables) return std::move(*decoded->variables);
  return RolloutTemplateVariables{};
}

// --- built-in templates --------------------------------------------------------------------

const std::array<SystemRolloutTemplate, 5> SYSTEM_ROLLOUT_TEMPLATES = {{
    {.key = "simple_on_off",
     .name = "Simple on/off",
     .description = "Single-stage rollout for basic flag activation.",
     .template_type = "simple_on_off"},
    {.key = "canary_10_50_100",
     .name = "Canary 10-50-100",
     .description = "Three-step progressive rollout with 10%, 50%, and 100% checkpoints.",
     .template_type = "canary_10_50_100",
     .default_percentages = kTemplatePercentagesCanary,
     .default_metric_gate = "error_rate",
     .default_schedule = "manual"},
    {.key = "approval_gated_production",
     .name = "Approval-gated production",
     .description = "Linear rollout intended for promotion into production with approval.",
     .template_type = "approval_gated_production",
     .default_percentages = kTemplatePercentagesFull,
     .default_schedule = "manual",
     .approval_required = true},
    {.key = "experiment_rollout",
     .name = "Experiment rollout",
     .description = "Two-stage experiment path for validating a contextual flag.",
     .template_type = "experiment_rollout",
     .default_percentages = kTemplatePercentagesSplit,
     .default_metric_gate = "conversion_rate",
     .default_schedule = "manual"},
    {.key = "kill_switch_guarded",
     .name = "Kill-switch guarded rollout",
     .description = "Rollout path with approval and metric-gate metadata for safer launches.",
     .template_type = "kill_switch_guarded",
     .default_percentages = kTemplatePercentagesCanary,
     .default_metric_gate = "error_rate",
     .default_schedule = "manual",
     .approval_required = true},
}};

const SystemRolloutTemplate* find_system_template(std::string_view key) {
  for (const auto& system : SYSTEM_ROLLOUT_TEMPLATES) {
    // The pointer leads into the constant table, so callers may keep it and must not free it. Null
    // means that no built-in has this key.
    if (system.key == key) return &system;
  }
  return nullptr;
}

RolloutTemplateVariables system_template_variables(const SystemRolloutTemplate& system) {
  RolloutTemplateVariables defaults;
  if (system.default_percentages) {
    // Copies the numbers out of the static array, so the result owns its list and can be changed
    // or moved freely.
    defaults.percentages.emplace(system.default_percentages->begin(),
                                 system.default_percentages->end());
  }
  // The flag in the table is a plain bool, so this value is present even when it is false, whereas
  // the other defaults stay absent when the built-in has none.
  defaults.approval_required = system.approval_required;
  if (system.default_metric_gate) defaults.metric_gate.emplace(*system.default_metric_gate);
  if (system.default_schedule) defaults.schedule.emplace(*system.default_schedule);
  return defaults;
}

RolloutTemplateConfig build_system_template_config(const SystemRolloutTemplate& system,
                                                   const RolloutTemplateVariables& variables) {
  auto defaults = system_template_variables(system);
  RolloutTemplateVariables filled = variables;
  // Only absent values are filled. An explicit false for approval or an empty percentage list from
  // the caller counts as given and stays, even where the built-in has another default.
  if (!filled.percentages) filled.percentages = std::move(defaults.percentages);
  if (!filled.approval_required) filled.approval_required = defaults.approval_required;
  if (!filled.metric_gate) filled.metric_gate = std::move(defaults.metric_gate);
  if (!filled.schedule) filled.schedule = std::move(defaults.schedule);

  std::size_t count = filled.environment_ids.size();
  // Only the stages are cut, taking the first environments in the list. An experiment_rollout for
  // three environments makes two stages, yet its variables still list all three. An empty list
  // gives no stages, which validation then reports.
  if (auto cap = template_stage_cap(system.template_type)) count = std::min(count, *cap);
  RolloutTemplateConfig config;
  config.stages.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // The list came in a bounded body, so its indexes fit the stage's 32-bit order index.
    const auto index = static_cast<std::int64_t>(i);
    // Doubled braces are how fmt writes a literal brace. The third stage has index 2 and gets the
    // position {"x":520,"y":80}.
    config.stages.push_back(CreateFeatureStageRequest{
        .id = std::nullopt,
        .environment_id = filled.environment_ids[i],
        .position = fmt::format(R"({{"x":{},"y":{}}})", kTemplateStageColumnWidth * index,
                                kTemplateStageRow),
        .order_index = static_cast<std::int32_t>(index),
        .bucketing_key = std::nullopt});
  }
  // Written as k + 1 < count because count is unsigned and count - 1 would wrap around for an
  // empty plan. Three stages give the links 0 to 1 and 1 to 2; a single stage gives none.
  for (std::size_t k = 0; k + 1 < count; ++k) {
    config.relationships.push_back(CreateRelationshipRequest{
        .source_id = static_cast<std::int32_t>(k), .target_id = static_cast<std::int32_t>(k + 1)});
  }
  // Comes last because the stage loop still reads the environment ids from filled.
  config.variables = std::move(filled);
  return config;
}

// --- creation ------------------------------------------------------------------------------

bool may_manage_rollout_templates(const AuthenticatedUser& caller) { return is_team_admin(caller); }

bool admit_rollout_template_manager(const std::shared_ptr<db::Pool>& pool,
                                    const AuthenticatedUser& caller,
                                    const std::optional<Uuid>& team_id) {
  // An admitted caller leaves no record here; only a refusal is written down.
  if (may_manage_rollout_templates(caller)) return true;
  record_request_deny("manage_rollout_templates", "team_admin_required", pool, caller,
                      ResourceKind::RolloutTemplate, std::nullopt, team_id);
  return false;
}

Result<db::NewRolloutTemplate> validate_create_rollout_template(
    const CreateRolloutTemplateRequest& request, std::string_view team_id, const Uuid& created_by) {
  auto team = Uuid::parse(team_id);
  if (!team) return fail(ServiceError::invalid_input("invalid team_id"));
  const auto name = text::trim(request.name);
  const auto name_length = text::char_count(name);
  // Measured after trimming, so a name of two letters padded with spaces is still too short.
  if (name_length < kTemplateNameMin || name_length > kTemplateNameMax) {
    return fail(ServiceError::invalid_input("Template name must be between 3 and 100 characters"));
  }
  // Any single finding refuses the template, while a preview would still show the plan.
  if (auto findings = validate_rollout_template_config(request.config); !findings.empty()) {
    return fail(ServiceError::invalid_input(fmt::format("{}", fmt::join(findings, "; "))));
  }
  std::string config;
  try {
    // dump throws when a string is not valid UTF-8. Catching it here turns such text into an input
    // error instead of letting the exception escape.
    config = request.config.to_value().dump();
  } catch (const nlohmann::json::exception&) {
    return fail(ServiceError::invalid_input("Rollout template config is invalid"));
  }
  // Longer than the column holds: the caller's error, found where the insert would fail on it,
  // so every other refusal keeps its place before it.
  if (request.template_type && text::char_count(*request.template_type) > kTemplateTypeMax) {
    // A type of exactly 50 characters passes. It is measured untrimmed, as it is stored.
    return fail(ServiceError::invalid_input("Template type must be at most 50 characters"));
  }
  // The trimmed name is a view into the request, so it is copied to let the result outlive it. The
  // default type replaces only an absent type; an empty one is kept.
  return db::NewRolloutTemplate{
      .team_id = *team,
      .name = std::string(name),
      .description = request.description,
      .template_type = request.template_type.value_or(std::string(kTemplateDefaultType)),
      .config = std::move(config),
      .created_by = created_by};
}

Result<db::RolloutTemplateRow> create_rollout_template_tx(db::Executor& tx,
                                                          const db::NewRolloutTemplate& created,
                                                          const ActingUser& actor) {
  // Runs before the insert so that a missing team is reported as such and not as a failed insert.
  if (auto team = db::hold_existing_team(tx, created.team_id); !team) {
    return fail(std::move(team).error());
  }
  auto row = db::insert_rollout_template(tx, created);
  if (!row) {
    // Only the duplicate kind gets the fixed message about the name; every other store error goes
    // on unchanged.
    if (row.error().kind() == ErrorKind::RecordAlreadyExists) {
      return fail(ServiceError::already_exists(std::string(kRolloutTemplateNameTaken)));
    }
    return fail(std::move(row).error());
  }
  auto recorded =
      db::insert_activity_row(tx, template_created_activity(*row, created.team_id, actor));
  // The template row is already inserted on this transaction, so the error has to reach the
  // caller, whose rollback removes it. Otherwise a template could exist without its record.
  if (!recorded) {
    log::get(kRolloutTemplateLogTarget)
        ->error("Failed to audit rollout template: {}", recorded.error().debug());
    return fail(std::move(recorded).error());
  }
  return row;
}

// --- reads ---------------------------------------------------------------------------------

Result<std::vector<db::RolloutTemplateRow>> list_rollout_templates(db::Executor& executor,
                                                                   const Uuid& team_id) {
  return db::list_team_rollout_templates(executor, team_id);
}

Result<std::optional<RolloutTemplatePreview>> preview_rollout_template(
    db::Executor& executor, const Uuid& team_id, const RolloutTemplatePreviewRequest& request) {
  const SystemRolloutTemplate* system = nullptr;
  if (request.template_id) system = find_system_template(*request.template_id);
  // Also reached when template_id is given but names no built-in. A request with a stored
  // template's id and a built-in's type therefore previews the built-in, and the stored one is not
  // read.
  if (system == nullptr && request.template_type) {
    system = find_system_template(*request.template_type);
  }
  if (system != nullptr) {
    // An expanded plan carries its filled variables, so the preview shows those and not the
    // request's own, which are passed only to fit the shared helper.
    return template_preview_of(
        std::string(system->key), std::string(system->name), std::string(system->template_type),
        build_system_template_config(*system, request.variables), request.variables);
  }
  // A request with only a template_type that matches no built-in ends here as well.
  if (!request.template_id) {
    return fail(ServiceError::invalid_input("templateId or templateType is required"));
  }
  auto id = Uuid::parse(*request.template_id);
  if (!id) return fail(ServiceError::invalid_input("invalid template_id"));
  // The team is part of the lookup, so knowing the id of another team's template is not enough to
  // preview it.
  auto row = db::get_team_rollout_template(executor, *id, team_id);
  if (!row) return fail(std::move(row).error());
  auto config = RolloutTemplateConfig::from_value(row->config);
  if (!config) {
    // The decoding error goes to the log only. The caller gets a successful result holding no
    // preview, so it must check the optional as well as the Result.
    log::get(kRolloutTemplateLogTarget)
        ->error("{} ({}): {}", kStoredRolloutTemplateConfigInvalid, row->id.to_string(),
                config.error());
    return std::optional<RolloutTemplatePreview>();
  }
  return std::optional<RolloutTemplatePreview>(
      template_preview_of(row->id.to_string(), std::move(row->name), std::move(row->template_type),
                          std::move(*config), request.variables));
}

}  // namespace quorvel::logic
