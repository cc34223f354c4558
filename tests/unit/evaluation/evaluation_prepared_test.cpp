// Conditions read once when their flag becomes a node: a prepared condition answers what the
// reading of its value on every test answers, for every operator over odd values, the stored
// rules that evaluated before evaluate the same through the model, and what the engine looks up
// per test (attributes by name, version numbers, the split's digest) finds what it found before.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "core/inline_attempt.hpp"
#include "core/uuid.hpp"
#include "evaluation/bucket.hpp"
#include "evaluation/matcher.hpp"
#include "evaluation/model.hpp"
#include "evaluation/semver.hpp"

namespace quorvel::evaluation_prepared_test {
namespace {

using db::LogicOperator;
using db::RuleOperator;
using evaluation::Attributes;
using evaluation::EvaluationCondition;
using Form = evaluation::PreparedCondition::Form;
using nlohmann::json;

const std::vector<RuleOperator> kOperators = {
    RuleOperator::Equals,       RuleOperator::NotEquals,          RuleOperator::GreaterThan,
    RuleOperator::LessThan,     RuleOperator::GreaterThanOrEqual, RuleOperator::LessThanOrEqual,
    RuleOperator::Contains,     RuleOperator::StartsWith,         RuleOperator::EndsWith,
    RuleOperator::Regex,        RuleOperator::In,                 RuleOperator::NotIn,
    RuleOperator::SemverGreaterThan, RuleOperator::SemverLessThan,
};

// A list long enough to be searched rather than scanned, in no order and with repeats.
json long_list() {
  json list = json::array();
  for (int i = 20; i > 0; --i) list.push_back("user-" + std::to_string(i % 17));
  list.push_back(7);
  list.push_back(false);
  return list;
}

// Condition values as they may be stored: every JSON type, numbers as text and as numbers,
// versions valid and not, patterns valid and not, and lists of mixed or unusable entries.
std::vector<json> condition_values() {
  return {
      nullptr, true, false, 0, -0.0, 42, 42.0, 1.5, -7, 1e300, 1e16, 0.000001,
      std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<double>::quiet_NaN(),
      "", "x", "de", "42", "42.0", "-7", "1e3", " 5", "nan", "inf", "0x10", "true",
      "1.2.0", "v1.2.0", "1.2", "01.2.0", "1.0.0-beta", "1.0.0-beta.11", "1.0.0+001",
      "1.0.0-01", "^a", "an", "(", "a+b", "@example.org", "user-3",
      json::array(), json::array({nullptr}), json::array({"de", "fr", "nl"}),
      json::array({"nl", "de", "nl"}), json::array({1, "1", true, nullptr, json::object()}),
      json::array({json::object({{"a", 1}}), "b"}), json::array({1.0, "1.0"}),
      json::array({json::array({"x"})}), json::array({nullptr, "1.2.0", "9.9.9"}),
      json::array({"4", "9"}), json::array({std::numeric_limits<double>::quiet_NaN(), "x"}),
      long_list(), json::object(), json::object({{"x", "x"}}),
  };
}

// Attribute values a context may carry; nullopt is an attribute the context lacks.
std::vector<std::optional<json>> attribute_values() {
  return {
      std::nullopt, json(nullptr), true, false, 0, 42, 42.0, 1.5, -7, 1e300, 7,
      "", "x", "X", "de", "nl", "zz", "42", "42.0", "1.0", "-7", "1e3", "nan", "inf", "true",
      "false", "1.4.2", "1.2.0", "1.1.9", "1.0.0-beta", "1.0.0-beta.2", "1.0.0+1",
      "1.0.0+001", "v1.2.0", "banana", "a+b", "ann@example.org", "user-3", "user-16",
      "user-17", json::array({"x"}), json::object({{"x", "x"}}),
  };
}

TEST(EvaluationPreparedCondition, AnswersWhatReadingTheValueOnEveryTestAnswers) {
  evaluation::RegexCache patterns;
  std::size_t compared = 0;
  for (const RuleOperator op : kOperators) {
    for (const json& value : condition_values()) {
      const EvaluationCondition read{"attr", value, op};
      EvaluationCondition prepared = read;
      prepared.prepared = evaluation::prepare_condition(value, op);
      ASSERT_NE(prepared.prepared.form, Form::Unread);
      for (const auto& attribute : attribute_values()) {
        Attributes attributes{{"other", "x"}};
        if (attribute) attributes["attr"] = *attribute;
        EXPECT_EQ(evaluation::condition_holds(prepared, attributes, patterns),
                  evaluation::condition_holds(read, attributes, patterns))
            << db::rule_operator_text(op) << " " << value.dump() << " against "
            << (attribute ? attribute->dump() : std::string("<missing>"));
        ++compared;
      }
    }
  }
  EXPECT_GT(compared, 10'000U);
}

TEST(EvaluationPreparedCondition, ListsAreSetsOfTheEntriesTextsAndVersionsViewTheirOwnText) {
  const auto listed = evaluation::prepare_condition(
      json::array({"nl", 1, "de", true, nullptr, "nl", json::array({"x"}), 1.5}),
      RuleOperator::In);
  EXPECT_EQ(listed.form, Form::Listed);
  EXPECT_EQ(listed.listed, (std::vector<std::string>{"1", "1.5", "de", "nl", "true"}));

  // Conditions are copied and moved after preparing: what was read of a version must not point
  // into the storage of the condition it was read for.
  std::vector<EvaluationCondition> moved;
  for (int i = 0; i < 40; ++i) {
    EvaluationCondition condition{"version", "1.2.0", RuleOperator::SemverGreaterThan};
    condition.prepared = evaluation::prepare_condition(condition.value, condition.op);
    moved.push_back(condition);
  }
  EXPECT_TRUE(moved.back().prepared.has_version);
  evaluation::RegexCache patterns;
  const Attributes newer{{"version", "1.10.0"}};
  const Attributes same{{"version", "1.2.0"}};
  for (const EvaluationCondition& condition : moved) {
    EXPECT_TRUE(evaluation::condition_holds(condition, newer, patterns));
    EXPECT_FALSE(evaluation::condition_holds(condition, same, patterns));
  }

  EXPECT_EQ(evaluation::prepare_condition(nullptr, RuleOperator::NotIn).form, Form::Never);
  EXPECT_EQ(evaluation::prepare_condition(json::array({nullptr}), RuleOperator::Equals).form,
            Form::Never);
  EXPECT_FALSE(evaluation::prepare_condition("abc", RuleOperator::GreaterThan).has_number);
  const auto number =
      evaluation::prepare_condition(json::array({"4", "9"}), RuleOperator::LessThan);
  EXPECT_TRUE(number.has_number);
  EXPECT_EQ(number.number, 4.0);
  const auto version =
      evaluation::prepare_condition("10.20.30-rc.1+b.7", RuleOperator::SemverLessThan);
  EXPECT_EQ(version.version_parts, (std::array<std::uint32_t, 5>{2, 2, 2, 4, 3}));
  EXPECT_FALSE(evaluation::prepare_condition("1.2", RuleOperator::SemverLessThan).has_version);
}

// A flag's stage as a loader gives it, every operator over a few values, in groups of both
// logic operators.
evaluation::EvaluationStage stage_of(const std::string& environment, RuleOperator op,
                                     const json& value) {
  evaluation::EvaluationCriterion specific;
  specific.variant_selection_mode = db::VariantSelectionMode::SpecificVariant;
  specific.selected_variant_control = "matched";
  specific.rule_groups = {{{{"attr", value, op}, {"plan", "pro", RuleOperator::Equals}},
                           LogicOperator::And},
                          {{{"attr", value, op}, {"plan", "free", RuleOperator::Equals}},
                           LogicOperator::Or}};
  evaluation::EvaluationCriterion split;
  split.rule_groups = {{{{"attr", value, op}}, LogicOperator::Or}};
  split.allocations = {{"a", 50}, {"b", 50}};
  evaluation::EvaluationStage stage;
  stage.environment_id = environment;
  stage.enabled = true;
  stage.criteria = {specific, split};
  return stage;
}

TEST(EvaluationPreparedCondition, AFlagBuiltIntoAModelAnswersWhatItsStoredRulesAnsweredBefore) {
  const Uuid id = Uuid::parse("00000000-0000-4000-8000-000000000001").value();
  // A few of the values and attributes of the condition table above, through the whole routine.
  const std::vector<json> values = {
      nullptr, 42, 1.5, "", "de", "42", "1.2.0", "v1.2.0", "^a", "(", json::array(),
      json::array({"de", "fr", "nl"}), json::array({1, "1", true, nullptr, json::object()}),
      long_list(), json::object({{"x", "x"}})};
  const std::vector<std::optional<json>> attributes = {
      std::nullopt, json(nullptr), 42, "de", "42", "1.4.2", "1.0.0-beta", "banana", "user-3",
      true, json::array({"x"})};
  std::size_t compared = 0;
  for (const RuleOperator op : kOperators) {
    for (const json& value : values) {
      evaluation::FlagDefinition definition;
      definition.id = id.to_string();
      definition.key = "flag";
      definition.stages = {stage_of("env", op, value)};
      definition.variants = {{"matched", json{{"columns", 2}}}, {"a", "A"}, {"b", 7}};
      definition.enabled = definition.is_on = true;

      // The same flag as a node made by hand, its conditions read on every test.
      evaluation::EvaluationFlag read;
      read.id = definition.id;
      read.key = definition.key;
      read.stages = definition.stages;
      read.variants = definition.variants;
      read.enabled = read.is_on = true;

      evaluation::FlagDefinitions definitions;
      definitions.emplace(id, std::move(definition));
      const evaluation::EvaluationModel model(std::move(definitions));
      const evaluation::EvaluationFlag& node = *model.find(id);
      ASSERT_NE(node.stages[0].criteria[0].rule_groups[0].conditions[0].prepared.form,
                Form::Unread);
      ASSERT_EQ(read.stages[0].criteria[0].rule_groups[0].conditions[0].prepared.form,
                Form::Unread);

      for (const auto& attribute : attributes) {
        for (const char* plan : {"pro", "free"}) {
          evaluation::EvaluationInput input{.flag_key = "flag",
                                            .targeting_key = "user-4711",
                                            .environment_id = "env",
                                            .attributes = {{"plan", plan}}};
          if (attribute) input.attributes["attr"] = *attribute;
          EXPECT_EQ(evaluation::evaluate_feature_with_dependencies(input, node),
                    evaluation::evaluate_feature_with_dependencies(input, read))
              << db::rule_operator_text(op) << " " << value.dump() << " against "
              << (attribute ? attribute->dump() : std::string("<missing>")) << ", plan " << plan;
          ++compared;
        }
      }
    }
  }
  EXPECT_GT(compared, 4'000U);
}

TEST(EvaluationPreparedCondition, PreparedStagesSpendTheSameWorkAsStagesReadOnEveryTest) {
  // Where nothing may wait, a stage of many conditions over a long attribute is given up once
  // its work passes the budget: a prepared stage crosses it at the same number of conditions.
  const std::string agent(16 * 1024, 'a');
  const evaluation::EvaluationInput input{.flag_key = "flag",
                                          .targeting_key = "k",
                                          .environment_id = "env",
                                          .attributes = {{"agent", agent}}};
  const auto stage_of_many = [](int n, const EvaluationCondition& condition) {
    evaluation::EvaluationCriterion criterion;
    criterion.variant_selection_mode = db::VariantSelectionMode::SpecificVariant;
    criterion.selected_variant_control = "x";
    criterion.rule_groups = {
        {std::vector<EvaluationCondition>(static_cast<std::size_t>(n), condition),
         LogicOperator::Or}};
    std::vector<evaluation::EvaluationStage> stages(1);
    stages[0].criteria = {criterion};
    return stages;
  };
  const auto answered_inline = [&](const std::vector<evaluation::EvaluationStage>& stages) {
    return inline_attempt::run(
        [&] { evaluation::match_stage_criteria(input, "flag", stages[0].criteria); });
  };
  for (const EvaluationCondition& condition :
       {EvaluationCondition{"agent", "ab", RuleOperator::Contains},
        EvaluationCondition{"agent", json::array({"a", 1}), RuleOperator::In},
        EvaluationCondition{"agent", "1.2.0", RuleOperator::SemverGreaterThan},
        // Charged by its long name alone: the attribute is missing.
        EvaluationCondition{std::string(16 * 1024, 'm'), "x", RuleOperator::Equals}}) {
    SCOPED_TRACE(condition.value.dump() + " " + db::rule_operator_text(condition.op));
    // The fewest conditions, read on every test, whose work passes the budget.
    int fewest = 1;
    while (fewest < 1'000'000 && answered_inline(stage_of_many(fewest, condition))) fewest *= 2;
    int low = fewest / 2;  // answered inline (or none)
    while (fewest - low > 1) {
      const int middle = low + (fewest - low) / 2;
      (answered_inline(stage_of_many(middle, condition)) ? low : fewest) = middle;
    }
    for (const int n : {low, fewest}) {
      auto prepared = stage_of_many(n, condition);
      evaluation::prepare_conditions(prepared);
      EXPECT_EQ(answered_inline(prepared), n == low) << n << " conditions";
    }
  }
}

TEST(EvaluationAttributeLookup, FindsTheAttributeOfExactlyTheNameInSmallAndLargeContexts) {
  // Names of one length and first byte, the empty name, and names that are prefixes of others.
  const std::vector<std::string> names = {"", "a", "ab", "ac", "abc", "b", "ba", "bb",
                                          "country", "countrx", "version", "plan", "Plan"};
  evaluation::RegexCache patterns;
  for (std::size_t size = 0; size <= names.size(); ++size) {
    Attributes attributes;
    for (std::size_t i = 0; i < size; ++i) attributes[names[i]] = "value-of-" + names[i];
    for (const std::string& name : names) {
      const bool present = attributes.contains(name);
      const EvaluationCondition condition{name, "value-of-" + name, RuleOperator::Equals};
      EXPECT_EQ(evaluation::condition_holds(condition, attributes, patterns), present)
          << "'" << name << "' among " << size;
      const EvaluationCondition other{name, "value-of-x", RuleOperator::NotEquals};
      EXPECT_EQ(evaluation::condition_holds(other, attributes, patterns), present)
          << "'" << name << "' among " << size;
    }
  }
}

TEST(EvaluationVersion, NumbersCompareByValueWhateverTheirZerosAndLength) {
  struct Case {
    const char* left;
    const char* right;
    int order;  // -1, 0, 1
  };
  const std::vector<Case> cases = {
      {"1.0.0", "1.0.0", 0},
      {"1.0.9", "1.0.10", -1},
      {"1.0.99999999999999999999999", "1.0.99999999999999999999998", 1},
      {"0.0.0", "0.0.1", -1},
      {"10.0.0", "9.99.99", 1},
      // Build identifiers may have leading zeros and are compared by value.
      {"1.0.0+001", "1.0.0+1", 0},
      {"1.0.0+0", "1.0.0+000", 0},
      {"1.0.0+00", "1.0.0+1", -1},
      {"1.0.0+009", "1.0.0+10", -1},
      {"1.0.0+0010", "1.0.0+9", 1},
      {"1.0.0-rc.2", "1.0.0-rc.10", -1},
      {"1.0.0-rc.0", "1.0.0-rc.1", -1},
  };
  for (const Case& c : cases) {
    const auto left = evaluation::parse_semantic_version(c.left);
    const auto right = evaluation::parse_semantic_version(c.right);
    ASSERT_TRUE(left && right) << c.left << " " << c.right;
    const auto order = evaluation::compare_semantic_versions(*left, *right);
    EXPECT_EQ(order < 0 ? -1 : order > 0 ? 1 : 0, c.order) << c.left << " " << c.right;
    const auto reverse = evaluation::compare_semantic_versions(*right, *left);
    EXPECT_EQ(reverse < 0 ? -1 : reverse > 0 ? 1 : 0, -c.order) << c.right << " " << c.left;
  }
}

float reference_bucket(const std::string& bucket_key, const std::string& targeting_key) {
  const std::string joined = bucket_key + ":" + targeting_key;
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EXPECT_EQ(EVP_Digest(joined.data(), joined.size(), digest.data(), &length, EVP_sha256(), nullptr),
            1);
  std::uint64_t leading = 0;
  for (std::size_t i = 0; i < 8; ++i) leading = (leading << 8) | digest[i];
  return static_cast<float>(static_cast<double>(leading) * 0x1p-64 * 100.0);
}

TEST(EvaluationBucket, KeysOfAnyLengthHashAsTheirJoinedBytes) {
  // Short keys are joined on the stack, long ones hashed piece by piece: both around the edge.
  for (const std::size_t total : {0UL, 1UL, 63UL, 64UL, 254UL, 255UL, 256UL, 257UL, 1000UL}) {
    for (const std::size_t flag_length : {0UL, total / 2, total}) {
      const std::string bucket_key(flag_length, 'f');
      const std::string targeting_key(total - flag_length, 't');
      EXPECT_EQ(evaluation::split_bucket(bucket_key, targeting_key),
                reference_bucket(bucket_key, targeting_key))
          << bucket_key.size() << " + " << targeting_key.size();
    }
  }
}

}  // namespace
}  // namespace quorvel::evaluation_prepared_test
