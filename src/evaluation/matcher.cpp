#include "evaluation/matcher.hpp"

#include <algorithm>
#include <cstdint>

#include "core/inline_attempt.hpp"
#include "core/short_search.hpp"
#include "evaluation/bucket.hpp"
#include "evaluation/number_text.hpp"
#include "evaluation/semver.hpp"

namespace quorvel::evaluation {

namespace {

using db::RuleOperator;

// Work estimates for an answer tried where nothing may wait (core/inline_attempt.hpp), in its
// units of about one byte scanned. Rules and contexts are the caller's to make large, so a
// condition is charged by the texts it reads, and a stage by the bytes its bucket hashes.
constexpr std::uint64_t kConditionWork = 32;    // finding the attribute, reading the value list
constexpr std::uint64_t kRegexWorkPerByte = 4;  // a search costs a few plain scans of the text
constexpr std::uint64_t kStageWork = 64;
constexpr std::uint64_t kHashWorkPerByte = 4;

// What testing the operator costs once the attribute text is known: comparisons and parsing go
// over the attribute and the condition's first value (a list operator over every entry, which
// the attribute bounds); a search costs more a byte.
std::uint64_t operator_work(RuleOperator op, std::string_view attribute, std::string_view first) {
  const std::uint64_t scanned = attribute.size() + first.size();
  return op == RuleOperator::Regex ? scanned * kRegexWorkPerByte : scanned;
}

// The text a condition compares of a string, boolean or number; nothing for null, arrays,
// objects (and non-finite numbers, which JSON cannot carry). Number texts are written into
// `buffer`, so the view lives as long as it and `value`.
std::optional<std::string_view> condition_scalar_text(const Json& value,
                                                      NumberTextBuffer& buffer) {
  switch (value.type()) {
    case Json::value_t::string:
      return std::string_view(value.get_ref<const Json::string_t&>());
    case Json::value_t::boolean:
      return value.get<bool>() ? std::string_view("true") : std::string_view("false");
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return json_number_text(value, buffer);
    default:
      return std::nullopt;
  }
}

// The first entry of a condition's value list: the value itself when it is a scalar, else the
// first string, number or boolean element of an array. Nothing when the list is empty.
std::optional<std::string_view> condition_first_value(const Json& value,
                                                      NumberTextBuffer& buffer) {
  if (!value.is_array()) return condition_scalar_text(value, buffer);
  for (const Json& element : value.get_ref<const Json::array_t&>()) {
    if (auto text = condition_scalar_text(element, buffer)) return text;
  }
  return std::nullopt;
}

// Whether some entry of the condition's value list equals `text`.
bool condition_list_contains(const Json& value, std::string_view text) {
  NumberTextBuffer buffer;
  if (!value.is_array()) {
    auto entry = condition_scalar_text(value, buffer);
    return entry && *entry == text;
  }
  for (const Json& element : value.get_ref<const Json::array_t&>()) {
    auto entry = condition_scalar_text(element, buffer);
    if (entry && *entry == text) return true;
  }
  return false;
}

template <class Compare>
bool compare_as_numbers(std::string_view attribute, std::string_view value, Compare compare) {
  const auto left = parse_decimal(attribute);
  if (!left) return false;
  const auto right = parse_decimal(value);
  // IEEE comparisons involving NaN are false, as they should be.
  return right && compare(*left, *right);
}

template <class Accept>
bool compare_as_versions(std::string_view attribute, std::string_view value, Accept accept) {
  const auto left = parse_semantic_version(attribute);
  if (!left) return false;
  const auto right = parse_semantic_version(value);
  return right && accept(compare_semantic_versions(*left, *right));
}

// The attribute named exactly `name`. Contexts mostly hold a handful of attributes: those are
// scanned, comparing the lengths and first bytes of the names before their bytes, which costs
// less than the tree's ordered comparisons of whole names; a larger context is searched.
const Json* find_attribute(const Attributes& attributes, const std::string& name) {
  constexpr std::size_t kScannedAttributes = 8;
  if (attributes.size() <= kScannedAttributes) {
    for (const auto& [attribute_name, value] : attributes) {
      // operator[] at size() is the terminating null, so an empty name compares safely.
      if (attribute_name.size() == name.size() && attribute_name[0] == name[0] &&
          attribute_name == name) {
        return &value;
      }
    }
    return nullptr;
  }
  const auto found = attributes.find(name);
  return found == attributes.end() ? nullptr : &found->second;
}

bool is_ordering(RuleOperator op) {
  return op == RuleOperator::GreaterThan || op == RuleOperator::LessThan ||
         op == RuleOperator::GreaterThanOrEqual || op == RuleOperator::LessThanOrEqual;
}

bool is_semver(RuleOperator op) {
  return op == RuleOperator::SemverGreaterThan || op == RuleOperator::SemverLessThan;
}

// Whether `text` is one of the ascending, distinct `listed`. Most lists are short and their
// entries mostly of other lengths than the attribute, so a scan compares next to nothing; a long
// list is searched.
bool listed_among(const std::vector<std::string>& listed, std::string_view text) {
  constexpr std::size_t kScannedEntries = 8;
  if (listed.size() <= kScannedEntries) {
    return short_search::any_of(listed, [text](const std::string& entry) { return entry == text; });
  }
  const auto found = std::lower_bound(
      listed.begin(), listed.end(), text,
      [](const std::string& entry, std::string_view wanted) { return entry < wanted; });
  return found != listed.end() && *found == text;
}

template <class Compare>
bool number_holds(std::string_view attribute, const PreparedCondition& prepared,
                  Compare compare) {
  if (!prepared.has_number) return false;
  const auto left = parse_decimal(attribute);
  return left && compare(*left, prepared.number);
}

// The version a prepared condition read, as views into its text.
SemanticVersion prepared_version(const PreparedCondition& prepared) {
  const std::string_view text = prepared.first;
  const auto& parts = prepared.version_parts;
  SemanticVersion version;
  std::size_t at = 0;
  const auto take = [&](std::uint32_t length) {
    const std::string_view part = text.substr(at, length);
    at += length + 1;  // the part and the separator after it
    return part;
  };
  version.major = take(parts[0]);
  version.minor = take(parts[1]);
  version.patch = take(parts[2]);
  if (parts[3] != 0) version.pre_release = take(parts[3]);
  if (parts[4] != 0) version.build = take(parts[4]);
  return version;
}

template <class Accept>
bool version_holds(std::string_view attribute, const PreparedCondition& prepared, Accept accept) {
  if (!prepared.has_version) return false;
  const auto left = parse_semantic_version(attribute);
  return left && accept(compare_semantic_versions(*left, prepared_version(prepared)));
}

// A prepared condition against the attribute's text: what the reading of the value on every
// test answers below, with the same work charged.
bool prepared_condition_holds(RuleOperator op, const PreparedCondition& prepared,
                              std::string_view attribute, RegexCache& patterns) {
  using Form = PreparedCondition::Form;
  switch (prepared.form) {
    case Form::Unread:  // not called for these
    case Form::Never:
      return false;
    case Form::Listed: {
      inline_attempt::charge(attribute.size());
      const bool listed = listed_among(prepared.listed, attribute);
      return op == RuleOperator::In ? listed : !listed;
    }
    case Form::Text:
    case Form::Number:
    case Form::Version:
      break;
  }
  const std::string_view first = prepared.first;
  inline_attempt::charge(operator_work(op, attribute, first));
  switch (op) {
    case RuleOperator::Equals:
      return attribute == first;
    case RuleOperator::NotEquals:
      return attribute != first;
    case RuleOperator::GreaterThan:
      return number_holds(attribute, prepared, [](double a, double b) { return a > b; });
    case RuleOperator::LessThan:
      return number_holds(attribute, prepared, [](double a, double b) { return a < b; });
    case RuleOperator::GreaterThanOrEqual:
      return number_holds(attribute, prepared, [](double a, double b) { return a >= b; });
    case RuleOperator::LessThanOrEqual:
      return number_holds(attribute, prepared, [](double a, double b) { return a <= b; });
    case RuleOperator::Contains:
      return attribute.find(first) != std::string_view::npos;
    case RuleOperator::StartsWith:
      return attribute.starts_with(first);
    case RuleOperator::EndsWith:
      return attribute.ends_with(first);
    case RuleOperator::Regex:
      return regex_finds(patterns, first, attribute);
    case RuleOperator::SemverGreaterThan:
      return version_holds(attribute, prepared, [](auto order) { return order > 0; });
    case RuleOperator::SemverLessThan:
      return version_holds(attribute, prepared, [](auto order) { return order < 0; });
    case RuleOperator::In:
    case RuleOperator::NotIn:
      break;  // prepared as a list
  }
  return false;
}

bool rule_group_holds(const EvaluationRuleGroup& group, const Attributes& attributes,
                      RegexCache& patterns) {
  if (group.conditions.empty()) return false;
  // Every condition is evaluated, without a short cut, so that each one's work (its pattern
  // compiled and cached) is the same whatever the others answer.
  std::size_t held = 0;
  for (const EvaluationCondition& condition : group.conditions) {
    if (condition_holds(condition, attributes, patterns)) ++held;
  }
  return group.logic_operator == db::LogicOperator::And ? held == group.conditions.size()
                                                        : held > 0;
}

bool criterion_matches(const EvaluationCriterion& criterion, const Attributes& attributes,
                       RegexCache& patterns) {
  if (criterion.rule_groups.empty()) return true;
  return short_search::any_of(criterion.rule_groups, [&](const EvaluationRuleGroup& group) {
    return rule_group_holds(group, attributes, patterns);
  });
}

bool needs_bucket(const EvaluationCriterion& criterion) {
  return criterion.variant_selection_mode == db::VariantSelectionMode::WeightedSplit &&
         !criterion.allocations.empty();
}

bool allocation_control_less(const EvaluationAllocation& left, const EvaluationAllocation& right) {
  return left.variant_control < right.variant_control;
}

// The allocation whose running weight first exceeds the bucket, walked in control order; the
// last one when none does (weights short of the bucket, or a bucket of exactly 100).
const EvaluationAllocation& split_allocation(const std::vector<EvaluationAllocation>& allocations,
                                             float bucket) {
  const auto pick = [bucket](const auto& walked, auto allocation_of) -> const EvaluationAllocation& {
    float running = 0.0F;
    for (const auto& entry : walked) {
      running += static_cast<float>(allocation_of(entry).weight);
      if (running > bucket) return allocation_of(entry);
    }
    return allocation_of(walked.back());
  };
  // Stored allocations come sorted; only an unsorted list pays for a sorted view.
  if (std::is_sorted(allocations.begin(), allocations.end(), allocation_control_less)) {
    return pick(allocations, [](const EvaluationAllocation& entry) -> const EvaluationAllocation& {
      return entry;
    });
  }
  std::vector<const EvaluationAllocation*> sorted;
  sorted.reserve(allocations.size());
  for (const EvaluationAllocation& allocation : allocations) sorted.push_back(&allocation);
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const EvaluationAllocation* left, const EvaluationAllocation* right) {
                     return allocation_control_less(*left, *right);
                   });
  return pick(sorted, [](const EvaluationAllocation* entry) -> const EvaluationAllocation& {
    return *entry;
  });
}

}  // namespace

