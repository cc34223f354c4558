// The list parameters of SCIM reads and their filter language. Paging never fails: values out
// of range are brought into it. A filter is conditions "attribute eq value" joined by "and";
// anything beyond that (or, not, grouping, other operators) is refused as invalidFilter with a
// detail naming what was wrong. Names and keywords ignore ASCII case; values are kept exactly.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

#include "logic/identity/scim/scim_error.hpp"

namespace quorvel::logic {

struct ScimListQuery {
  std::int64_t start_index = 1;  // 1-based, at least 1
  std::int64_t count = 100;      // 0..200
  bool count_given = false;      // the request's count was an integer
  std::optional<std::vector<std::string>> attributes;  // lower-cased; absent: no selection
  std::vector<std::string> excluded_attributes;        // lower-cased
  std::map<std::string, std::string, std::less<>> parameters;  // every decoded parameter
};

inline constexpr std::int64_t kScimMaxPageSize = 200;

// Form-decoded pairs of the query text; of a repeated name the last value wins.
std::map<std::string, std::string, std::less<>> parse_query_pairs(std::string_view query);

ScimListQuery parse_scim_list_query(std::string_view query);

// The value trimmed, as a signed 64-bit decimal with an optional sign; nothing otherwise.
std::optional<std::int64_t> parse_list_integer(std::string_view value);

// The names of an attribute list: split at ",", trimmed, empty ones dropped, ASCII lower-cased.
std::vector<std::string> parse_scim_attribute_list(std::string_view value);

// The trimmed filter text; nothing when absent or blank.
std::optional<std::string> scim_list_filter(const ScimListQuery& query);

// Whether a top-level attribute belongs in an answer: "schemas" and "id" always; else, with an
// attributes list, exactly those it names; else all but the excluded ones. A name may also be
// written in full, prefixed with the resource's `schema` URN and a colon (in any letter case).
bool is_scim_attribute_requested(const ScimListQuery& query, std::string_view name,
                                 std::string_view schema = {});

struct FilterToken {
  enum class Kind { Word, Literal, Paren };
  Kind kind = Kind::Word;
  std::string text;  // a word as written, or a literal's decoded content; empty for a paren
  bool operator==(const FilterToken&) const = default;
};

// Words, decoded string literals and parentheses; white space separates tokens.
ScimResult<std::vector<FilterToken>> parse_scim_filter(std::string_view filter);

// The conditions of the query's filter as `parse` (a resource's grammar over the tokens) reads
// them; none without a filter.
template <class Parse>
auto scim_filter_conditions(const ScimListQuery& query, Parse&& parse)
    -> decltype(parse(std::declval<const std::vector<FilterToken>&>())) {
  const auto filter = scim_list_filter(query);
  if (!filter) return {};
  auto tokens = parse_scim_filter(*filter);
  if (!tokens) return std::unexpected(std::move(tokens.error()));
  return parse(*tokens);
}

// Removes every top-level member of the resource that the query does not ask for; names in
// full are read against the first of the resource's "schemas".
void keep_requested_attributes(json::Json& resource, const ScimListQuery& query);

// An entry of a resource's filter attributes: the ASCII-lower-cased word, the code handlers use,
// and whether the word opens a bracket form that "]" must close.
struct FilterAttribute {
  std::string_view word;
  int code = 0;
  bool bracket = false;
};

struct FilterCondition {
  int code = 0;
  std::string value;
  bool operator==(const FilterCondition&) const = default;
};

// The conditions of the tokens, their attributes looked up in `attributes`.
ScimResult<std::vector<FilterCondition>> parse_filter_conditions(
    const std::vector<FilterToken>& tokens, const std::vector<FilterAttribute>& attributes);

// --- the grammar's steps, for a resource whose attributes need more than a table -----------

// Reads tokens left to right.
class FilterCursor {
 public:
  explicit FilterCursor(const std::vector<FilterToken>& tokens) : tokens_(tokens) {}
  const FilterToken* peek() const { return at_ < tokens_.size() ? &tokens_[at_] : nullptr; }
  const FilterToken* next() { return at_ < tokens_.size() ? &tokens_[at_++] : nullptr; }

 private:
  const std::vector<FilterToken>& tokens_;
  std::size_t at_ = 0;
};

ScimError invalid_filter(std::string detail);

// Runs the grammar: at the start of every condition `condition` is called with the cursor on a
// word (the attribute, not yet taken); it reads the rest of the condition. Before it, the
// errors of a missing condition, a parenthesis and a literal; after it, "and" or the end.
ScimResult<void> parse_conjunction(
    const std::vector<FilterToken>& tokens,
    const std::function<ScimResult<void>(FilterCursor&)>& condition);

// The "eq" after an attribute.
ScimResult<void> expect_eq_operator(FilterCursor& cursor);

// A quoted value.
ScimResult<std::string> expect_literal_value(FilterCursor& cursor);

}  // namespace quorvel::logic
