// Evaluating a flag with its dependencies: the outcomes of one flag, every way a dependency
// blocks its dependent, cycles, the model nested from flat definitions, and the REST answer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <pthread.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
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

// The helpers for inputs and stages both default to this id, so a stage made without an
// environment is the one an input finds. It is written in lower case, which matters because ids
// are matched byte for byte.
const std::string kEnvironment = "6f1c1f4e-3b0a-4c55-9d7e-0a3c2b1d4e5f";

// The flag key is "requested", which no flag built with the helpers below has as its own key. A
// result carrying it has therefore taken the key from the input and not from the node.
EvaluationInput input_for(std::string targeting_key = "abc", json attributes = json::object()) {
  EvaluationInput input;
  input.flag_key = "requested";
  input.targeting_key = std::move(targeting_key);
  input.environment_id = kEnvironment;
  // The conversion throws for JSON that is not an object, so attributes have to be given as an
  // object, an empty one included.
  input.attributes = attributes.get<json::object_t>();
  return input;
}

// A stage without criteria serves true with the reason STATIC, which makes the default stage the
// shortest way to a flag that passes as a dependency.
EvaluationStage stage(std::vector<EvaluationCriterion> criteria = {}, bool enabled = true,
                      std::string environment = kEnvironment) {
  return {std::move(environment), std::move(criteria), enabled};
}

// With no rule groups the criterion matches whatever the input carries. The control need not name
// a variant of the flag: an unknown one such as "ghost" serves true and is still reported as the
// variant.
EvaluationCriterion specific(std::string control) {
  EvaluationCriterion criterion;
  criterion.variant_selection_mode = VariantSelectionMode::SpecificVariant;
  criterion.selected_variant_control = std::move(control);
  return criterion;
}

EvaluationCriterion split(std::vector<evaluation::EvaluationAllocation> allocations) {
  EvaluationCriterion criterion;
  criterion.allocations = std::move(allocations);
  return criterion;
}

// The one condition asks for an attribute named "absent", which the inputs used with it do not
// carry, and a missing attribute fails Equals. A new test that uses this must keep that name out
// of its attributes.
EvaluationCriterion never_matching() {
  EvaluationCriterion criterion;
  criterion.rule_groups = {{{{"absent", "x", RuleOperator::Equals}}, LogicOperator::And}};
  return criterion;
}

// Both switches, enabled and is_on, follow the one argument. A test that needs them to differ has
// to set them on the returned flag.
EvaluationFlag flag(std::string key, std::vector<EvaluationStage> stages, bool is_on = true) {
  EvaluationFlag result;
  // The id is built before the key is moved from on the next line. In the other order it would be
  // made from a moved-from string, and results stored under "id-..." could not be found.
  result.id = "id-" + key;
  result.key = std::move(key);
  result.stages = std::move(stages);
  result.enabled = is_on;
  result.is_on = is_on;
  return result;
}

// Nodes that hand-made models link to; they live as long as the test program.
const EvaluationFlag* kept_node(EvaluationFlag flag) {
  // A deque leaves references to its elements valid when it grows at the end. In a vector a later
  // node could move the earlier ones and leave the links already handed out dangling.
  static std::deque<EvaluationFlag> nodes;
  return &nodes.emplace_back(std::move(flag));
}

// Each dependency becomes a node of its own, so a flag passed to two calls yields two nodes with
// the same id. Copies of the returned flag share the nodes it links to, since only pointers are
// copied.
EvaluationFlag depending(EvaluationFlag dependent, std::vector<EvaluationFlag> dependencies) {
  for (auto& dependency : dependencies) {
    dependent.dependencies.push_back(kept_node(std::move(dependency)));
  }
  return dependent;
}

// Serves `value` through the variant "v" of a matching criterion.
EvaluationFlag serving(std::string key, json value) {
  // The reason is TARGETING_MATCH, whatever the value is. As a dependency such a flag passes for
  // the JSON value true alone; the string "true" and the number 1 block.
  EvaluationFlag result = flag(std::move(key), {stage({specific("v")})});
  result.variants = {{"v", std::move(value)}};
  return result;
}

// The value comes from a stage without criteria, so there is no variant and the reason is STATIC,
// unlike serving(key, true), which answers through the variant "v".
EvaluationFlag serving_true(std::string key) { return flag(std::move(key), {stage()}); }

// Answers null both for a result without metadata and for metadata without the block, so a
// comparison with an expected block fails instead of reading a missing entry. The block is
// returned as a copy and may outlive the result.
json block_of(const EvaluationResult& result) {
  if (!result.metadata) return nullptr;
  EXPECT_EQ(result.metadata->size(), 1U);
  const auto found = result.metadata->find("dependencyBlock");
  return found == result.metadata->end() ? json(nullptr) : found->second;
}

