/*
 * Turns the two operator enums into text and back through constant tables whose positions are the
 * enumerator values. Writing is a plain index into a table. Reading differs by source: request
 * JSON has to match a canonical spelling byte for byte, while stored rule operators are
 * upper-cased first and may lack their underscores. Stored text that fits no operator becomes an
 * empty optional, a logged database error or an error string, depending on the reader called.
 */
#include "database/targeting/rule_vocabulary.hpp"

#include <fmt/format.h>

#include <array>
#include <cstddef>
#include <span>
#include <utility>

#include "core/text.hpp"
#include "core/unicode_case.hpp"
#include "database/failure.hpp"

namespace quorvel::db {
namespace {

struct RuleOperatorSpelling {
  std::string_view canonical;
  std::string_view compact;  // without underscores; empty where it equals the canonical one
};

// In declaration order.
constexpr std::array<RuleOperatorSpelling, 14> kRuleOperatorSpellings = {{
    {"EQUALS", ""},
    {"NOT_EQUALS", "NOTEQUALS"},
    {"GREATER_THAN", "GREATERTHAN"},
    {"LESS_THAN", "LESSTHAN"},
    {"GREATER_THAN_OR_EQUAL", "GREATERTHANOREQUAL"},
    {"LESS_THAN_OR_EQUAL", "LESSTHANOREQUAL"},
    {"CONTAINS", ""},
    {"STARTS_WITH", "STARTSWITH"},
    {"ENDS_WITH", "ENDSWITH"},
    {"REGEX", ""},
    {"IN", ""},
    {"NOT_IN", "NOTIN"},
    {"SEMVER_GREATER_THAN", "SEMVERGREATERTHAN"},
    {"SEMVER_LESS_THAN", "SEMVERLESSTHAN"},
}};

// Indexed by the enumerator value, so And has to stay first. The two readers of logic operators
// compare with literals of their own, so a changed spelling has to be changed there too.
constexpr std::array<std::string_view, 2> kLogicOperatorSpellings = {"AND", "OR"};

}  // namespace

std::string rule_operator_text(RuleOperator op) {
  return std::string(kRuleOperatorSpellings[static_cast<std::size_t>(op)].canonical);
}

// The index of the matching entry becomes the enumerator: "notEquals" turns into "NOTEQUALS",
// equals the compact spelling of entry 1 and gives NotEquals.
std::optional<RuleOperator> parse_rule_operator(std::string_view stored) {
  const std::string upper = text::unicode_upper(stored);
  for (std::size_t i = 0; i < kRuleOperatorSpellings.size(); ++i) {
    const auto& spelling = kRuleOperatorSpellings[i];
    // An empty compact spelling is skipped, otherwise empty stored text would match entry 0 and
    // read as Equals.
    if (upper == spelling.canonical || (!spelling.compact.empty() && upper == spelling.compact)) {
      return static_cast<RuleOperator>(i);
    }
  }
  return std::nullopt;
}

Result<RuleOperator> stored_rule_operator(const Uuid& condition_id, std::string_view stored) {
  if (auto op = parse_rule_operator(stored)) return *op;
  DatabaseFailure failure{
      .message = fmt::format("rule condition {}: invalid value {} for enum RuleOperator",
                             condition_id.to_string(), text::debug_quote(stored)),
      .sqlstate = {},
      .constraint = {}};
  // Logged before the move below hands the failure over to the error.
  log_failure(failure);
  return fail(ServiceError::database(std::move(failure)));
}

json::Decoded<RuleOperator> read_rule_operator(const json::Json& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  const auto& word = value.get_ref<const std::string&>();
  std::array<std::string_view, kRuleOperatorSpellings.size()> words;
  // The word list for the error fills up as the search goes on, so it is complete exactly when no
  // entry matched.
  for (std::size_t i = 0; i < kRuleOperatorSpellings.size(); ++i) {
    if (kRuleOperatorSpellings[i].canonical == word) return static_cast<RuleOperator>(i);
    words[i] = kRuleOperatorSpellings[i].canonical;
  }
  return std::unexpected(json::unknown_variant(word, std::span<const std::string_view>(words)));
}

std::string_view logic_operator_text(LogicOperator op) {
  return kLogicOperatorSpellings[static_cast<std::size_t>(op)];
}

json::Decoded<LogicOperator> read_logic_operator(const json::Json& value) {
  if (!value.is_string()) return std::unexpected(json::invalid_type(value, "a string"));
  const auto& word = value.get_ref<const std::string&>();
  if (word == "AND") return LogicOperator::And;
  if (word == "OR") return LogicOperator::Or;
  return std::unexpected(json::unknown_variant(word, kLogicOperatorSpellings));
}

std::expected<LogicOperator, std::string> decode_logic_operator(std::string_view stored) {
  if (stored == "AND") return LogicOperator::And;
  if (stored == "OR") return LogicOperator::Or;
  return std::unexpected(
      fmt::format("invalid value {} for enum LogicOperator", text::debug_quote(stored)));
}

}  // namespace quorvel::db
