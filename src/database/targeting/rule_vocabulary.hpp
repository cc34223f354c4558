// The operators of targeting rules: `RuleOperator` compares one context attribute with a value,
// `LogicOperator` joins the conditions of a rule group. Only the canonical spellings are ever
// written (JSON bodies, the database, version snapshots); the spellings without underscores
// exist only as stored text that the stored-text reader below still understands.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

enum class RuleOperator {
  Equals,
  NotEquals,
  GreaterThan,
  LessThan,
  GreaterThanOrEqual,
  LessThanOrEqual,
  Contains,
  StartsWith,
  EndsWith,
  Regex,
  In,
  NotIn,
  SemverGreaterThan,
  SemverLessThan,
};

enum class LogicOperator { And, Or };

// "EQUALS", "NOT_EQUALS", ...: the text written to `rule_conditions.operator` and to JSON.
std::string rule_operator_text(RuleOperator op);

// Operator text read back from the database: upper-cased by the full Unicode mapping, then
// matched as a whole (no trimming) against the canonical and the underscore-free spellings.
// Nothing for text that matches none, which the column's constraint keeps out of the table.
std::optional<RuleOperator> parse_rule_operator(std::string_view text);

// The operator of a stored condition where a rule is answered or applied. Text that
// parse_rule_operator cannot read is a fault of the data, not a rule to guess: it is logged
// with the condition's id ("invalid value \"<text>\" for enum RuleOperator") and answered as a
// DatabaseError.
Result<RuleOperator> stored_rule_operator(const Uuid& condition_id, std::string_view text);

// Request bodies: the canonical spelling byte for byte, else "unknown variant" listing the
// fourteen spellings in declaration order.
json::Decoded<RuleOperator> read_rule_operator(const json::Json& value);

// "AND" or "OR", in JSON and in `rule_groups.logic_operator`.
std::string_view logic_operator_text(LogicOperator op);

// Request bodies: exactly "AND" or "OR".
json::Decoded<LogicOperator> read_logic_operator(const json::Json& value);

// A stored `logic_operator`: exactly "AND" or "OR"; the error, which fails the row, is
// "invalid value \"<text>\" for enum LogicOperator".
std::expected<LogicOperator, std::string> decode_logic_operator(std::string_view text);

}  // namespace quorvel::db