// A blocked flag has one fixed shape: false, no variant, DISABLED and no error code. An error of
// the failing dependency shows up inside the block and not on the result itself, which is why
// error_code is expected to be empty here.
void expect_blocked(const EvaluationResult& result, const json& block, const std::string& label) {
  EXPECT_EQ(result.flag_key, "requested") << label;
  EXPECT_EQ(result.value, false) << label;
  EXPECT_FALSE(result.variant.has_value()) << label;
  EXPECT_EQ(result.reason, EvaluationReason::Disabled) << label;
  EXPECT_FALSE(result.error_code.has_value()) << label;
  EXPECT_EQ(block_of(result), block) << label;
}

// The flags here have no dependencies, so the cases follow the order of the checks on a single
// flag: whether it is on, which stage belongs to the environment, whether that stage is enabled,
// then its criteria. None of these outcomes carries metadata.
TEST(EvaluationFlagOutcome, OneFlagAnswersByItsStateItsStageAndItsCriteria) {
  // The control names the second variant, so a lookup that simply took the first would serve "g"
  // and fail the case.
  EvaluationFlag object_variant = flag("f", {stage({specific("blue")})});
  object_variant.variants = {{"green", "g"}, {"blue", json{{"shade", 3}}}};
  struct Case {
    std::string label;
    EvaluationFlag flag;
    EvaluationInput input;
    json value;
    std::optional<std::string> variant;
    EvaluationReason reason;
    std::optional<EvaluationErrorCode> error_code;
  };
  // The same hex digits as kEnvironment in upper case: equal when read as a UUID, different as
  // text.
  EvaluationInput upper_case = input_for();
  upper_case.environment_id = "6F1C1F4E-3B0A-4C55-9D7E-0A3C2B1D4E5F";
  // Cases that expect false are mostly given something that would otherwise serve true. The flag
  // that is not on has an open stage, and the disabled stage is followed by an enabled one for the
  // same environment, so DISABLED shows that the search stops at the first match. A split without
  // a targeting key simply does not match, and reports no error code.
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
    EXPECT_FALSE(result.metadata.has_value()) << c.label;
  }
}

// The dependent is a flag that would serve true by itself, so each false here is caused by its
// dependency. The block code is derived from how the dependency answered: its reason, its error
// code and the value it served.
TEST(EvaluationDependencies, ADependencyThatDoesNotServeTrueBlocksItsDependent) {
  struct Case {
    std::string label;
    EvaluationFlag dependency;
    std::string code;
    std::string reason;
    std::optional<std::string> error_code;
  };
  // In the last case "deeper" has no stage and blocks k, yet the dependent learns just that k was
  // blocked: the code is DEPENDENCY_CHAIN_BLOCKED with the reason DISABLED, and nothing of
  // FLAG_NOT_FOUND is passed up.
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
    const EvaluationFlag requested = depending(serving_true("r"), {c.dependency});
    // For the case "no stage" the message reads: Dependency 'k' blocked evaluation:
    // reason=UNKNOWN, error=FLAG_NOT_FOUND. Without an error code the part from the comma on is
    // left out.
    json block = {{"code", c.code},
                  {"dependencyId", "id-k"},
                  {"dependencyKey", "k"},
                  {"dependencyReason", c.reason},
                  {"message", "Dependency 'k' blocked evaluation: reason=" + c.reason +
                                  (c.error_code ? ", error=" + *c.error_code : "")}};
    // Blocks are compared as whole objects, so the member must be absent, not null, when the
    // dependency reported no error.
    if (c.error_code) block["dependencyErrorCode"] = *c.error_code;
    expect_blocked(evaluation::evaluate_feature_with_dependencies(input_for(), requested), block,
                   c.label);
    EXPECT_FALSE(evaluation::evaluates_true(input_for(), requested)) << c.label;
  }
}

