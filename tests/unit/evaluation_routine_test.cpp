// Evaluating a flag with its dependencies: the outcomes of one flag, every way a dependency
// blocks its dependent, cycles, the model nested from flat definitions, and the REST answer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "evaluation/dependencies.hpp"
#include "evaluation/model.hpp"

namespace quorvel::evaluation_routine_test {
namespace {

using db::LogicOperator;
using db::RuleOperator;
using db::VariantSelectionMode;
using evaluation::DependencyBlockCode;
using evaluation::EvaluationCriterion;
using evaluation::EvaluationErrorCode;
using evaluation::EvaluationFlag;
using evaluation::EvaluationInput;
using evaluation::EvaluationReason;
using evaluation::EvaluationResult;
using evaluation::EvaluationStage;
using evaluation::FlagDefinition;
using evaluation::FlagDefinitions;
using nlohmann::json;

// Default environment for both inputs and stages, so a stage matches unless a test names another
// one. It is written in lower-case hex because one case repeats it in upper case and expects no
// match.
const std::string kEnvironment = "6f1c1f4e-3b0a-4c55-9d7e-0a3c2b1d4e5f";

// The input's key "requested" differs from the keys the tests give their flags, such as "f" or
// "r". That shows whether a result's flag_key came from the input or from the evaluated flag.
EvaluationInput input_for(std::string targeting_key = "abc", json attributes = json::object()) {
  EvaluationInput input;
  input.flag_key = "requested";
  input.targeting_key = std::move(targeting_key);
  input.environment_id = kEnvironment;
  // get<json::object_t>() throws a type error unless the JSON value is an object, so the default
  // has to be json::object() and not a null json.
  input.attributes = attributes.get<json::object_t>();
  return input;
}

// With its defaults a stage is enabled, sits in the input's environment and has no criteria, which
// is enough for a flag to serve true with reason STATIC.
EvaluationStage stage(std::vector<EvaluationCriterion> criteria = {}, bool enabled = true,
                      std::string environment = kEnvironment) {
  // Aggregate initialisation follows the member order of EvaluationStage: environment, criteria,
  // enabled.
  return {std::move(environment), std::move(criteria), enabled};
}

// The criterion carries no rule groups, so it matches whatever the attributes are. The control
// does not have to name an existing variant; without one the flag serves true and still reports
// the control.
EvaluationCriterion specific(std::string control) {
  EvaluationCriterion criterion;
  criterion.variant_selection_mode = VariantSelectionMode::SpecificVariant;
  criterion.selected_variant_control = std::move(control);
  return criterion;
}

// Leaves the selection mode at its default and adds no rules, so the allocations alone decide.
// Each allocation pairs a control with a percentage, and choosing between them needs a targeting
// key: with an empty one the criterion does not match.
EvaluationCriterion split(std::vector<evaluation::EvaluationAllocation> allocations) {
  EvaluationCriterion criterion;
  criterion.allocations = std::move(allocations);
  return criterion;
}

// One group with one rule on the attribute "absent". The tests here pass no attributes, so the
// rule has nothing to equal "x" and the criterion fails.
EvaluationCriterion never_matching() {
  EvaluationCriterion criterion;
  criterion.rule_groups = {{{{"absent", "x", RuleOperator::Equals}}, LogicOperator::And}};
  return criterion;
}

// Sets enabled and is_on together from one argument. Tests that need the two to differ go through
// a FlagDefinition instead.
EvaluationFlag flag(std::string key, std::vector<EvaluationStage> stages, bool is_on = true) {
  EvaluationFlag result;
  // The id has to be composed before the next line moves the key away. Tests look up state.results
  // by this form, for example "id-b" for the key "b".
  result.id = "id-" + key;
  result.key = std::move(key);
  result.stages = std::move(stages);
  result.enabled = is_on;
  result.is_on = is_on;
  return result;
}

// Appends the dependencies in the order given, which is also the order they are evaluated in. Each
// one is moved into a shared_ptr of its own, so a flag passed to two dependents becomes two
// objects that have only their id in common.
EvaluationFlag depending(EvaluationFlag dependent, std::vector<EvaluationFlag> dependencies) {
  for (auto& dependency : dependencies) {
    dependent.dependencies.push_back(std::make_shared<const EvaluationFlag>(std::move(dependency)));
  }
  return dependent;
}

// Serves `value` through the variant "v" of a matching criterion.
EvaluationFlag serving(std::string key, json value) {
  EvaluationFlag result = flag(std::move(key), {stage({specific("v")})});
  result.variants = {{"v", std::move(value)}};
  return result;
}

// Uses neither criteria nor variants, so the value is the boolean true and, as a dependency, the
// flag passes.
EvaluationFlag serving_true(std::string key) { return flag(std::move(key), {stage()}); }

// Gives a JSON null when there is no metadata or no such entry, so a missing block shows up as a
// failed comparison and not as a crash. Indexing the returned temporary, as in
// block_of(result)["code"], works on null too, since the non-const operator[] turns null into an
// object.
json block_of(const EvaluationResult& result) {
  if (!result.metadata) return nullptr;
  // Metadata, when present, must hold the block and nothing else.
  EXPECT_EQ(result.metadata->size(), 1U);
  const auto found = result.metadata->find("dependencyBlock");
  return found == result.metadata->end() ? json(nullptr) : found->second;
}

// Blocked results look alike from outside: false, no variant, DISABLED and no error code. Only the
// metadata tells them apart. A dependency's own error code belongs in the block and must not
// surface as the error code of the dependent.
void expect_blocked(const EvaluationResult& result, const json& block, const std::string& label) {
  EXPECT_EQ(result.flag_key, "requested") << label;
  EXPECT_EQ(result.value, false) << label;
  EXPECT_FALSE(result.variant.has_value()) << label;
  EXPECT_EQ(result.reason, EvaluationReason::Disabled) << label;
  EXPECT_FALSE(result.error_code.has_value()) << label;
  EXPECT_EQ(block_of(result), block) << label;
}

TEST(EvaluationFlagOutcome, OneFlagAnswersByItsStateItsStageAndItsCriteria) {
  // The selected control is the second variant in the list, so the case passes only if the variant
  // is found by its control and not by its position.
  EvaluationFlag object_variant = flag("f", {stage({specific("blue")})});
  object_variant.variants = {{"green", "g"}, {"blue", json{{"shade", 3}}}};
  // The members after input are the expected outcome; the flag_key and the absent metadata are the
  // same for each case and are checked in the loop.
  struct Case {
    std::string label;
    EvaluationFlag flag;
    EvaluationInput input;
    json value;
    std::optional<std::string> variant;
    EvaluationReason reason;
    std::optional<EvaluationErrorCode> error_code;
  };
  // Same id as kEnvironment with its letters in upper case, so only a byte-wise comparison tells
  // the two apart.
  EvaluationInput upper_case = input_for();
  upper_case.environment_id = "6F1C1F4E-3B0A-4C55-9D7E-0A3C2B1D4E5F";
  // Each case varies one thing. The flag that is not on still has a stage that would serve true.
  // In the three-stage case the stage of another environment is skipped, then the disabled one
  // decides although an enabled one for the same environment follows. A missing stage and an
  // unmatched criterion both answer UNKNOWN, and only the missing stage sets an error code.
  const std::vector<Case> cases = {
      {"not on", flag("f", {stage()}, false), input_for(), false, std::nullopt,
       EvaluationReason::Static, std::nullopt},
      {"no stage in the environment", flag("f", {stage({}, true, "other")}), input_for(), false,
       std::nullopt, EvaluationReason::Unknown, EvaluationErrorCode::FlagNotFound},
      {"environment ids compare byte for byte", flag("f", {stage()}), upper_case, false,
       std::nullopt, EvaluationReason::Unknown, EvaluationErrorCode::FlagNotFound},
      {"stage disabled", flag("f", {stage({}, false)}), input_for(), false, std::nullopt,
       EvaluationReason::Disabled, std::nullopt},
      {"the first stage of the environment counts",
       flag("f", {stage({}, true, "other"), stage({}, false), stage({}, true)}), input_for(),
       false, std::nullopt, EvaluationReason::Disabled, std::nullopt},
      {"no criteria", flag("f", {stage()}), input_for(), true, std::nullopt,
       EvaluationReason::Static, std::nullopt},
      {"a variant's value", object_variant, input_for(), json{{"shade", 3}}, "blue",
       EvaluationReason::TargetingMatch, std::nullopt},
      {"a control no variant has serves true", flag("f", {stage({specific("ghost")})}),
       input_for(), true, "ghost", EvaluationReason::TargetingMatch, std::nullopt},
      {"no criterion matches", flag("f", {stage({never_matching()})}), input_for(), false,
       std::nullopt, EvaluationReason::Unknown, std::nullopt},
      {"a split without a targeting key", flag("f", {stage({split({{"a", 100}})})}),
       input_for(""), false, std::nullopt, EvaluationReason::Unknown, std::nullopt},
  };
  for (const Case& c : cases) {
    const EvaluationResult result = evaluation::evaluate_feature_with_dependencies(c.input, c.flag);
    EXPECT_EQ(result.flag_key, "requested") << c.label;
    EXPECT_EQ(result.value, c.value) << c.label;
    EXPECT_EQ(result.variant, c.variant) << c.label;
    EXPECT_EQ(result.reason, c.reason) << c.label;
    EXPECT_EQ(result.error_code, c.error_code) << c.label;
    // None of these flags has a dependency, and metadata is only expected where a dependency
    // blocks.
    EXPECT_FALSE(result.metadata.has_value()) << c.label;
  }
}

TEST(EvaluationDependencies, ADependencyThatDoesNotServeTrueBlocksItsDependent) {
  // Here reason and error_code describe the dependency's own result as the block reports it, not
  // the result of the requested flag.
  struct Case {
    std::string label;
    EvaluationFlag dependency;
    std::string code;
    std::string reason;
    std::optional<std::string> error_code;
  };
  // The code is derived from the dependency's outcome. UNKNOWN leads to two codes: with
  // FLAG_NOT_FOUND it means no stage, without an error it means a targeting mismatch. A dependency
  // passes only on the JSON boolean true, so "true" and 1 block just as false does. In the last
  // case "deeper" lacks a stage, yet the code for "k" is the chain code and not the cause further
  // down.
  const std::vector<Case> cases = {
      {"not on", flag("k", {stage()}, false), "DEPENDENCY_DISABLED", "STATIC", std::nullopt},
      {"stage disabled", flag("k", {stage({}, false)}), "DEPENDENCY_STAGE_DISABLED", "DISABLED",
       std::nullopt},
      {"no stage", flag("k", {}), "DEPENDENCY_FLAG_NOT_FOUND", "UNKNOWN", "FLAG_NOT_FOUND"},
      {"no criterion matches", flag("k", {stage({never_matching()})}),
       "DEPENDENCY_TARGETING_MISMATCH", "UNKNOWN", std::nullopt},
      {"serves the string true", serving("k", "true"), "DEPENDENCY_EVALUATION_FAILED",
       "TARGETING_MATCH", std::nullopt},
      {"serves the number 1", serving("k", 1), "DEPENDENCY_EVALUATION_FAILED", "TARGETING_MATCH",
       std::nullopt},
      {"serves false", serving("k", false), "DEPENDENCY_EVALUATION_FAILED", "TARGETING_MATCH",
       std::nullopt},
      {"is blocked itself, whatever blocked it",
       depending(serving_true("k"), {flag("deeper", {})}), "DEPENDENCY_CHAIN_BLOCKED",
       "DISABLED", std::nullopt},
  };
  for (const Case& c : cases) {
    // The requested flag would serve true by itself, so a false answer can only come from the
    // dependency.
    const EvaluationFlag requested = depending(serving_true("r"), {c.dependency});
    // The error part of the message appears only when there is an error. For the flag without a
    // stage the text is "Dependency 'k' blocked evaluation: reason=UNKNOWN, error=FLAG_NOT_FOUND".
    json block = {{"code", c.code},
                  {"dependencyId", "id-k"},
                  {"dependencyKey", "k"},
                  {"dependencyReason", c.reason},
                  {"message", "Dependency 'k' blocked evaluation: reason=" + c.reason +
                                  (c.error_code ? ", error=" + *c.error_code : "")}};
    // Without an error the member must be absent, not null, because the blocks are compared as
    // whole JSON objects.
    if (c.error_code) block["dependencyErrorCode"] = *c.error_code;
    expect_blocked(evaluation::evaluate_feature_with_dependencies(input_for(), requested), block,
                   c.label);
  }
}

TEST(EvaluationDependencies, DependenciesAreEvaluatedInOrderBeforeTheFlagsOwnStage) {
  const EvaluationInput input = input_for();
  {
    // Passing dependencies leave the answer to the flag's own stage.
    const auto result = evaluation::evaluate_feature_with_dependencies(
        input, depending(flag("r", {}), {serving_true("a"), serving("b", true)}));
    // "r" has no stage, so UNKNOWN with FLAG_NOT_FOUND is the answer of its own stage lookup and
    // shows that evaluation got past both dependencies.
    EXPECT_EQ(result.reason, EvaluationReason::Unknown);
    EXPECT_EQ(result.error_code, EvaluationErrorCode::FlagNotFound);
    EXPECT_FALSE(result.metadata.has_value());
  }
  {
    // A blocked flag answers DISABLED although it has no stage of its own; the first failing
    // dependency decides and the ones after it are not evaluated.
    const EvaluationFlag requested = depending(
        flag("r", {}), {serving_true("a"), flag("b", {}), flag("c", {stage({}, false)})});
    // Calling the recursive function with a state of its own lets the test inspect what was
    // evaluated. The result is bound by reference, so the state must outlive its use.
    evaluation::EvaluationState state(input);
    const EvaluationResult& result = evaluation::evaluate_flag_recursive(requested, "r", state);
    EXPECT_EQ(block_of(result)["code"], "DEPENDENCY_FLAG_NOT_FOUND");
    EXPECT_EQ(block_of(result)["dependencyKey"], "b");
    // "a" passed and has an entry, "b" blocked, and "c" has none. "c" would block as well, with a
    // different code, so the reported key also shows which dependency was reached first.
    EXPECT_TRUE(state.results.contains("id-a"));
    EXPECT_FALSE(state.results.contains("id-c"));
    // The path must be unwound on the blocked way out too; a flag left on it would look like a
    // cycle the next time it is reached.
    EXPECT_TRUE(state.path.empty());
  }
  {
    // A flag that is not on is not blocked: its dependencies are not even evaluated.
    const EvaluationFlag requested = depending(flag("r", {stage()}, false), {flag("b", {})});
    evaluation::EvaluationState state(input);
    const EvaluationResult& result = evaluation::evaluate_flag_recursive(requested, "r", state);
    EXPECT_EQ(result.reason, EvaluationReason::Static);
    EXPECT_EQ(result.value, false);
    EXPECT_FALSE(result.metadata.has_value());
    EXPECT_FALSE(state.results.contains("id-b"));
  }
}

TEST(EvaluationDependencies, EachFlagIsEvaluatedOnceAndItsResultCarriesTheRequestedKey) {
  // A diamond: r depends on b and c, both depend on d.
  const EvaluationFlag d = flag("d", {stage({split({{"on", 100}})})});
  // depending() copies "d" into two separate objects, so the two branches meet in the results
  // through the id "id-d" and not through a shared pointer.
  const EvaluationFlag requested = depending(
      serving_true("r"), {depending(serving_true("b"), {d}), depending(serving_true("c"), {d})});
  const EvaluationInput input = input_for();
  evaluation::EvaluationState state(input);
  const EvaluationResult& result = evaluation::evaluate_flag_recursive(requested, "requested", state);
  EXPECT_EQ(result.value, true);
  // One entry each for r, b, c and d; the second way to "d" adds none.
  EXPECT_EQ(state.results.size(), 4U);
  // The two results can be equal only because neither carries the key of its own flag.
  EXPECT_EQ(state.results.at("id-b"), state.results.at("id-c"));
  for (const auto& [id, entry] : state.results) EXPECT_EQ(entry.flag_key, "requested") << id;
  // The chosen control is reported as the variant even though the flag defines no variant of that
  // name.
  EXPECT_EQ(state.results.at("id-d").variant, "on");
}

TEST(EvaluationDependencies, SplitsOfADependencyUseItsOwnKeyAndTheRequestedFlagTheInputsKey) {
  // Buckets for the targeting key user-1: checkout 16.57, other 74.63, beta 5.72.
  EvaluationInput input = input_for("user-1");
  input.flag_key = "checkout";
  // The flag's own key is "other" while the input asks for "checkout". Bucket 16.57 of "checkout"
  // falls in the first 50 percent and gives "a"; bucket 74.63 of "other" would give "b".
  EvaluationFlag requested = flag("other", {stage({split({{"a", 50}, {"b", 50}})})});
  EXPECT_EQ(evaluation::evaluate_feature_with_dependencies(input, requested).variant, "a");

  // Decided by the key checkout, the dependency would serve true and pass.
  EvaluationFlag dependency = flag("beta", {stage({split({{"off", 10}, {"on", 90}})})});
  dependency.variants = {{"off", false}, {"on", true}};
  const auto blocked =
      evaluation::evaluate_feature_with_dependencies(input, depending(requested, {dependency}));
  EXPECT_EQ(blocked.flag_key, "checkout");
  EXPECT_EQ(block_of(blocked)["code"], "DEPENDENCY_EVALUATION_FAILED");
}

// Leaves the id empty; definitions() fills it in. The variant's value names the flag, so a test
// can tell whose variants ended up in a model node.
FlagDefinition definition(std::string key, std::vector<Uuid> dependencies) {
  FlagDefinition result;
  result.key = std::move(key);
  result.dependency_ids = std::move(dependencies);
  result.stages = {stage()};
  // Reads result.key because the parameter has already been moved from.
  result.variants = {{"v", "value of " + result.key}};
  result.enabled = true;
  result.is_on = true;
  return result;
}

// Pads the number to the twelve digits of the last UUID group: flag_id(1) ends in 000000000001 and
// flag_id(99) in 000000000099.
Uuid flag_id(int n) { return Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)).value(); }