PreparedCondition prepare_condition(const Json& value, RuleOperator op) {
  using Form = PreparedCondition::Form;
  PreparedCondition prepared;
  prepared.form = Form::Never;
  if (value.is_null() || value.is_object()) return prepared;

  NumberTextBuffer buffer;
  if (op == RuleOperator::In || op == RuleOperator::NotIn) {
    prepared.form = Form::Listed;
    auto& listed = prepared.listed;
    if (!value.is_array()) {
      if (auto text = condition_scalar_text(value, buffer)) listed.emplace_back(*text);
      return prepared;
    }
    for (const Json& element : value.get_ref<const Json::array_t&>()) {
      if (auto text = condition_scalar_text(element, buffer)) listed.emplace_back(*text);
    }
    std::sort(listed.begin(), listed.end());
    listed.erase(std::unique(listed.begin(), listed.end()), listed.end());
    listed.shrink_to_fit();
    return prepared;
  }

  const auto first = condition_first_value(value, buffer);
  if (!first) return prepared;
  prepared.first = *first;
  if (is_ordering(op)) {
    prepared.form = Form::Number;
    const auto number = parse_decimal(prepared.first);
    prepared.has_number = number.has_value();
    prepared.number = number.value_or(0);
  } else if (is_semver(op)) {
    prepared.form = Form::Version;
    const auto version = parse_semantic_version(prepared.first);
    // Lengths of 32 bits hold any version a rule sensibly names; a longer text is read on
    // every test instead.
    if (version && prepared.first.size() <= UINT32_MAX) {
      prepared.has_version = true;
      prepared.version_parts = {
          static_cast<std::uint32_t>(version->major.size()),
          static_cast<std::uint32_t>(version->minor.size()),
          static_cast<std::uint32_t>(version->patch.size()),
          static_cast<std::uint32_t>(version->pre_release.size()),
          static_cast<std::uint32_t>(version->build.size())};
    } else if (version) {
      prepared.form = Form::Unread;
    }
  } else {
    prepared.form = Form::Text;
  }
  return prepared;
}