TEST(EvaluationDependencies, WhetherAFlagServesTrueIsWhatItsFullResultServes) {
  // Flags whose dependencies depend on nothing are answered by a loop of their own, the others
  // by the walk: both must answer what the result says, cut cycles and repeated links included.
  const auto leaves = [](int count, bool last_passes) {
    std::vector<EvaluationFlag> flags;
    for (int n = 0; n < count; ++n) {
      // leaves(3, false) gives d0 and d1 serving true and d2 serving false, so an answer that
      // stopped before the last dependency would wrongly be true.
      flags.push_back(n + 1 < count || last_passes ? serving_true(fmt::format("d{}", n))
                                                   : serving(fmt::format("d{}", n), false));
    }
    return flags;
  };
  struct Case {
    std::string label;
    EvaluationFlag requested;
    bool serves_true;
  };
  // In the cycle case the two flags "r" are separate nodes in memory that share id and key. The
  // expected false shows that a cycle is recognised by the flag's identity and not by the node's
  // address; by address the inner one would serve true and pass.
  const std::vector<Case> cases = {
      {"no dependency", serving_true("r"), true},
      {"no dependency, serving false", serving("r", false), false},
      {"passing dependencies", depending(serving_true("r"), leaves(2, true)), true},
      {"passing dependencies, own stage false", depending(serving("r", false), leaves(2, true)),
       false},
      {"the last dependency fails", depending(serving_true("r"), leaves(3, false)), false},
      {"one dependency named twice",
       depending(serving_true("r"), {serving_true("d"), serving_true("d")}), true},
      {"a dependency with the flag's own id (a cycle cut where it closes)",
       depending(serving_true("r"), {serving_true("r")}), false},
      {"more dependencies than the loop takes", depending(serving_true("r"), leaves(12, true)),
       true},
      {"more dependencies than the loop takes, the last failing",
       depending(serving_true("r"), leaves(12, false)), false},
      {"a dependency with one of its own",
       depending(serving_true("r"), {depending(serving_true("d"), {serving_true("e")})}), true},
      {"a dependency whose own one fails",
       depending(serving_true("r"), {depending(serving_true("d"), {serving("e", false)})}), false},
  };
  const EvaluationInput input = input_for();
  for (const Case& c : cases) {
    // The value is JSON and is compared with true as such, so a served string or number does not
    // count as true.
    EXPECT_EQ(evaluation::evaluate_feature_with_dependencies(input, c.requested).value == true,
              c.serves_true)
        << c.label;
    EXPECT_EQ(evaluation::evaluates_true(input, c.requested), c.serves_true) << c.label;
  }
}