FlagDefinitions definitions(std::vector<std::pair<Uuid, FlagDefinition>> entries) {
  FlagDefinitions result;
  for (auto& [id, entry] : entries) {
    // Writes the id from the map key so that the two agree. This comes before the entry is moved
    // into the map.
    entry.id = id.to_string();
    result.emplace(id, std::move(entry));
  }
  return result;
}

TEST(EvaluationCycles, ACycleBlocksTheFlagWhoseDependencyIsAlreadyOnThePath) {
  const Uuid a = flag_id(1);
  const Uuid b = flag_id(2);
  // In the model the "A" below "B" is a cut copy without dependencies, a different object from the
  // root. The cycle is therefore not recognisable by address, and it must be noticed before the
  // copy's is_on is considered, since the copy is not on and would otherwise count as
  // DEPENDENCY_DISABLED.
  const EvaluationFlag model = evaluation::build_evaluation_flag(
      a, definitions({{a, definition("A", {b})}, {b, definition("B", {a})}}));
  const EvaluationInput input = input_for();
  evaluation::EvaluationState state(input);
  const EvaluationResult& result = evaluation::evaluate_flag_recursive(model, "A", state);
  // The cycle block sits on "B", the flag whose dependency is already being evaluated. The cycle
  // path starts and ends with the repeated key.
  expect_blocked(state.results.at(b.to_string()),
                 {{"code", "DEPENDENCY_CYCLE_DETECTED"},
                  {"cyclePath", json::array({"A", "B", "A"})},
                  {"dependencyId", a.to_string()},
                  {"dependencyKey", "A"},
                  {"dependencyReason", "DISABLED"},
                  {"message", "Dependency cycle detected: A -> B -> A"}},
                 "B");
  EXPECT_EQ(result.flag_key, "requested");
  // "A" only sees that "B" is blocked, so it gets the chain code and no cyclePath. The extra
  // parentheses keep the commas inside the braces from splitting the macro's arguments.
  EXPECT_EQ(block_of(result),
            (json{{"code", "DEPENDENCY_CHAIN_BLOCKED"},
                  {"dependencyId", b.to_string()},
                  {"dependencyKey", "B"},
                  {"dependencyReason", "DISABLED"},
                  {"message", "Dependency 'B' blocked evaluation: reason=DISABLED"}}));
}