void prepare_conditions(std::vector<EvaluationStage>& stages) {
  for (EvaluationStage& stage : stages) {
    for (EvaluationCriterion& criterion : stage.criteria) {
      for (EvaluationRuleGroup& group : criterion.rule_groups) {
        for (EvaluationCondition& condition : group.conditions) {
          condition.prepared = prepare_condition(condition.value, condition.op);
        }
      }
    }
  }
}

bool condition_holds(const EvaluationCondition& condition, const Attributes& attributes,
                     RegexCache& patterns) {
  inline_attempt::charge(kConditionWork + condition.context_key.size());
  const Json* found = find_attribute(attributes, condition.context_key);
  if (found == nullptr) return false;
  NumberTextBuffer attribute_buffer;
  // Attributes are mostly texts, read here without the calls (get_ptr checks no more than
  // is_string has).
  const Json::string_t* text = found->get_ptr<const Json::string_t*>();
  const auto attribute = text != nullptr ? std::string_view(*text)
                                         : condition_scalar_text(*found, attribute_buffer);
  if (!attribute) return false;
  if (condition.prepared.form != PreparedCondition::Form::Unread) {
    return prepared_condition_holds(condition.op, condition.prepared, *attribute, patterns);
  }

  // Not prepared: the value is read here, as the preparation reads it.
  const Json& value = condition.value;
  if (value.is_null() || value.is_object()) return false;

  if (condition.op == RuleOperator::In || condition.op == RuleOperator::NotIn) {
    // Each entry is compared with the attribute; an entry of another length costs next to
    // nothing, so the attribute's length stands for the whole list.
    inline_attempt::charge(attribute->size());
    const bool listed = condition_list_contains(value, *attribute);
    return condition.op == RuleOperator::In ? listed : !listed;
  }

  NumberTextBuffer value_buffer;
  const auto first = condition_first_value(value, value_buffer);
  if (!first) return false;
  inline_attempt::charge(operator_work(condition.op, *attribute, *first));
  switch (condition.op) {
    case RuleOperator::Equals:
      return *attribute == *first;
    case RuleOperator::NotEquals:
      return *attribute != *first;
    case RuleOperator::GreaterThan:
      return compare_as_numbers(*attribute, *first, [](double a, double b) { return a > b; });
    case RuleOperator::LessThan:
      return compare_as_numbers(*attribute, *first, [](double a, double b) { return a < b; });
    case RuleOperator::GreaterThanOrEqual:
      return compare_as_numbers(*attribute, *first, [](double a, double b) { return a >= b; });
    case RuleOperator::LessThanOrEqual:
      return compare_as_numbers(*attribute, *first, [](double a, double b) { return a <= b; });
    case RuleOperator::Contains:
      return attribute->find(*first) != std::string_view::npos;
    case RuleOperator::StartsWith:
      return attribute->starts_with(*first);
    case RuleOperator::EndsWith:
      return attribute->ends_with(*first);
    case RuleOperator::Regex:
      return regex_finds(patterns, *first, *attribute);
    case RuleOperator::SemverGreaterThan:
      return compare_as_versions(*attribute, *first, [](auto order) { return order > 0; });
    case RuleOperator::SemverLessThan:
      return compare_as_versions(*attribute, *first, [](auto order) { return order < 0; });
    case RuleOperator::In:
    case RuleOperator::NotIn:
      break;  // answered above
  }
  return false;
}