TEST(EvaluationDependencies, DependenciesAreEvaluatedInOrderBeforeTheFlagsOwnStage) {
  const EvaluationInput input = input_for();
  {
    // Passing dependencies leave the answer to the flag's own stage.
    const auto result = evaluation::evaluate_feature_with_dependencies(
        input, depending(flag("r", {}), {serving_true("a"), serving("b", true)}));
    // The flag has no stage, so reaching FLAG_NOT_FOUND proves that both dependencies passed and
    // the flag's own stage was then looked up.
    EXPECT_EQ(result.reason, EvaluationReason::Unknown);
    EXPECT_EQ(result.error_code, EvaluationErrorCode::FlagNotFound);
    EXPECT_FALSE(result.metadata.has_value());
  }
  {
    // A blocked flag answers DISABLED although it has no stage of its own; the first failing
    // dependency decides and the ones after it are not evaluated.
    const EvaluationFlag requested = depending(
        flag("r", {}), {serving_true("a"), flag("b", {}), flag("c", {stage({}, false)})});
    // Calling the recursive form with a state of our own leaves the stored results and the path
    // open to inspection afterwards. That is how the test can tell which flags were evaluated and
    // which were skipped.
    evaluation::EvaluationState state(input);
    const EvaluationResult& result = evaluation::evaluate_flag_recursive(requested, "r", state);
    // Had c decided instead of b, the code would be DEPENDENCY_STAGE_DISABLED. The stored results
    // confirm the order: a was evaluated and kept, c was never reached.
    EXPECT_EQ(block_of(result)["code"], "DEPENDENCY_FLAG_NOT_FOUND");
    EXPECT_EQ(block_of(result)["dependencyKey"], "b");
    EXPECT_TRUE(state.results.contains("id-a"));
    EXPECT_FALSE(state.results.contains("id-c"));
    // The path must be left empty even when the walk ends early on a block; a flag left on it
    // would look like a cycle the next time the state is used.
    EXPECT_TRUE(state.path.empty());
  }
  {
    // A flag that is not on is not blocked: its dependencies are not even evaluated.
    const EvaluationFlag requested = depending(flag("r", {stage()}, false), {flag("b", {})});
    // The dependency b has no stage and would block. The reason STATIC without metadata shows that
    // being off is checked before the dependencies are.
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
  // Each call keeps its own copy of d, so b and c link to two nodes with the id "id-d". Results
  // are stored by id, which still makes that one entry. Having no variants, d serves true for its
  // control "on" and lets both pass.
  const EvaluationFlag requested = depending(
      serving_true("r"), {depending(serving_true("b"), {d}), depending(serving_true("c"), {d})});
  const EvaluationInput input = input_for();
  evaluation::EvaluationState state(input);
  const EvaluationResult& result = evaluation::evaluate_flag_recursive(requested, "requested", state);
  EXPECT_EQ(result.value, true);
  // One entry each for r, b, c and d. Evaluating or storing d per path would not fit this count.
  EXPECT_EQ(state.results.size(), 4U);
  // Stored results carry the requested key and not the key of their own flag, so two flags with
  // the same outcome have equal results; just the id they are stored under tells them apart.
  EXPECT_EQ(state.results.at("id-b"), state.results.at("id-c"));
  for (const auto& [id, entry] : state.results) EXPECT_EQ(entry.flag_key, "requested") << id;
  EXPECT_EQ(state.results.at("id-d").variant, "on");
}

TEST(EvaluationDependencies, SplitsOfADependencyUseItsOwnKeyAndTheRequestedFlagTheInputsKey) {
  // Buckets for the targeting key user-1: checkout 16.57, other 74.63, beta 5.72.
  EvaluationInput input = input_for("user-1");
  input.flag_key = "checkout";
  // Halves put 16.57 in a and 74.63 in b. Serving a shows that the requested flag was split by the
  // input's key, checkout, and not by the node's own key, other.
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

// The id is left unset: definitions() fills it in from the map key, and a test that fills the map
// itself has to do the same. The stage has no criteria, so the variant is not served; its value,
// such as "value of B", serves to recognise whose data a built node holds.
FlagDefinition definition(std::string key, std::vector<Uuid> dependencies) {
  FlagDefinition result;
  result.key = std::move(key);
  result.dependency_ids = std::move(dependencies);
  result.stages = {stage()};
  // The text is taken from result.key because the parameter was moved from above.
  result.variants = {{"v", "value of " + result.key}};
  result.enabled = true;
  result.is_on = true;
  return result;
}

// The number fills the last group, padded to twelve digits, so 1 ends in 000000000001. Different
// numbers give different ids, and decimal digits are valid hex digits, so the parse succeeds.
Uuid flag_id(int n) { return Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012}", n)).value(); }

FlagDefinitions definitions(std::vector<std::pair<Uuid, FlagDefinition>> entries) {
  FlagDefinitions result;
  for (auto& [id, entry] : entries) {
    // The id in the definition has to equal the text of its map key, since results are stored and
    // dependencies reported by that text.
    entry.id = id.to_string();
    result.emplace(id, std::move(entry));
  }
  return result;
}

// The walk enters A, then B, and finds A again on its path. The cycle is therefore recorded on B,
// the flag whose link closes it, while A sees an ordinary blocked dependency.
TEST(EvaluationCycles, ACycleBlocksTheFlagWhoseDependencyIsAlreadyOnThePath) {
  const Uuid a = flag_id(1);
  const Uuid b = flag_id(2);
  const auto model = evaluation::build_evaluation_flag(
      a, definitions({{a, definition("A", {b})}, {b, definition("B", {a})}}));
  const EvaluationInput input = input_for();
  evaluation::EvaluationState state(input);
  const EvaluationResult& result = evaluation::evaluate_flag_recursive(*model, "A", state);
  // The cycle path lists keys from the repeated flag back to itself, so A stands at both ends. The
  // dependency named in B's block is A, although A has no result yet at that moment.
  expect_blocked(state.results.at(b.to_string()),
                 {{"code", "DEPENDENCY_CYCLE_DETECTED"},
                  {"cyclePath", json::array({"A", "B", "A"})},
                  {"dependencyId", a.to_string()},
                  {"dependencyKey", "A"},
                  {"dependencyReason", "DISABLED"},
                  {"message", "Dependency cycle detected: A -> B -> A"}},
                 "B");
  EXPECT_EQ(result.flag_key, "requested");
  // The requested flag's block carries no cyclePath: to find the cycle one has to follow the chain
  // down to B's stored result.
  EXPECT_EQ(block_of(result),
            (json{{"code", "DEPENDENCY_CHAIN_BLOCKED"},
                  {"dependencyId", b.to_string()},
                  {"dependencyKey", "B"},
                  {"dependencyReason", "DISABLED"},
                  {"message", "Dependency 'B' blocked evaluation: reason=DISABLED"}}));
}

// With a single flag the closing link belongs to the requested flag itself, so its own result
// carries the cycle block and not DEPENDENCY_CHAIN_BLOCKED as in the longer cycle.
TEST(EvaluationCycles, AFlagDependingOnItselfIsBlockedByItsOwnCycle) {
  const Uuid a = flag_id(1);
  const auto model =
      evaluation::build_evaluation_flag(a, definitions({{a, definition("A", {a})}}));
  const EvaluationResult result =
      evaluation::evaluate_feature_with_dependencies(input_for(), *model);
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
  // Putting the flag on the path by hand imitates a walk that is still evaluating it.
  state.path.push(a);
  const EvaluationResult& result = evaluation::evaluate_flag_recursive(a, "A", state);
  EXPECT_EQ(block_of(result)["cyclePath"], json::array({"A", "A"}));
  // Nothing may be stored for a flag whose evaluation is still under way, because its real result
  // is yet to come under the same id. The path keeps the one entry put there by hand.
  EXPECT_TRUE(state.results.empty());
  EXPECT_EQ(state.path.size(), 1U);
}

TEST(EvaluationModelBuild, BuildsEachFlagOnceAndLinksItWhereverItIsDependedOn) {
  const Uuid a = flag_id(1);
  const Uuid b = flag_id(2);
  const Uuid c = flag_id(3);
  const Uuid d = flag_id(4);
  const Uuid missing = flag_id(99);
  {
    FlagDefinition root = definition("A", {b, c});
    root.feature_type = db::FeatureType::Contextual;
    // The two switches are given different values so that a builder that copied one into both, or
    // swapped them, would be caught.
    root.enabled = true;
    root.is_on = false;
    const auto model = evaluation::build_evaluation_flag(
        a, definitions({{a, std::move(root)},
                        {b, definition("B", {d, missing})},
                        {c, definition("C", {d, missing})},
                        {d, definition("D", {})}}));
    EXPECT_EQ(model->id, a.to_string());
    EXPECT_EQ(model->key, "A");
    EXPECT_EQ(model->feature_type, db::FeatureType::Contextual);
    EXPECT_TRUE(model->enabled);
    EXPECT_FALSE(model->is_on);
    ASSERT_EQ(model->dependencies.size(), 2U);
    const EvaluationFlag& flag_b = *model->dependencies[0];
    const EvaluationFlag& flag_c = *model->dependencies[1];
    EXPECT_EQ(flag_b.key, "B");
    EXPECT_EQ(flag_b.stages.size(), 1U);
    ASSERT_EQ(flag_b.variants.size(), 1U);
    EXPECT_EQ(flag_b.variants[0].value, "value of B");
    ASSERT_EQ(flag_b.dependencies.size(), 2U);
    ASSERT_EQ(flag_c.dependencies.size(), 2U);
    // D and the id without a definition, each reached along two paths, are one node each.
    EXPECT_EQ(flag_b.dependencies[0], flag_c.dependencies[0]);
    EXPECT_EQ(flag_b.dependencies[0]->key, "D");
    EXPECT_EQ(flag_b.dependencies[1], flag_c.dependencies[1]);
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
    // A cycle stays a cycle of links: the evaluation cuts it where its path closes.
    const auto model = evaluation::build_evaluation_flag(
        a, definitions({{a, definition("A", {b})}, {b, definition("B", {a})}}));
    ASSERT_EQ(model->dependencies.size(), 1U);
    const EvaluationFlag& flag_b = *model->dependencies[0];
    ASSERT_EQ(flag_b.dependencies.size(), 1U);
    // The link leads back to the very node the model hands out, not to a copy, so a caller that
    // follows links without tracking its path would never come to an end.
    EXPECT_EQ(flag_b.dependencies[0], model.get());
  }
  {
    // Even the requested id may lack a definition; the build then answers with a placeholder and
    // not with a null pointer.
    const auto model = evaluation::build_evaluation_flag(missing, {});
    EXPECT_EQ(model->key, missing.to_string());
    EXPECT_FALSE(model->is_on);
  }
  {
    // A team's model: a node per definition and one per missing id, however they link.
    evaluation::EvaluationModel team(definitions({{a, definition("A", {b, missing})},
                                                  {b, definition("B", {a, missing})},
                                                  {c, definition("C", {})}}));
    // Four nodes: A, B, C and the missing id, which A and B both name but which is built once. The
    // id d is neither defined nor depended on, so looking it up gives null.
    EXPECT_EQ(team.size(), 4U);
    ASSERT_NE(team.find(a), nullptr);
    EXPECT_EQ(team.find(a)->dependencies[0], team.find(b));
    EXPECT_EQ(team.find(b)->dependencies[0], team.find(a));
    EXPECT_EQ(team.find(a)->dependencies[1], team.find(missing));
    EXPECT_EQ(team.find(c)->variants[0].value, "value of C");
    EXPECT_EQ(team.find(d), nullptr);
  }
}

// The model as the flag's own nesting builds it: its whole closure copied under it, a flag
// reached again along the path being built cut short (a copy of it that is not on, without
// dependencies). The reference the shared model must answer the same as.
struct NestedModel {
  // Owns the nodes that the returned pointers and the links refer to, so the struct must outlive
  // their use. A deque keeps them in place while more are added.
  std::deque<EvaluationFlag> nodes;

  // Builds depth first: the dependencies are finished and stored before the flag that links to
  // them. The memo holds finished flags, while building holds the ids on the path from the root
  // down to the current flag.
  const EvaluationFlag* build(const Uuid& id, const FlagDefinitions& definitions,
                              std::unordered_map<Uuid, const EvaluationFlag*>& memo,
                              std::unordered_set<Uuid>& building) {
    if (auto found = memo.find(id); found != memo.end()) return found->second;
    auto definition = definitions.find(id);
    EvaluationFlag flag;
    if (definition == definitions.end()) {
      flag.id = id.to_string();
      flag.key = flag.id;
      return &nodes.emplace_back(std::move(flag));
    }
    const FlagDefinition& source = definition->second;
    flag.id = source.id;
    flag.key = source.key;
    flag.stages = source.stages;
    flag.variants = source.variants;
    // An id already in building closes a cycle. The copy is returned with its switches not yet set
    // and no dependencies, which ends the recursion, and it stays out of the memo so that the full
    // node can still be stored there.
    if (!building.insert(id).second) return &nodes.emplace_back(std::move(flag));
    for (const Uuid& dependency : source.dependency_ids) {
      flag.dependencies.push_back(build(dependency, definitions, memo, building));
    }
    building.erase(id);
    // Set here, after the cycle check, and not with the other fields: set earlier, the copy
    // returned for a cycle would count as on.
    flag.enabled = source.enabled;
    flag.is_on = source.is_on;
    const EvaluationFlag* built = &nodes.emplace_back(std::move(flag));
    // Remembered only once complete, so a flag reached again after this, as in a diamond, shares
    // the finished node.
    memo.emplace(id, built);
    return built;
  }

  // Memo and path start empty for each root, so a build does not depend on flags built before it.
  const EvaluationFlag* root(const Uuid& id, const FlagDefinitions& definitions) {
    std::unordered_map<Uuid, const EvaluationFlag*> memo;
    std::unordered_set<Uuid> building;
    return build(id, definitions, memo, building);
  }
};

TEST(EvaluationModelBuild, TheSharedModelAnswersWhatEachFlagsOwnNestingAnswers) {
  // Graphs of ten flags with random links (cycles, self-links, diamonds and ids without a
  // definition among them) and random outcomes of their own; every flag evaluated as the
  // requested one, from a model of the whole graph and from its own nesting.
  constexpr int kFlags = 10;
  // The three inputs steer the random outcomes: "pro" meets the plan criterion and "free" does
  // not, while the last has neither a plan nor a targeting key, so there neither the plan
  // criterion nor a split matches.
  const std::vector<EvaluationInput> inputs = {
      input_for("user-1", {{"plan", "pro"}}), input_for("user-2", {{"plan", "free"}}),
      input_for("")};
  int compared = 0;
  int blocked = 0;
  int served_true = 0;
  for (std::uint32_t seed = 1; seed <= 60; ++seed) {
    std::mt19937 random(seed);
    // The standard fixes the numbers mt19937 yields, but not those of its distributions. Taking
    // the remainder keeps the graphs the same on every platform, so a reported seed can be
    // replayed.
    auto below = [&](std::uint32_t bound) { return random() % bound; };
    FlagDefinitions graph;
    for (int n = 0; n < kFlags; ++n) {
      FlagDefinition flag = definition(fmt::format("F{}", n), {});
      const std::uint32_t links = below(4);
      for (std::uint32_t link = 0; link < links; ++link) {
        const bool missing = below(8) == 0;
        // Defined flags have the numbers 0 to 9, so 90 is an id without a definition. Repeated
        // links and links to the flag itself are left in on purpose.
        flag.dependency_ids.push_back(flag_id(missing ? 90 : static_cast<int>(below(kFlags))));
      }
      flag.is_on = below(8) != 0;
      // Four of the six outcomes replace the stage that definition() gave; the other two keep it.
      switch (below(6)) {
        case 0:
          flag.stages = {};
          break;
        case 1:
          flag.stages = {stage({}, false)};
          break;
        case 2: {
          EvaluationCriterion criterion = specific("v");
          criterion.rule_groups = {{{{"plan", "pro", RuleOperator::Equals}}, LogicOperator::And}};
          flag.stages = {stage({criterion})};
          // The value "on" is served like any other but is not true, so it blocks a dependent
          // although the criterion matched.
          flag.variants = {{"v", below(2) == 0 ? json(true) : json("on")}};
          break;
        }
        case 3:
          flag.stages = {stage({split({{"off", 40}, {"on", 60}})})};
          flag.variants = {{"off", false}, {"on", true}};
          break;
        default:
          break;  // no criteria: serves true
      }
      graph.emplace(flag_id(n), std::move(flag));
    }
    // The ids are written before the graph is copied, so the shared model and the nested reference
    // store and report flags under the same ids.
    for (auto& [id, flag] : graph) flag.id = id.to_string();

    // The model takes over the definitions it is given, while the loop below still needs the graph
    // for each reference.
    FlagDefinitions copy = graph;
    evaluation::EvaluationModel shared(std::move(copy));
    for (int n = 0; n < kFlags; ++n) {
      NestedModel nested;
      const EvaluationFlag* reference = nested.root(flag_id(n), graph);
      for (const EvaluationInput& input : inputs) {
        SCOPED_TRACE(fmt::format("seed {} flag F{} targeting '{}'", seed, n, input.targeting_key));
        const auto expected = evaluation::evaluate_feature_with_dependencies(input, *reference);
        const EvaluationFlag& node = *shared.find(flag_id(n));
        // Compares whole results, metadata included, so the shared model must also name the same
        // failing dependency and the same cycle path.
        EXPECT_EQ(evaluation::evaluate_feature_with_dependencies(input, node), expected);
        // The answer of whether it is on alone, found by its own walk, is that result's.
        EXPECT_EQ(evaluation::evaluates_true(input, node), expected.value == true);
        ++compared;
        if (expected.metadata) ++blocked;
        if (expected.value == true) ++served_true;
      }
    }
  }
  // Not vacuous: blocked answers (cycles among them) and served ones both occur, true among
  // the served values in one case of twenty at least.
  EXPECT_GT(blocked, compared / 10);
  EXPECT_LT(blocked, compared - compared / 10);
  EXPECT_GT(served_true, compared / 20);
}

// Runs `work` on a thread of a small stack, so that a walk that recursed once per level of a long
// chain would overflow it.
void on_small_stack(const std::function<void()>& work) {
  // The assertions leave just this helper when they fail, so the calling test would go on without
  // its work having run; the failure is still recorded.
  pthread_attr_t attributes;
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // 256 KiB spread over the 20,000 levels of the chain test is about 13 bytes per level, too
  // little for a call frame each.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 256 * 1024), 0);
  pthread_t thread;
  auto run = [](void* argument) -> void* {
    (*static_cast<const std::function<void()>*>(argument))();
    return nullptr;
  };
  // pthread_create takes a pointer to non-const data, hence the cast; the thread casts it back to
  // const before calling, so the function object is not modified.
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&work)),
            0);
  // The join keeps this call from returning while the thread still uses work and the locals it
  // refers to.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(EvaluationDependencies, AChainOfAnyDepthIsEvaluatedWithoutTheThreadsStack) {
  constexpr int kDepth = 20'000;
  // F0 depends on F1, F1 on F2 and so on down to F19999, which has no dependency. Only the bottom
  // flag's switch is open to choice; the others are on, so the answer at the top depends on the
  // very last one.
  auto chain = [](bool bottom_on) {
    FlagDefinitions flags;
    for (int n = 0; n < kDepth; ++n) {
      FlagDefinition flag = definition(fmt::format("F{}", n), {});
      if (n + 1 < kDepth) flag.dependency_ids.push_back(flag_id(n + 1));
      flag.is_on = n + 1 < kDepth || bottom_on;
      // These definitions do not go through definitions(), so the id is set by hand.
      flag.id = flag_id(n).to_string();
      flags.emplace(flag_id(n), std::move(flag));
    }
    return flags;
  };
  on_small_stack([&] {
    const EvaluationInput input = input_for();
    {
      // The model is built and destroyed on the small stack as well, so building and freeing a
      // long chain must not recurse either.
      evaluation::EvaluationModel model(chain(true));
      evaluation::EvaluationState state(input);
      const EvaluationResult& result =
          evaluation::evaluate_flag_recursive(*model.find(flag_id(0)), "requested", state);
      EXPECT_EQ(result.value, true);
      EXPECT_EQ(result.reason, EvaluationReason::Static);
      EXPECT_EQ(state.results.size(), static_cast<std::size_t>(kDepth));
      EXPECT_EQ(state.results.at(flag_id(kDepth / 2).to_string()).value, true);
      EXPECT_TRUE(state.path.empty());
      // This answer is found by a walk of its own and needs the same independence from the stack
      // depth.
      EXPECT_TRUE(evaluation::evaluates_true(input, *model.find(flag_id(0))));
    }
    {
      // The flag at the bottom is off: every flag above is blocked by the one below it.
      evaluation::EvaluationModel model(chain(false));
      const auto result =
          evaluation::evaluate_feature_with_dependencies(input, *model.find(flag_id(0)));
      // F19999 is off, so F19998 gets DEPENDENCY_DISABLED. From F19997 upwards each flag sees a
      // blocked dependency, which makes F1 the one named at the top.
      EXPECT_EQ(block_of(result)["code"], "DEPENDENCY_CHAIN_BLOCKED");
      EXPECT_EQ(block_of(result)["dependencyKey"], "F1");
      EXPECT_FALSE(evaluation::evaluates_true(input, *model.find(flag_id(0))));
    }
    {
      // Closed into a cycle, the chain is cut where the walk comes back to its start.
      FlagDefinitions flags = chain(true);
      // The new link runs from F19999 to F0, so the cycle block lands on F19999, and the requested
      // F0 reports a blocked chain.
      flags.at(flag_id(kDepth - 1)).dependency_ids.push_back(flag_id(0));
      evaluation::EvaluationModel model(std::move(flags));
      const auto result =
          evaluation::evaluate_feature_with_dependencies(input, *model.find(flag_id(0)));
      EXPECT_EQ(block_of(result)["code"], "DEPENDENCY_CHAIN_BLOCKED");
      EXPECT_FALSE(evaluation::evaluates_true(input, *model.find(flag_id(0))));
    }
  });
}