TEST(EvaluationCycles, AFlagDependingOnItselfIsBlockedByItsOwnCycle) {
  const Uuid a = flag_id(1);
  const EvaluationFlag model =
      evaluation::build_evaluation_flag(a, definitions({{a, definition("A", {a})}}));
  const EvaluationResult result = evaluation::evaluate_feature_with_dependencies(input_for(), model);
  // "A" is on the path while its own dependency is examined, so the cycle block lands directly on
  // the requested flag with no chain block in between.
  expect_blocked(result,
                 {{"code", "DEPENDENCY_CYCLE_DETECTED"},
                  {"cyclePath", json::array({"A", "A"})},
                  {"dependencyId", a.to_string()},
                  {"dependencyKey", "A"},
                  {"dependencyReason", "DISABLED"},
                  {"message", "Dependency cycle detected: A -> A"}},
                 "A -> A");
  // Written in byte order of the member names.
  EXPECT_EQ(block_of(result).dump(),
            R"({"code":"DEPENDENCY_CYCLE_DETECTED","cyclePath":["A","A"],"dependencyId":")" +
                a.to_string() +
                R"(","dependencyKey":"A","dependencyReason":"DISABLED",)"
                R"("message":"Dependency cycle detected: A -> A"})");
}

TEST(EvaluationCycles, AFlagEnteredWhileOnThePathAnswersItsCycleWithoutKeepingIt) {
  const EvaluationFlag a = serving_true("A");
  const EvaluationInput input = input_for();
  evaluation::EvaluationState state(input);
  // Stands in for an evaluation of this flag that is still under way. The path holds pointers, so
  // the flag has to live as long as the state.
  state.path.push_back(&a);
  const EvaluationResult& result = evaluation::evaluate_flag_recursive(a, "A", state);
  EXPECT_EQ(block_of(result)["cyclePath"], json::array({"A", "A"}));
  // The cycle answer is not stored under the flag's id, which leaves that entry free for the
  // evaluation already in progress.
  EXPECT_TRUE(state.results.empty());
  // The one entry is the one the test pushed: answering a cycle neither adds to the path nor
  // removes from it.
  EXPECT_EQ(state.path.size(), 1U);
}

