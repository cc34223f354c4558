#include "evaluation/model.hpp"

#include <unordered_set>
#include <utility>

namespace quorvel::evaluation {

std::string_view wire_text(EvaluationReason reason) {
  switch (reason) {
    case EvaluationReason::Static:
      return "STATIC";
    case EvaluationReason::TargetingMatch:
      return "TARGETING_MATCH";
    case EvaluationReason::Split:
      return "SPLIT";
    case EvaluationReason::Disabled:
      return "DISABLED";
    case EvaluationReason::Unknown:
      return "UNKNOWN";
  }
  return "UNKNOWN";
}

std::string_view wire_text(EvaluationErrorCode code) {
  switch (code) {
    case EvaluationErrorCode::ParseError:
      return "PARSE_ERROR";
    case EvaluationErrorCode::TargetingKeyMissing:
      return "TARGETING_KEY_MISSING";
    case EvaluationErrorCode::InvalidContext:
      return "INVALID_CONTEXT";
    case EvaluationErrorCode::General:
      return "GENERAL";
    case EvaluationErrorCode::FlagNotFound:
      return "FLAG_NOT_FOUND";
  }
  return "GENERAL";
}

std::string_view wire_text(DependencyBlockCode code) {
  switch (code) {
    case DependencyBlockCode::DependencyDisabled:
      return "DEPENDENCY_DISABLED";
    case DependencyBlockCode::DependencyStageDisabled:
      return "DEPENDENCY_STAGE_DISABLED";
    case DependencyBlockCode::DependencyTargetingMismatch:
      return "DEPENDENCY_TARGETING_MISMATCH";
    case DependencyBlockCode::DependencyFlagNotFound:
      return "DEPENDENCY_FLAG_NOT_FOUND";
    case DependencyBlockCode::DependencyChainBlocked:
      return "DEPENDENCY_CHAIN_BLOCKED";
    case DependencyBlockCode::DependencyCycleDetected:
      return "DEPENDENCY_CYCLE_DETECTED";
    case DependencyBlockCode::DependencyEvaluationFailed:
      return "DEPENDENCY_EVALUATION_FAILED";
  }
  return "DEPENDENCY_EVALUATION_FAILED";
}

nlohmann::ordered_json evaluation_answer(const EvaluationResult& result) {
  nlohmann::ordered_json answer = nlohmann::ordered_json::object();
  answer["flagKey"] = result.flag_key;
  // The stored value's objects are sorted by member name; the conversion keeps that order.
  answer["value"] = nlohmann::ordered_json(result.value);
  answer["variant"] = result.variant ? nlohmann::ordered_json(*result.variant) : nullptr;
  answer["reason"] = wire_text(result.reason);
  answer["errorCode"] =
      result.error_code ? nlohmann::ordered_json(wire_text(*result.error_code)) : nullptr;
  return answer;
}

namespace {

using FlagMemo = std::unordered_map<Uuid, std::shared_ptr<const EvaluationFlag>>;

struct FlagBuild {
  FlagDefinitions& definitions;
  FlagMemo memo;
  std::unordered_set<Uuid> in_progress;
};

EvaluationFlag placeholder_flag(const Uuid& id) {
  EvaluationFlag flag;
  flag.id = id.to_string();
  flag.key = flag.id;
  return flag;
}

EvaluationFlag cut_flag(const FlagDefinition& source) {
  EvaluationFlag flag;
  flag.id = source.id;
  flag.key = source.key;
  flag.feature_type = source.feature_type;
  flag.stages = source.stages;
  flag.variants = source.variants;
  return flag;
}

std::shared_ptr<const EvaluationFlag> build_dependency(const Uuid& id, FlagBuild& build);

// The caller has put `id` into the in-progress set. A finished flag is memoised before anything
// could ask for it again, so its definition is never read after its stages and variants have
// moved into the model.
EvaluationFlag assemble_flag(const Uuid& id, FlagDefinition& source, FlagBuild& build) {
  EvaluationFlag flag;
  flag.dependencies.reserve(source.dependency_ids.size());
  for (const Uuid& dependency_id : source.dependency_ids) {
    flag.dependencies.push_back(build_dependency(dependency_id, build));
  }
  build.in_progress.erase(id);
  flag.id = std::move(source.id);
  flag.key = std::move(source.key);
  flag.feature_type = source.feature_type;
  flag.stages = std::move(source.stages);
  flag.variants = std::move(source.variants);
  flag.enabled = source.enabled;
  flag.is_on = source.is_on;
  return flag;
}

std::shared_ptr<const EvaluationFlag> build_dependency(const Uuid& id, FlagBuild& build) {
  if (auto found = build.memo.find(id); found != build.memo.end()) return found->second;
  auto definition = build.definitions.find(id);
  if (definition == build.definitions.end()) {
    return std::make_shared<const EvaluationFlag>(placeholder_flag(id));
  }
  if (!build.in_progress.insert(id).second) {
    return std::make_shared<const EvaluationFlag>(cut_flag(definition->second));
  }
  auto flag = std::make_shared<const EvaluationFlag>(assemble_flag(id, definition->second, build));
  build.memo.emplace(id, flag);
  return flag;
}

}  // namespace

EvaluationFlag build_evaluation_flag(const Uuid& id, FlagDefinitions definitions) {
  auto definition = definitions.find(id);
  if (definition == definitions.end()) return placeholder_flag(id);
  // Nothing can ask for the root once it is finished, so it is not memoised.
  FlagBuild build{definitions, {}, {id}};
  return assemble_flag(id, definition->second, build);
}

}  // namespace quorvel::evaluation