TEST(EvaluationModelBuild, ADependencyWithoutADefinitionBlocksAsAFlagThatIsNotOn) {
  const Uuid a = flag_id(1);
  const Uuid missing = flag_id(7);
  const auto model =
      evaluation::build_evaluation_flag(a, definitions({{a, definition("A", {missing})}}));
  // The placeholder is off, which gives STATIC and no error code. A defined flag without a stage
  // would instead give DEPENDENCY_FLAG_NOT_FOUND. Key and id are the same text here because the
  // placeholder has no other name.
  expect_blocked(
      evaluation::evaluate_feature_with_dependencies(input_for(), *model),
      {{"code", "DEPENDENCY_DISABLED"},
       {"dependencyId", missing.to_string()},
       {"dependencyKey", missing.to_string()},
       {"dependencyReason", "STATIC"},
       {"message", "Dependency '" + missing.to_string() + "' blocked evaluation: reason=STATIC"}},
      "missing definition");
}

TEST(EvaluationAnswer, WritesTheFiveMembersInOrderAndNeverTheMetadata) {
  EvaluationFlag coloured = flag("f", {stage({specific("v")})});
  // The members are given out of order, z before a and d before c. In the answer the nested
  // objects come out sorted by name, while the five outer members keep their fixed, unsorted
  // order.
  coloured.variants = {{"v", json::parse(R"({"z":1,"a":{"y":2,"b":[3,{"d":4,"c":5}]}})")}};
  struct Case {
    std::string label;
    EvaluationFlag flag;
    std::string answer;
  };
  // A variant or error code that is absent is written as null and not left out. The blocked flag's
  // result does hold a dependency block, so its answer shows that the metadata is dropped.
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
  for (const Case& c : cases) {
    const auto result = evaluation::evaluate_feature_with_dependencies(input_for(), c.flag);
    EXPECT_EQ(evaluation::evaluation_answer(result).dump(), c.answer) << c.label;
  }
}