TEST(EvaluationModelBuild, NestsDependenciesSharingFlagsAndCuttingCycles) {
  const Uuid a = flag_id(1);
  const Uuid b = flag_id(2);
  const Uuid c = flag_id(3);
  const Uuid d = flag_id(4);
  const Uuid missing = flag_id(99);
  {
    // enabled and is_on get different values so that a mix-up between them in the built model
    // would show. Contextual likewise differs from the Simple that a placeholder gets.
    FlagDefinition root = definition("A", {b, c});
    root.feature_type = db::FeatureType::Contextual;
    root.enabled = true;
    root.is_on = false;
    const EvaluationFlag model = evaluation::build_evaluation_flag(
        a, definitions({{a, std::move(root)},
                        {b, definition("B", {d})},
                        {c, definition("C", {d, missing})},
                        {d, definition("D", {})}}));
    EXPECT_EQ(model.id, a.to_string());
    EXPECT_EQ(model.key, "A");
    EXPECT_EQ(model.feature_type, db::FeatureType::Contextual);
    EXPECT_TRUE(model.enabled);
    EXPECT_FALSE(model.is_on);
    // ASSERT and not EXPECT, because the following lines index the vector and would read past its
    // end if the size were wrong.
    ASSERT_EQ(model.dependencies.size(), 2U);
    const EvaluationFlag& flag_b = *model.dependencies[0];
    const EvaluationFlag& flag_c = *model.dependencies[1];
    EXPECT_EQ(flag_b.key, "B");
    EXPECT_EQ(flag_b.stages.size(), 1U);
    ASSERT_EQ(flag_b.variants.size(), 1U);
    EXPECT_EQ(flag_b.variants[0].value, "value of B");
    ASSERT_EQ(flag_c.dependencies.size(), 2U);
    // D, reached along two paths, is built once.
    EXPECT_EQ(flag_b.dependencies[0].get(), flag_c.dependencies[0].get());
    EXPECT_EQ(flag_b.dependencies[0]->key, "D");
    // An id without a definition is a flag that is not on, named by its id.
    const EvaluationFlag& placeholder = *flag_c.dependencies[1];
    EXPECT_EQ(placeholder.id, missing.to_string());
    EXPECT_EQ(placeholder.key, missing.to_string());
    EXPECT_EQ(placeholder.feature_type, db::FeatureType::Simple);
    EXPECT_FALSE(placeholder.is_on);
    EXPECT_FALSE(placeholder.enabled);
    EXPECT_TRUE(placeholder.dependencies.empty());
    EXPECT_TRUE(placeholder.stages.empty());
  }
  {
    const EvaluationFlag model = evaluation::build_evaluation_flag(
        a, definitions({{a, definition("A", {b})}, {b, definition("B", {a})}}));
    ASSERT_EQ(model.dependencies.size(), 1U);
    const EvaluationFlag& flag_b = *model.dependencies[0];
    ASSERT_EQ(flag_b.dependencies.size(), 1U);
    // The repeated "A" keeps its id, key, stages and variants but loses its dependencies and is
    // not on. Ending the nesting here also keeps the shared_ptr ownership free of loops, which
    // would never be released.
    const EvaluationFlag& cut = *flag_b.dependencies[0];
    EXPECT_EQ(cut.id, a.to_string());
    EXPECT_EQ(cut.key, "A");
    EXPECT_TRUE(cut.dependencies.empty());
    EXPECT_FALSE(cut.is_on);
    EXPECT_FALSE(cut.enabled);
    EXPECT_EQ(cut.stages.size(), 1U);
    EXPECT_EQ(cut.variants.size(), 1U);
  }
  {
    // The root follows the same rule as a dependency: an id without a definition yields a flag
    // that is not on and is named by its id.
    const EvaluationFlag model = evaluation::build_evaluation_flag(missing, {});
    EXPECT_EQ(model.key, missing.to_string());
    EXPECT_FALSE(model.is_on);
  }
}

