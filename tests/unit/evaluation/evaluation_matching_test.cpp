// Criteria matching: the split bucket and the variants it picks, the order and combination of
// criteria, rule groups and conditions, and the value served for a chosen variant.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/inline_attempt.hpp"
#include "evaluation/bucket.hpp"
#include "evaluation/matcher.hpp"

namespace quorvel::evaluation_matching_test {
namespace {

using db::LogicOperator;
using db::RuleOperator;
using db::VariantSelectionMode;
using evaluation::CriteriaMatch;
using evaluation::EvaluationAllocation;
using evaluation::EvaluationCondition;
using evaluation::EvaluationCriterion;
using evaluation::EvaluationInput;
using evaluation::EvaluationReason;
using evaluation::EvaluationRuleGroup;
using nlohmann::json;

// The bucket key isn't part of this input: each test passes it to match_stage_criteria itself, so
// a test can hash a key other than the "requested" set here. The attributes must be a JSON object,
// because get<json::object_t>() throws on any other kind. The default is an empty object, which
// makes every attribute a missing one.
EvaluationInput input_for(std::string targeting_key, json attributes = json::object()) {
  EvaluationInput input;
  input.flag_key = "requested";
  input.targeting_key = std::move(targeting_key);
  input.environment_id = "env";
  input.attributes = attributes.get<json::object_t>();
  return input;
}

// The criterion gets no rule groups, so it matches whatever the attributes are and a test sees
// only the effect of the weights. An empty list is a valid argument: it gives a weighted criterion
// that needs no bucket and names no variant.
EvaluationCriterion split(std::vector<EvaluationAllocation> allocations) {
  EvaluationCriterion criterion;
  criterion.variant_selection_mode = VariantSelectionMode::WeightedSplit;
  criterion.allocations = std::move(allocations);
  return criterion;
}

// Without groups the criterion always matches. A control of std::nullopt gives a criterion that
// can match and still name no variant, which is a different outcome from not matching.
EvaluationCriterion specific(std::optional<std::string> control,
                             std::vector<EvaluationRuleGroup> groups = {}) {
  EvaluationCriterion criterion;
  criterion.variant_selection_mode = VariantSelectionMode::SpecificVariant;
  criterion.selected_variant_control = std::move(control);
  criterion.rule_groups = std::move(groups);
  return criterion;
}

EvaluationCondition equals(std::string key, json value) {
  return {std::move(key), std::move(value), RuleOperator::Equals};
}

// The braces fill the members in their declared order, conditions first and operator second, which
// is the reverse of the parameters here.
EvaluationRuleGroup group(LogicOperator logic, std::vector<EvaluationCondition> conditions) {
  return {std::move(conditions), logic};
}

// The checks are EXPECT and not ASSERT, so one wrong row reports all three fields and the caller's
// loop goes on to the next row. The variant is compared as an optional: std::nullopt and an empty
// control are different results.
void expect_match(const CriteriaMatch& match, bool matched, EvaluationReason reason,
                  std::optional<std::string> variant, const std::string& label = {}) {
  EXPECT_EQ(match.matched, matched) << label;
  EXPECT_EQ(match.reason, reason) << label;
  EXPECT_EQ(match.variant, variant) << label;
}

// The first eight digest bytes, read as a fraction of 2^64, are scaled to 0..100. For beta:abc,
// b6c023cd... is about 0.71387 of the range, hence 71.3869. The rounding to float comes last and
// can reach 100 itself, so the range includes its upper end. Blanks count: "abc" and " abc" land
// in different buckets.
TEST(EvaluationBucket, IsTheScaledDigestOfTheKeysRoundedToAFloat) {
  struct Vector {
    std::string bucket_key;
    std::string targeting_key;
    float bucket;
  };
  // Digest prefixes: beta:abc b6c023cdca56beb5, checkout:user-1 2a6ba24b85f9d24f,
  // flag:user-396322 828f5c0646281800 (50.999999192... as a double, 51 as a float).
  const std::vector<Vector> vectors = {
      {"beta", "abc", 71.38693237304688F},
      {"checkout", "user-1", 16.570486068725586F},
      {"checkout", "user-2", 7.222034454345703F},
      {"new-ui", "\u00e9", 89.70472717285156F},
      {"flag", "abc", 64.33979034423828F},
      {"flag", " abc", 86.5302963256836F},
      {"k", "", 86.77686309814453F},
      {"", "x", 21.59212303161621F},
      {"flag", "user-396322", 51.0F},
      {"flag", "user-523308", 38.0F},
      {"flag", "user-87639020", 100.0F},  // ffffff9b422fe478: 99.9999977 as a double
  };
  for (const Vector& v : vectors) {
    // The comparison is exact on purpose. With weights 51 and 49, the unrounded 50.999999192 would
    // fall to the first allocation while the rounded 51 falls to the second, so a tolerance here
    // would hide a change of variant.
    EXPECT_EQ(evaluation::split_bucket(v.bucket_key, v.targeting_key), v.bucket)
        << v.bucket_key << ":" << v.targeting_key;
  }
}

// The allocations are put in byte order of their controls, their weights are added up one by one,
// and the first whose sum is greater than the bucket wins. If no sum gets there, the last in that
// order is taken, so a split with allocations always names a variant.
TEST(EvaluationBucket, WeightedSplitsPickTheFirstAllocationWhoseRunningSumExceedsIt) {
  struct Case {
    std::string bucket_key;
    std::string targeting_key;
    std::vector<EvaluationAllocation> allocations;
    std::string variant;
  };
  // Two rows traced: bucket 16.57 over b 10, c 10, a 10 is walked as a, b, c with sums 10, 20, 30,
  // and 20 is the first above it, so "b". Bucket 38 over a 20, b 18, c 62 has sums 20, 38, 100; 38
  // is not above 38, so "c".
  const std::vector<Case> cases = {
      // 71.386932
      {"beta", "abc", {{"control", 50}, {"treatment", 50}}, "treatment"},
      {"beta", "abc", {{"a", 30}, {"b", 30}}, "b"},  // short of the bucket: the last
      {"beta", "abc", {{"a", 0}, {"b", 0}}, "b"},
      {"beta", "abc", {{"a", 72}, {"b", 28}}, "a"},
      {"beta", "abc", {{"a", 71}, {"b", 29}}, "b"},
      {"beta", "abc", {{"a", 100}, {"z", 0}}, "a"},
      {"beta", "abc", {{"only", 100}}, "only"},
      // 16.570486: walked in control order, whatever order they come in
      {"checkout", "user-1", {{"b", 50}, {"a", 50}}, "a"},
      {"checkout", "user-1", {{"b", 10}, {"c", 10}, {"a", 10}}, "b"},
      {"checkout", "user-1", {{"B", 10}, {"a", 10}}, "a"},  // byte order: "B" < "a"
      {"checkout", "user-1", {{"ab", 10}, {"a", 10}}, "ab"},  // a prefix first
      // Exactly 51 and 38 as floats: a running sum equal to the bucket does not exceed it.
      {"flag", "user-396322", {{"a", 51}, {"b", 49}}, "b"},
      {"flag", "user-396322", {{"a", 52}, {"b", 48}}, "a"},
      {"flag", "user-523308", {{"a", 38}, {"b", 62}}, "b"},
      {"flag", "user-523308", {{"a", 20}, {"b", 18}, {"c", 62}}, "c"},
      // A bucket of exactly 100 goes to the last allocation, even one of weight 0.
      {"flag", "user-87639020", {{"a", 50}, {"b", 50}}, "b"},
      {"flag", "user-87639020", {{"a", 100}, {"z", 0}}, "z"},
  };
  for (const Case& c : cases) {
    // The flag key in the input stays "requested" for each row, so the expected variants hold only
    // if the bucket is taken from the key passed as the second argument.
    const auto match =
        evaluation::match_stage_criteria(input_for(c.targeting_key), c.bucket_key,
                                         {split(c.allocations)});
    expect_match(match, true, EvaluationReason::TargetingMatch, c.variant,
                 c.bucket_key + ":" + c.targeting_key + " -> " + c.variant);
  }
}

// One weighted criterion with allocations anywhere in the list makes the whole stage depend on a
// bucket. With an empty targeting key there is none, and the stage ends unmatched with reason
// Unknown before the list is walked.
TEST(EvaluationCriteria, TheBucketIsSettledBeforeAnyCriterionIsTested) {
  // This group holds for the attributes below, so "gold" would win if the criteria were tested
  // first; the row that uses it expects no match at all.
  const EvaluationRuleGroup matching = group(LogicOperator::And, {equals("plan", "pro")});
  const json pro = {{"plan", "pro"}};
  struct Case {
    std::string label;
    std::string targeting_key;
    std::vector<EvaluationCriterion> criteria;
    bool matched;
    EvaluationReason reason;
    std::optional<std::string> variant;
  };
  // Static is the reason for an empty list only. A criterion that matches without naming a variant
  // still reports TargetingMatch, so the reason and not the missing variant tells the two apart.
  const std::vector<Case> cases = {
      {"no criteria", "", {}, true, EvaluationReason::Static, std::nullopt},
      {"an empty targeting key fails a stage with a weighted split, even after a match",
       "",
       {specific("gold", {matching}), split({{"a", 50}, {"b", 50}})},
       false,
       EvaluationReason::Unknown,
       std::nullopt},
      {"weighted criteria without allocations need no bucket",
       "",
       {split({}), specific("gold")},
       true,
       EvaluationReason::TargetingMatch,
       std::nullopt},
      {"allocations of a specific criterion need no bucket",
       "",
       {[] {
         // The mode stays SpecificVariant, and the mode decides whether allocations count: these
         // are ignored, no bucket is asked for, and the empty targeting key does no harm.
         auto criterion = specific("gold");
         criterion.allocations = {{"a", 100}};
         return criterion;
       }()},
       true,
       EvaluationReason::TargetingMatch,
       "gold"},
      {"a targeting key of blanks is a targeting key",
       " ",
       {split({{"a", 100}})},
       true,
       EvaluationReason::TargetingMatch,
       "a"},
  };
  for (const Case& c : cases) {
    expect_match(evaluation::match_stage_criteria(input_for(c.targeting_key, pro), "requested",
                                                  c.criteria),
                 c.matched, c.reason, c.variant, c.label);
  }
}

// The criteria are walked from the front and the walk ends at the first one that matches, even
// when it names no variant. A later criterion can't fill in the missing variant.
TEST(EvaluationCriteria, TheFirstMatchingCriterionInListOrderChoosesTheVariant) {
  const json attributes = {{"plan", "pro"}, {"country", "NO"}, {"beta", true}};
  const EvaluationCondition plan_pro = equals("plan", "pro");
  const EvaluationCondition plan_free = equals("plan", "free");
  const EvaluationCondition country_no = equals("country", "NO");
  const EvaluationCondition missing = equals("absent", "x");
  struct Case {
    std::string label;
    std::vector<EvaluationCriterion> criteria;
    bool matched;
    // Empty both when nothing matched and when the matching criterion names no variant; `matched`
    // separates the two.
    std::optional<std::string> variant;
  };
  // Takes the criterion by value and returns the changed copy. The row that uses it gives x
  // priority 9 and y priority 1 and expects x, so the matcher reads only the position: a caller
  // that wants another order must sort the list before the call.
  const auto with_priority = [](EvaluationCriterion criterion, int priority) {
    criterion.priority = priority;
    return criterion;
  };
  // An empty list of groups and a list of empty groups are opposites: the first always matches,
  // the second never does, even under AND, where "all of nothing" might be expected to hold.
  // Groups are alternatives to each other whatever their own operator is. Where "y" follows "x",
  // an expected "y" shows that "x" was tried and rejected.
  const std::vector<Case> cases = {
      {"no rule groups always matches", {specific("x")}, true, "x"},
      {"rule groups without conditions never hold",
       {specific("x", {group(LogicOperator::And, {}), group(LogicOperator::Or, {})}),
        specific("y")},
       true,
       "y"},
      {"AND needs every condition",
       {specific("x", {group(LogicOperator::And, {plan_pro, plan_free})}), specific("y")},
       true,
       "y"},
      {"AND with every condition true",
       {specific("x", {group(LogicOperator::And, {plan_pro, country_no})})},
       true,
       "x"},
      {"OR needs one condition",
       {specific("x", {group(LogicOperator::Or, {plan_free, missing, country_no})})},
       true,
       "x"},
      {"OR with none true",
       {specific("x", {group(LogicOperator::Or, {plan_free, missing})})},
       false,
       std::nullopt},
      {"one holding group of several is enough",
       {specific("x", {group(LogicOperator::And, {plan_free}),
                       group(LogicOperator::And, {plan_pro})})},
       true,
       "x"},
      {"list order decides, not priority",
       {with_priority(specific("x"), 9), with_priority(specific("y"), 1)},
       true,
       "x"},
      {"a specific criterion without a control names no variant",
       {specific(std::nullopt), specific("y")},
       true,
       std::nullopt},
      {"a weighted criterion without allocations names no variant",
       {split({}), specific("y")},
       true,
       std::nullopt},
      {"nothing matches",
       {specific("x", {group(LogicOperator::And, {missing})}),
        specific("y", {group(LogicOperator::Or, {plan_free})})},
       false,
       std::nullopt},
  };
  for (const Case& c : cases) {
    const auto match =
        evaluation::match_stage_criteria(input_for("abc", attributes), "requested", c.criteria);
    // No row has an empty criteria list, so Static can't occur and the reason follows from
    // `matched` alone.
    expect_match(match, c.matched,
                 c.matched ? EvaluationReason::TargetingMatch : EvaluationReason::Unknown,
                 c.variant, c.label);
  }
}

TEST(EvaluationCriteria, EveryConditionOfAGroupIsEvaluatedWithoutAShortCut) {
  // The second condition's pattern is new to the process (also when the test is repeated): it
  // is compiled although the first condition already decided the AND group.
  static int run = 0;
  const std::string pattern = "^compiled-although-decided-" + std::to_string(++run) + "$";
  // The cache is shared by the whole process and other tests add to it, so only the difference
  // from the count taken before the match means anything.
  auto& patterns = evaluation::regex_cache();
  const auto before = patterns.compilations();
  const auto match = evaluation::match_stage_criteria(
      input_for("abc", {{"plan", "pro"}}), "requested",
      {specific("x", {group(LogicOperator::And,
                            {equals("plan", "free"), {"plan", pattern, RuleOperator::Regex}})})});
  EXPECT_FALSE(match.matched);
  // "plan" is "pro", so the first condition is already false. A group that stopped there would
  // leave the count unchanged; exactly one more shows the second condition was evaluated as well.
  EXPECT_EQ(patterns.compilations(), before + 1);
}

// Where nothing may wait, a stage is matched only while its work stays within the attempt's
// budget (core/inline_attempt.hpp): conditions are charged by the texts they read, the bucket
// by the bytes it hashes, a new pattern by its size. A stage past the budget gives the attempt
// up before the work, and matches on the blocking pool as it would have where it was tried.
TEST(EvaluationWork, AStagePastTheBudgetLeavesTheAttemptAndMatchesTheSameWhereItMayBlock) {
  static int run = 0;  // new patterns also when the test is repeated
  ++run;
  // Made of one letter, so the searches below for "b" and "ab" never find anything and must read
  // all 16 KiB.
  const std::string agent(16 * 1024, 'a');
  auto conditions = [](int n, const EvaluationCondition& condition) {
    return std::vector<EvaluationCondition>(static_cast<std::size_t>(n), condition);
  };
  auto regex = [](std::string pattern) {
    return EvaluationCondition{"agent", std::move(pattern), RuleOperator::Regex};
  };
  struct Case {
    const char* label;
    EvaluationInput input;
    std::vector<EvaluationCriterion> criteria;
    bool inline_answer;
  };
  // Eight searches over 16 KiB read 128 KiB and fit the budget; a hundred read about 1.6 MB and
  // don't. The order of the rows matters: the pattern "b" is already compiled when the row of a
  // hundred runs, so that row is stopped by its searches and not by a compilation.
  const std::vector<Case> cases = {
      {"a few short conditions", input_for("abc", {{"plan", "pro"}, {"agent", "curl/8"}}),
       {specific("x", {group(LogicOperator::And,
                             {equals("plan", "pro"), regex("^curl/"), equals("agent", "")})})},
       true},
      {"a few regular expressions over a long attribute", input_for("abc", {{"agent", agent}}),
       {specific("x", {group(LogicOperator::Or, conditions(8, regex("b")))})},
       true},
      {"many regular expressions over a long attribute", input_for("abc", {{"agent", agent}}),
       {specific("x", {group(LogicOperator::Or, conditions(100, regex("b")))})},
       false},
      {"many substring searches over a long attribute", input_for("abc", {{"agent", agent}}),
       {specific("x", {group(LogicOperator::Or,
                             conditions(100, {"agent", "ab", RuleOperator::Contains}))})},
       false},
      {"very many conditions on a missing attribute", input_for("abc"),
       {specific("x", {group(LogicOperator::And, conditions(40'000, equals("plan", "pro")))})},
       false},
      {"a long targeting key hashed for a split", input_for(std::string(300'000, 'k')),
       {split({{"a", 50}, {"b", 50}})},
       false},
      {"a large new pattern", input_for("abc", {{"agent", "x"}}),
       {specific("x", {group(LogicOperator::And,
                             {regex("x|" + std::to_string(run) + std::string(20'000, 'p'))})})},
       false},
  };
  auto& patterns = evaluation::regex_cache();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::optional<CriteriaMatch> tried;
    // Taken afresh for each row, because the blocking match at the end of the previous row may
    // have compiled patterns of its own.
    const auto compiled_before = patterns.compilations();
    // The attempt has to come before the blocking match: that one puts the row's pattern into the
    // shared cache, and a large pattern tried afterwards would no longer be new. When the attempt
    // is given up, run returns false.
    const bool done = inline_attempt::run([&] {
      tried = evaluation::match_stage_criteria(c.input, "requested", c.criteria);
    });
    EXPECT_EQ(done, c.inline_answer);
    // Given up before the costly work: no pattern was compiled for it.
    if (!done) {
      EXPECT_EQ(patterns.compilations(), compiled_before);
    }

    // Outside run there is no budget to give up on, so this call gives the full answer that a
    // finished attempt must equal.
    const auto match = evaluation::match_stage_criteria(c.input, "requested", c.criteria);
    if (done) {
      ASSERT_TRUE(tried.has_value());
      expect_match(*tried, match.matched, match.reason, match.variant);
    }
  }
}

// Controls are compared exactly, case included, and the first hit wins, so the second "on" is
// never served. When no variant has the control, when there is no control, or when the list is
// empty, the value is true.
TEST(EvaluationVariantValue, TheFirstVariantWithTheControlServesACopyOfItsValue) {
  const std::vector<evaluation::EvaluationVariant> variants = {
      {"on", json{{"colour", "blue"}, {"size", 3}}},
      {"on", "second"},
      {"ON", "upper"},
      {"off", false},
  };
  // The extra parentheses keep the macro from taking the commas inside the braces as separators
  // between its arguments.
  EXPECT_EQ(evaluation::resolve_variant_value(variants, "on"),
            (json{{"colour", "blue"}, {"size", 3}}));
  EXPECT_EQ(evaluation::resolve_variant_value(variants, "ON"), "upper");
  // A stored false must come back as false; it is a value like any other and doesn't trigger the
  // fallback to true.
  EXPECT_EQ(evaluation::resolve_variant_value(variants, "off"), false);
  EXPECT_EQ(evaluation::resolve_variant_value(variants, "missing"), true);
  EXPECT_EQ(evaluation::resolve_variant_value(variants, std::nullopt), true);
  EXPECT_EQ(evaluation::resolve_variant_value({}, "on"), true);
}

}  // namespace
}  // namespace quorvel::evaluation_matching_test
