// The evaluation model: what one evaluation of a flag reads (the caller's input and the flag
// with its dependencies) and what it answers. Everything here is plain data built by the caller;
// the evaluation only reads it.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/uuid.hpp"
#include "database/flags/feature_vocabulary.hpp"
#include "database/targeting/rule_vocabulary.hpp"

namespace quorvel::evaluation {

using json::Json;

// Context attributes by name; a condition finds its attribute by the exact bytes of its key.
using Attributes = Json::object_t;

struct EvaluationInput {
  // Copied into every result of the evaluation; the bucket key of the requested flag.
  std::string flag_key;
  // The subject being evaluated; may be empty (then no weighted split can be decided).
  std::string targeting_key;
  // Compared byte for byte with the stages' environment ids.
  std::string environment_id;
  Attributes attributes;
};

// What testing a condition reads of its value, read once (prepare_conditions, matcher.hpp): the
// first entry's text (numbers and booleans written as their texts), read as a number or a
// version for the operators that compare those, or a list's entries as a sorted set of texts. A
// test then reads only the attribute.
struct PreparedCondition {
  enum class Form : std::uint8_t {
    Unread,   // not prepared: the value is read on every test
    Never,    // the value answers false whatever the attribute (null, object, no first entry)
    Listed,   // IN and NOT_IN: `listed`
    Text,     // the text operators and REGEX: `first`
    Number,   // the ordering operators: `number` when `first` reads as one
    Version,  // the SEMVER operators: `version_parts` when `first` reads as a version
  };

  Form form = Form::Unread;
  bool has_number = false;
  bool has_version = false;
  // Lengths of major, minor, patch, pre-release and build in `first` (0 for an absent one):
  // lengths rather than views, so that a copy of the condition reads its own text.
  std::array<std::uint32_t, 5> version_parts{};
  double number = 0;
  std::string first;
  std::vector<std::string> listed;  // ascending, each text once
};

struct EvaluationCondition {
  std::string context_key;
  Json value;  // as stored: null, boolean, number, string, array or object
  db::RuleOperator op = db::RuleOperator::In;
  // `value` read for `op` when the condition's flag became a node (unlinked_flag). A condition
  // made otherwise is read on every test; the node never changes, so neither does its value.
  PreparedCondition prepared = {};
};

struct EvaluationRuleGroup {
  std::vector<EvaluationCondition> conditions;
  db::LogicOperator logic_operator = db::LogicOperator::And;
};

struct EvaluationAllocation {
  std::string variant_control;
  std::int32_t weight = 0;
};

struct EvaluationCriterion {
  std::vector<EvaluationRuleGroup> rule_groups;
  // In stored order (by variant control); the matcher sorts a view when they are not.
  std::vector<EvaluationAllocation> allocations;
  std::optional<std::string> selected_variant_control;
  std::int32_t priority = 0;  // carried only: the matcher follows list order
  db::VariantSelectionMode variant_selection_mode = db::VariantSelectionMode::WeightedSplit;
};

struct EvaluationStage {
  std::string environment_id;
  // Tested in list order: callers list them by ascending priority, ties by criterion id.
  std::vector<EvaluationCriterion> criteria;
  bool enabled = false;
};

struct EvaluationVariant {
  std::string control;
  Json value;
};

struct EvaluationFlag {
  std::string id;   // canonical UUID text: identity for the result cache and cycle detection
  std::string key;  // bucket key when evaluated as a dependency
  db::FeatureType feature_type = db::FeatureType::Simple;  // carried only
  // In stored order: the nodes of the flags this one depends on, which belong to whatever owns
  // this node (an EvaluationModel) and outlive it. A flag reached along several paths is one
  // node; a dependency cycle is a cycle of links, which the evaluation meets on its path.
  std::vector<const EvaluationFlag*> dependencies;
  std::vector<EvaluationStage> stages;  // the first whose environment matches is used
  std::vector<EvaluationVariant> variants;
  bool enabled = false;  // carried only
  // Whether the flag serves at all: enabled and its kill switch not engaged.
  bool is_on = false;
};

// The flat form a loader produces, from which the model's nodes are built.
struct FlagDefinition {
  std::string id;
  std::string key;
  db::FeatureType feature_type = db::FeatureType::Simple;
  std::vector<Uuid> dependency_ids;
  std::vector<EvaluationStage> stages;
  std::vector<EvaluationVariant> variants;
  bool enabled = false;
  bool is_on = false;
};

using FlagDefinitions = std::unordered_map<Uuid, FlagDefinition>;

// A definition's node, its content moved out, not yet linked to its dependencies (its
// `dependency_ids` stay in the definition for the caller to link).
EvaluationFlag unlinked_flag(FlagDefinition&& definition);

// --- result ------------------------------------------------------------------------------------

enum class EvaluationReason { Static, TargetingMatch, Split, Disabled, Unknown };

enum class EvaluationErrorCode {
  ParseError,
  TargetingKeyMissing,
  InvalidContext,
  General,
  FlagNotFound,
};

enum class DependencyBlockCode {
  DependencyDisabled,
  DependencyStageDisabled,
  DependencyTargetingMismatch,
  DependencyFlagNotFound,
  DependencyChainBlocked,
  DependencyCycleDetected,
  DependencyEvaluationFailed,
};

// "STATIC", "TARGETING_MATCH", "SPLIT", "DISABLED", "UNKNOWN".
std::string_view wire_text(EvaluationReason reason);
// "PARSE_ERROR", "TARGETING_KEY_MISSING", "INVALID_CONTEXT", "GENERAL", "FLAG_NOT_FOUND".
std::string_view wire_text(EvaluationErrorCode code);
// "DEPENDENCY_DISABLED", ..., "DEPENDENCY_EVALUATION_FAILED".
std::string_view wire_text(DependencyBlockCode code);

// The metadata entry of a result blocked by a dependency.
inline constexpr std::string_view kDependencyBlockKey = "dependencyBlock";

struct EvaluationResult {
  std::string flag_key;  // always the input's flag key, in the results of dependencies too
  std::optional<std::string> variant;
  Json value = false;
  // Only blocked results carry metadata: exactly the entry "dependencyBlock", an object whose
  // members are kept (and written) in ascending byte order of their names.
  std::optional<Json::object_t> metadata;
  EvaluationReason reason = EvaluationReason::Unknown;
  std::optional<EvaluationErrorCode> error_code;