// The model as text: each flag with what it carries, its dependencies nested (a cycle is cut in
// the model, so this ends), and which nodes are shared.
std::string describe_model(const EvaluationFlag& flag,
                           std::vector<const EvaluationFlag*>& seen) {
  // Nodes are recognised by address, and a node met again is written as its number in visiting
  // order. For A with B and C that share D, the order is A 0, B 1, D 2, C 3, so the D below C
  // becomes "#2". Two models give the same text only if they also share nodes in the same places.
  const auto place = std::find(seen.begin(), seen.end(), &flag);
  if (place != seen.end()) return fmt::format("#{}", place - seen.begin());
  // Recorded before descending, so a node's number is its place in a depth-first walk from the
  // root.
  seen.push_back(&flag);
  std::string text = fmt::format("{}/{}/{}/{}/{}/{}[", flag.id, flag.key, flag.enabled,
                                 flag.is_on, flag.stages.size(), flag.variants.size());
  for (const auto& dependency : flag.dependencies) text += describe_model(*dependency, seen) + ",";
  return text + "]";
}

// Starts with an empty list for each model, so the numbering begins at 0 and the texts of two
// models can be compared.
std::string describe_model(const EvaluationFlag& flag) {
  std::vector<const EvaluationFlag*> seen;
  return describe_model(flag, seen);
}

