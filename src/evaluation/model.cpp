#include "evaluation/model.hpp"

#include <algorithm>
#include <type_traits>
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

constexpr auto kReplaceInvalidText = nlohmann::json::error_handler_t::replace;

// Text that JSON writes as it is: printable ASCII without quotes or backslashes.
bool plain_json_text(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
}

void append_json_text(std::string& out, std::string_view text) {
  if (!plain_json_text(text)) {
    out += Json(text).dump(-1, ' ', false, kReplaceInvalidText);
    return;
  }
  out += '"';
  out += text;
  out += '"';
}

void append_json_value(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return;
    case Json::value_t::null:
      out += "null";
      return;
    case Json::value_t::string:
      append_json_text(out, value.get_ref<const std::string&>());
      return;
    default:
      out += value.dump(-1, ' ', false, kReplaceInvalidText);
  }
}

}  // namespace

std::string evaluation_answer_text(const EvaluationResult& result) {
  std::string out;
  out.reserve(128);
  out += R"({"flagKey":)";
  append_json_text(out, result.flag_key);
  out += R"(,"value":)";
  append_json_value(out, result.value);
  out += R"(,"variant":)";
  if (result.variant) {
    append_json_text(out, *result.variant);
  } else {
    out += "null";
  }
  out += R"(,"reason":")";
  out += wire_text(result.reason);
  out += R"(","errorCode":)";
  if (result.error_code) {
    out += '"';
    out += wire_text(*result.error_code);
    out += '"';
  } else {
    out += "null";
  }
  out += '}';
  return out;
}

namespace {

using FlagMemo = std::unordered_map<Uuid, std::shared_ptr<const EvaluationFlag>>;

// Over consumed definitions (`FlagDefinitions`) the stages and variants move into the model;
// over kept ones (`const FlagDefinitions`) they are copied.
template <class Definitions>
struct FlagBuild {
  Definitions& definitions;
  FlagMemo memo;
  std::unordered_set<Uuid> in_progress;
};

template <class Definitions>
using SourceOf = std::conditional_t<std::is_const_v<Definitions>, const FlagDefinition,
                                    FlagDefinition>;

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

template <class Definitions>
std::shared_ptr<const EvaluationFlag> build_dependency(const Uuid& id,
                                                       FlagBuild<Definitions>& build);

// The caller has put `id` into the in-progress set. A finished flag is memoised before anything
// could ask for it again, so a consumed definition is never read after its stages and variants
// have moved into the model.
template <class Definitions>
EvaluationFlag assemble_flag(const Uuid& id, SourceOf<Definitions>& source,
                             FlagBuild<Definitions>& build) {
  EvaluationFlag flag;
  flag.dependencies.reserve(source.dependency_ids.size());
  for (const Uuid& dependency_id : source.dependency_ids) {
    flag.dependencies.push_back(build_dependency(dependency_id, build));
  }
  build.in_progress.erase(id);
  // std::move of a const source copies.
  flag.id = std::move(source.id);
  flag.key = std::move(source.key);
  flag.feature_type = source.feature_type;
  flag.stages = std::move(source.stages);
  flag.variants = std::move(source.variants);
  flag.enabled = source.enabled;
  flag.is_on = source.is_on;
  return flag;
}

template <class Definitions>
std::shared_ptr<const EvaluationFlag> build_dependency(const Uuid& id,
                                                       FlagBuild<Definitions>& build) {
  if (auto found = build.memo.find(id); found != build.memo.end()) return found->second;
  auto definition = build.definitions.find(id);
  if (definition == build.definitions.end()) {
    return std::make_shared<const EvaluationFlag>(placeholder_flag(id));
  }
  if (!build.in_progress.insert(id).second) {
    return std::make_shared<const EvaluationFlag>(cut_flag(definition->second));
  }
  auto flag = std::make_shared<const EvaluationFlag>(
      assemble_flag<Definitions>(id, definition->second, build));
  build.memo.emplace(id, flag);
  return flag;
}

template <class Definitions>
EvaluationFlag build_root(const Uuid& id, Definitions& definitions) {
  auto definition = definitions.find(id);
  if (definition == definitions.end()) return placeholder_flag(id);
  // Nothing can ask for the root once it is finished, so it is not memoised.
  FlagBuild<Definitions> build{definitions, {}, {id}};
  return assemble_flag<Definitions>(id, definition->second, build);
}

}  // namespace

EvaluationFlag build_evaluation_flag(const Uuid& id, FlagDefinitions definitions) {
  return build_root(id, definitions);
}

EvaluationFlag build_evaluation_flag_keeping(const Uuid& id, const FlagDefinitions& definitions) {
  return build_root(id, definitions);
}

}  // namespace quorvel::evaluation