CriteriaMatch match_stage_criteria(const EvaluationInput& input, std::string_view bucket_key,
                                   const std::vector<EvaluationCriterion>& criteria) {
  const CriteriaChoice choice = choose_stage_variant(input, bucket_key, criteria);
  CriteriaMatch match{std::nullopt, choice.matched, choice.reason};
  if (choice.variant != nullptr) match.variant = *choice.variant;
  return match;
}

CriteriaChoice choose_stage_variant(const EvaluationInput& input, std::string_view bucket_key,
                                    const std::vector<EvaluationCriterion>& criteria) {
  inline_attempt::charge(kStageWork);
  if (criteria.empty()) return {nullptr, true, EvaluationReason::Static};

  // The bucket is settled before any criterion is tested: without a targeting key no subject
  // of this stage can be placed, whichever criterion would have matched.
  float bucket = 0.0F;
  if (short_search::any_of(criteria, needs_bucket)) {
    if (input.targeting_key.empty()) return {nullptr, false, EvaluationReason::Unknown};
    inline_attempt::charge((bucket_key.size() + input.targeting_key.size()) * kHashWorkPerByte);
    bucket = split_bucket(bucket_key, input.targeting_key);
  }

  RegexCache& patterns = regex_cache();
  const EvaluationCriterion* const matching =
      short_search::first_of(criteria, [&](const EvaluationCriterion& criterion) {
        return criterion_matches(criterion, input.attributes, patterns);
      });
  if (matching == nullptr) return {nullptr, false, EvaluationReason::Unknown};

  CriteriaChoice choice{nullptr, true, EvaluationReason::TargetingMatch};
  if (matching->variant_selection_mode == db::VariantSelectionMode::SpecificVariant) {
    if (matching->selected_variant_control) choice.variant = &*matching->selected_variant_control;
  } else if (!matching->allocations.empty()) {
    choice.variant = &split_allocation(matching->allocations, bucket).variant_control;
  }
  return choice;
}

const EvaluationVariant* find_variant(const std::vector<EvaluationVariant>& variants,
                                      std::string_view control) {
  return short_search::first_of(
      variants, [&](const EvaluationVariant& entry) { return entry.control == control; });
}

Json resolve_variant_value(const std::vector<EvaluationVariant>& variants,
                           const std::optional<std::string>& control) {
  if (!control) return true;
  const EvaluationVariant* variant = find_variant(variants, *control);
  return variant == nullptr ? Json(true) : variant->value;
}

}  // namespace quorvel::evaluation