TEST(EvaluationModelBuild, KeptDefinitionsBuildTheSameModelAndStayWhole) {
  const Uuid a = flag_id(1);
  const Uuid b = flag_id(2);
  const Uuid c = flag_id(3);
  const Uuid d = flag_id(4);
  const Uuid missing = flag_id(99);
  // A factory, because build_evaluation_flag takes the definitions over and each root needs a
  // fresh set. The kept set comes from the same factory, so both builds start from equal data.
  auto make = [&] {
    FlagDefinitions made = definitions({{a, definition("A", {b, c})},
                                        {b, definition("B", {d})},
                                        {c, definition("C", {d, missing, a})},
                                        {d, definition("D", {})}});
    // One flag that is not on, so that the comparison covers is_on being carried over and not only
    // its usual value.
    made.at(d).is_on = false;
    return made;
  };
  const FlagDefinitions kept = make();
  // Every flag as the root: the diamond shared, the id without a definition, the cycle cut.
  for (const Uuid& root : {a, b, c, d, missing}) {
    SCOPED_TRACE(root.to_string());
    const EvaluationFlag from_kept = evaluation::build_evaluation_flag_keeping(root, kept);
    const EvaluationFlag from_consumed = evaluation::build_evaluation_flag(root, make());
    EXPECT_EQ(describe_model(from_kept), describe_model(from_consumed));
  }
  // Nothing was taken out of the kept definitions.
  ASSERT_EQ(kept.size(), 4U);
  // Stages and variants are what a move out of a definition would leave empty, so their presence
  // shows that building only copied them.
  for (const auto& [id, kept_definition] : kept) {
    EXPECT_EQ(kept_definition.id, id.to_string());
    EXPECT_EQ(kept_definition.stages.size(), 1U);
    ASSERT_EQ(kept_definition.variants.size(), 1U);
    EXPECT_EQ(kept_definition.variants[0].value, "value of " + kept_definition.key);
  }
}