  bool operator==(const EvaluationResult&) const = default;
};

// The answer of a REST evaluation: {"flagKey", "value", "variant", "reason", "errorCode"} in
// this order, null for an absent variant or error code. Metadata is never part of it.
nlohmann::ordered_json evaluation_answer(const EvaluationResult& result);
// The same answer as the HTTP frame writes it (compact, invalid UTF-8 replaced), byte for byte,
// written straight into one text instead of through a document of its own.
std::string evaluation_answer_text(const EvaluationResult& result);
// The pieces that answer is written with: a text and a value as the frame writes them.
void append_json_text(std::string& out, std::string_view text);
void append_json_value(std::string& out, const Json& value);

// --- the model -------------------------------------------------------------------------------

// One node per flag of a set of definitions (a team's flags, or one flag's closure), each linked
// to the nodes of its dependencies: built in time and memory linear in the flags and their
// links, whatever the shape of the graph, and never changed afterwards. An id that a flag
// depends on but no definition names gets a node of its own for a flag that is not on (id and
// key the id's text), so that it blocks its dependents.
//
// Evaluating a node answers what evaluating the flag nested whole from the definitions answers,
// with every cycle cut where it closes: the evaluation walks each flag's dependencies in the
// order it would build them, meets a flag that is still on its path where the nesting would
// have cut it, and stops at the first dependency that does not pass.
class EvaluationModel {
 public:
  // The definitions are consumed: their texts, stages and variants move into the nodes.
  explicit EvaluationModel(FlagDefinitions definitions);
  EvaluationModel(const EvaluationModel&) = delete;
  EvaluationModel& operator=(const EvaluationModel&) = delete;

  // The node of `id`: a flag of the definitions or an id one of them depends on; else nullptr.
  const EvaluationFlag* find(const Uuid& id) const;
  // The node of `id`, which becomes the node of a flag that is not on when there is none yet.
  const EvaluationFlag& node(const Uuid& id);
  // Nodes held, those of depended-on ids without a definition included.
  std::size_t size() const { return nodes_.size(); }

 private:
  // A deque never moves what it holds, so the links stay valid as nodes are added.
  std::deque<EvaluationFlag> nodes_;
  std::unordered_map<Uuid, EvaluationFlag*> by_id_;
};

// --- the routine -------------------------------------------------------------------------------

// The model of the flag `id` with its dependency closure, for one caller: the node shares the
// ownership of the model that holds the closure. An `id` without a definition is a flag that is
// not on. The definitions are consumed.
std::shared_ptr<const EvaluationFlag> build_evaluation_flag(const Uuid& id,
                                                            FlagDefinitions definitions);

// Evaluates `flag` (dependencies first, then its stage for the input's environment) for the
// input. Never fails: every outcome is expressed in the result.
EvaluationResult evaluate_feature_with_dependencies(const EvaluationInput& input,
                                                    const EvaluationFlag& flag);

// Whether that evaluation's value is JSON true, found by the same walk with the same work, but
// without the results it builds: for an answer that carries only whether the flag is on.
bool evaluates_true(const EvaluationInput& input, const EvaluationFlag& flag);

}  // namespace quorvel::evaluation