TEST(EvaluationAnswer, TheTextIsTheDocumentAsTheHttpFrameWritesIt) {
  // Fills a result directly, so that keys, values and variants can be combined freely, whether or
  // not an evaluation would produce them.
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
  // The bytes 0xff and 0xfe occur nowhere in valid UTF-8. The JSON library's default is to throw
  // on them, so the writer of the text has to follow the replacing mode used in the comparison
  // below.
  const std::string invalid_utf8 = "bad\xff\xfe";
  // The values cover what a hand-written serialiser must get right: quotes, backslashes and
  // control characters in keys and values, non-ASCII text, empty names and containers, deep
  // nesting, and numbers at the limits of signed and unsigned 64 bits.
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
      result_with("nested",
                  json::parse(R"({"":{},"k\"ey\u0001":[],"n":{"m":[true,null,)"
                              R"({"x":-9223372036854775808,"\u00e9":0}]},)"
                              R"("u":18446744073709551615,"s":"\u00ff"})"),
                  "v", std::nullopt),
      result_with("array", json::parse(R"([[],{},[{"a":[]}],0,-1,"x"])"), std::nullopt,
                  std::nullopt),
  };
  for (const EvaluationResult& result : results) {
    SCOPED_TRACE(result.flag_key);
    // The reference is compact, leaves non-ASCII characters unescaped and puts the replacement
    // character in place of invalid bytes; the direct text has to match it byte for byte.
    EXPECT_EQ(evaluation::evaluation_answer_text(result),
              evaluation::evaluation_answer(result).dump(-1, ' ', false,
                                                         json::error_handler_t::replace));
  }
}

// These words appear in answers and dependency blocks, where tests above compare them as plain
// strings. Changing one changes what callers receive, not just a name in the code.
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
  EXPECT_EQ(wire_text(DependencyBlockCode::DependencyFlagNotFound), "DEPENDENCY_FLAG_NOT_FOUND");
  EXPECT_EQ(wire_text(DependencyBlockCode::DependencyChainBlocked), "DEPENDENCY_CHAIN_BLOCKED");
  EXPECT_EQ(wire_text(DependencyBlockCode::DependencyCycleDetected), "DEPENDENCY_CYCLE_DETECTED");
  EXPECT_EQ(wire_text(DependencyBlockCode::DependencyEvaluationFailed),
            "DEPENDENCY_EVALUATION_FAILED");
}

}  // namespace
}  // namespace quorvel::evaluation_routine_test