TEST(EvaluationModelBuild, ADependencyWithoutADefinitionBlocksAsAFlagThatIsNotOn) {
  const Uuid a = flag_id(1);
  const Uuid missing = flag_id(7);
  const EvaluationFlag model =
      evaluation::build_evaluation_flag(a, definitions({{a, definition("A", {missing})}}));
  // A missing definition becomes a flag that is not on, so it answers STATIC and blocks with
  // DEPENDENCY_DISABLED. That differs from a flag without a stage, which blocks with
  // DEPENDENCY_FLAG_NOT_FOUND.
  expect_blocked(
      evaluation::evaluate_feature_with_dependencies(input_for(), model),
      {{"code", "DEPENDENCY_DISABLED"},
       {"dependencyId", missing.to_string()},
       {"dependencyKey", missing.to_string()},
       {"dependencyReason", "STATIC"},
       {"message", "Dependency '" + missing.to_string() + "' blocked evaluation: reason=STATIC"}},
      "missing definition");
}

TEST(EvaluationAnswer, WritesTheFiveMembersInOrderAndNeverTheMetadata) {
  EvaluationFlag coloured = flag("f", {stage({specific("v")})});
  // The members are given out of order on purpose. Inside the value they come out sorted, at each
  // depth and within arrays, while the array's elements keep their places. The five outer members
  // have a fixed order that is not alphabetical.
  coloured.variants = {{"v", json::parse(R"({"z":1,"a":{"y":2,"b":[3,{"d":4,"c":5}]}})")}};
  struct Case {
    std::string label;
    EvaluationFlag flag;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"no stage", flag("f", {}),
       R"({"flagKey":"requested","value":false,"variant":null,"reason":"UNKNOWN","errorCode":"FLAG_NOT_FOUND"})"},
      {"blocked", depending(serving_true("f"), {flag("k", {})}),
       R"({"flagKey":"requested","value":false,"variant":null,"reason":"DISABLED","errorCode":null})"},
      {"object value", coloured,
       R"({"flagKey":"requested","value":{"a":{"b":[3,{"c":5,"d":4}],"y":2},"z":1},"variant":"v","reason":"TARGETING_MATCH","errorCode":null})"},
      {"no criteria", serving_true("f"),
       R"({"flagKey":"requested","value":true,"variant":null,"reason":"STATIC","errorCode":null})"},
  };
  // The blocked case carries a block in its metadata, so the exact text comparison also shows that
  // none of it reaches the answer.
  for (const Case& c : cases) {
    const auto result = evaluation::evaluate_feature_with_dependencies(input_for(), c.flag);
    EXPECT_EQ(evaluation::evaluation_answer(result).dump(), c.answer) << c.label;
  }
}

TEST(EvaluationAnswer, TheTextIsTheDocumentAsTheHttpFrameWritesIt) {
  // Builds results directly, without evaluating a flag, so that keys, values and variants can hold
  // text that a normal evaluation in these tests would not produce. The reason stays fixed.
  auto result_with = [](std::string flag_key, json value, std::optional<std::string> variant,
                        std::optional<evaluation::EvaluationErrorCode> error_code) {
    EvaluationResult result;
    result.flag_key = std::move(flag_key);
    result.value = std::move(value);
    result.variant = std::move(variant);
    result.reason = evaluation::EvaluationReason::TargetingMatch;
    result.error_code = error_code;
    return result;
  };
  // The bytes 0xff and 0xfe cannot occur in valid UTF-8. They are used as key, value and variant
  // to cover each place where text is written.
  const std::string invalid_utf8 = "bad\xff\xfe";
  // The mix covers escaping, non-ASCII text, control characters, nested numbers and null. In the
  // last entry the variant is an empty string, which is set and must be written as "" and not as
  // null.
  const std::vector<EvaluationResult> results = {
      result_with("plain-key", true, std::nullopt, std::nullopt),
      result_with("k", false, std::nullopt, evaluation::EvaluationErrorCode::FlagNotFound),
      result_with("k", nullptr, "control", std::nullopt),
      result_with("quote\"and\\slash", "text \"quoted\"\n", "tab\there", std::nullopt),
      result_with("ünïcödé", "日本", "\u00e9", std::nullopt),
      result_with(invalid_utf8, invalid_utf8, invalid_utf8, std::nullopt),
      result_with("control\x01char", json::parse(R"({"z":1,"a":[1.5,-2,1e300,"\u0007"]})"),
                  "v", std::nullopt),
      result_with("", 42, "", evaluation::EvaluationErrorCode::General),
  };
  for (const EvaluationResult& result : results) {
    SCOPED_TRACE(result.flag_key);
    // The expected text is compact (indent -1) and leaves non-ASCII characters unescaped. The
    // replace handler writes U+FFFD for invalid bytes; the default strict handler would throw on
    // them.
    EXPECT_EQ(evaluation::evaluation_answer_text(result),
              evaluation::evaluation_answer(result).dump(-1, ' ', false,
                                                         json::error_handler_t::replace));
  }
}

// The texts are spelled out as literals because clients see the reasons and error codes in the
// answer; renaming an enumerator must not change them.
TEST(EvaluationVocabulary, EveryWordHasItsWireText) {
  using evaluation::wire_text;
  EXPECT_EQ(wire_text(EvaluationReason::Static), "STATIC");
  EXPECT_EQ(wire_text(EvaluationReason::TargetingMatch), "TARGETING_MATCH");
  EXPECT_EQ(wire_text(EvaluationReason::Split), "SPLIT");
  EXPECT_EQ(wire_text(EvaluationReason::Disabled), "DISABLED");
  EXPECT_EQ(wire_text(EvaluationReason::Unknown), "UNKNOWN");
  EXPECT_EQ(wire_text(EvaluationErrorCode::ParseError), "PARSE_ERROR");
  EXPECT_EQ(wire_text(EvaluationErrorCode::TargetingKeyMissing), "TARGETING_KEY_MISSING");
  EXPECT_EQ(wire_text(EvaluationErrorCode::InvalidContext), "INVALID_CONTEXT");
  EXPECT_EQ(wire_text(EvaluationErrorCode::General), "GENERAL");
  EXPECT_EQ(wire_text(EvaluationErrorCode::FlagNotFound), "FLAG_NOT_FOUND");
  EXPECT_EQ(wire_text(DependencyBlockCode::DependencyDisabled), "DEPENDENCY_DISABLED");
  EXPECT_EQ(wire_text(DependencyBlockCode::DependencyStageDisabled), "DEPENDENCY_STAGE_DISABLED");
  EXPECT_EQ(wire_text(DependencyBlockCode::DependencyTargetingMismatch),
            "DEPENDENCY_TARGETING_MISMATCH");
  // The block code carries the DEPENDENCY_ prefix while the error code FLAG_NOT_FOUND does not.
  // Both can appear in one block, as code and as dependencyErrorCode.
  EXPECT_EQ(wire_text(DependencyBlockCode::DependencyFlagNotFound), "DEPENDENCY_FLAG_NOT_FOUND");
  EXPECT_EQ(wire_text(DependencyBlockCode::DependencyChainBlocked), "DEPENDENCY_CHAIN_BLOCKED");
  EXPECT_EQ(wire_text(DependencyBlockCode::DependencyCycleDetected), "DEPENDENCY_CYCLE_DETECTED");
  EXPECT_EQ(wire_text(DependencyBlockCode::DependencyEvaluationFailed),
            "DEPENDENCY_EVALUATION_FAILED");
}

}  // namespace
}  // namespace quorvel::evaluation_routine_test
