/*
 * Reads the query text of SCIM list requests into paging, attribute selection and a filter, and
 * trims resources to the attributes asked for. The filter text is first cut into tokens by
 * parse_scim_filter; parse_conjunction then walks them with a FilterCursor and hands each
 * condition to a callback. parse_filter_conditions supplies such a callback, driven by a table of
 * attributes. Paging values that cannot be used fall back to defaults or limits, whereas a filter
 * fault ends the parse with an error.
 */
#include "logic/identity/scim/scim_filter.hpp"

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>
#include <utility>

#include "core/text.hpp"
#include "logic/audit/audit_query.hpp"

namespace quorvel::logic {
namespace {

using Kind = FilterToken::Kind;

// The length of the white space at `pos`, 0 when there is none there.
std::size_t white_space_at(std::string_view text, std::size_t pos) {
  std::size_t next = pos;
  // Decoding moves `next` past the character, so the result is a length in bytes and may exceed 1
  // for white space outside ASCII.
  const auto cp = text::decode_code_point(text, next);
  if (cp && text::is_white_space(*cp)) return next - pos;
  return 0;
}

// `pos` must lie inside the text. Square brackets do not end a word, so an attribute such as a[b
// stays one token.
bool ends_word(std::string_view text, std::size_t pos) {
  const char c = text[pos];
  return c == '"' || c == '(' || c == ')' || white_space_at(text, pos) > 0;
}

std::optional<std::string> decode_literal(std::string_view quoted) {
  // The text is parsed with its quotes, so JSON's escape rules apply. The last argument turns
  // exceptions off, and bad input comes back as a discarded value.
  auto value = nlohmann::json::parse(quoted, nullptr, false);
  if (value.is_discarded() || !value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

}  // namespace

std::map<std::string, std::string, std::less<>> parse_query_pairs(std::string_view query) {
  std::map<std::string, std::string, std::less<>> pairs;
  for (auto& [name, value] : split_audit_query_pairs(query)) {
    pairs.insert_or_assign(std::move(name), std::move(value));
  }
  return pairs;
}

std::optional<std::int64_t> parse_list_integer(std::string_view value) {
  value = text::trim(value);
  // std::from_chars takes a minus but no plus, so one plus is removed by hand. The check after it
  // refuses "+-5", which would otherwise read as -5.
  if (value.starts_with('+')) {
    value.remove_prefix(1);
    if (value.starts_with('-') || value.starts_with('+')) return std::nullopt;
  }
  if (value.empty()) return std::nullopt;
  std::int64_t parsed = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), parsed);
  // Both tests are needed: the error code catches overflow and text without digits, the end
  // pointer catches leftovers as in "10abc".
  if (error != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return parsed;
}

std::vector<std::string> parse_scim_attribute_list(std::string_view value) {
  std::vector<std::string> names;
  while (true) {
    const auto comma = value.find(',');
    // Without a further comma the length is npos and substr takes the whole rest. "id,, Name" thus
    // gives "id" and "name".
    const auto name = text::trim(value.substr(0, comma));
    if (!name.empty()) names.push_back(text::to_lower_ascii(name));
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return names;
}

ScimListQuery parse_scim_list_query(std::string_view query) {
  ScimListQuery parsed;
  parsed.parameters = parse_query_pairs(query);
  const auto& parameters = parsed.parameters;
  if (const auto found = parameters.find("startIndex"); found != parameters.end()) {
    // Anything below 2, such as 0 or -3, and anything that is no integer leaves the default of 1.
    if (const auto start = parse_list_integer(found->second); start && *start >= 2) {
      parsed.start_index = *start;
    }
  }
  if (const auto found = parameters.find("count"); found != parameters.end()) {
    if (const auto count = parse_list_integer(found->second)) {
      // A count of -5 becomes 0 and one of 500 becomes 200, and both still count as given. Text
      // that is no integer keeps the default and the flag unset.
      parsed.count = std::clamp<std::int64_t>(*count, 0, kScimMaxPageSize);
      parsed.count_given = true;
    }
  }
  if (const auto found = parameters.find("attributes"); found != parameters.end()) {
    // A list without any name is treated as no selection. Stored as an empty list, it would strip
    // everything but "schemas" and "id".
    if (auto names = parse_scim_attribute_list(found->second); !names.empty()) {
      parsed.attributes = std::move(names);
    }
  }
  if (const auto found = parameters.find("excludedAttributes"); found != parameters.end()) {
    parsed.excluded_attributes = parse_scim_attribute_list(found->second);
  }
  return parsed;
}

std::optional<std::string> scim_list_filter(const ScimListQuery& query) {
  const auto found = query.parameters.find("filter");
  if (found == query.parameters.end()) return std::nullopt;
  const auto trimmed = text::trim(found->second);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool is_scim_attribute_requested(const ScimListQuery& query, std::string_view name,
                                 std::string_view schema) {
  const auto lowered = text::to_lower_ascii(name);
  if (lowered == "schemas" || lowered == "id") return true;
  // The name in full is the resource's schema, a colon and the name.
  const auto qualified =
      schema.empty() ? std::string() : text::to_lower_ascii(schema) + ":" + lowered;
  const auto among = [&](const std::vector<std::string>& names) {
    return std::any_of(names.begin(), names.end(), [&](const std::string& entry) {
      return entry == lowered || (!qualified.empty() && entry == qualified);
    });
  };
  // A selection takes precedence: once there is one, the excluded names are not consulted.
  if (query.attributes) return among(*query.attributes);
  return !among(query.excluded_attributes);
}

void keep_requested_attributes(json::Json& resource, const ScimListQuery& query) {
  std::string schema;
  // Without a usable first schema the string stays empty, and then only short attribute names can
  // match.
  if (const auto schemas = resource.find("schemas");
      schemas != resource.end() && schemas->is_array() && !schemas->empty() &&
      schemas->front().is_string()) {
    schema = schemas->front().get<std::string>();
  }
  for (auto it = resource.begin(); it != resource.end();) {
    if (is_scim_attribute_requested(query, it.key(), schema)) {
      ++it;
    } else {
      // Erasing yields the iterator to the next member, so the loop advances by itself only when a
      // member is kept.
      it = resource.erase(it);
    }
  }
}

ScimError invalid_filter(std::string detail) {
  return ScimError::bad_request(scim_type::kInvalidFilter, std::move(detail));
}

// For example, name eq "a b" gives the words name and eq and the literal a b. Blanks and
// parentheses inside quotes belong to the literal, because the scan jumps past its closing quote.
ScimResult<std::vector<FilterToken>> parse_scim_filter(std::string_view filter) {
  std::vector<FilterToken> tokens;
  std::size_t pos = 0;
  while (pos < filter.size()) {
    if (const auto blank = white_space_at(filter, pos)) {
      pos += blank;
      continue;
    }
    const char c = filter[pos];
    if (c == '(' || c == ')') {
      tokens.push_back({Kind::Paren, {}});
      ++pos;
      continue;
    }
    if (c == '"') {
      // A backslash skips the character after it, so an escaped quote does not end the literal.
      // The skip can carry `end` past the text, which is why the test below is >= and not ==.
      std::size_t end = pos + 1;
      while (end < filter.size() && filter[end] != '"') end += filter[end] == '\\' ? 2 : 1;
      if (end >= filter.size()) return std::unexpected(invalid_filter("Unterminated string"));
      auto literal = decode_literal(filter.substr(pos, end - pos + 1));
      if (!literal) return std::unexpected(invalid_filter("Invalid string literal"));
      tokens.push_back({Kind::Literal, std::move(*literal)});
      pos = end + 1;
      continue;
    }
    // Starting one past `pos` gives every word at least one byte, so the loop always moves
    // forward.
    std::size_t end = pos + 1;
    while (end < filter.size() && !ends_word(filter, end)) ++end;
    tokens.push_back({Kind::Word, std::string(filter.substr(pos, end - pos))});
    pos = end;
  }
  return tokens;
}

ScimResult<void> parse_conjunction(
    const std::vector<FilterToken>& tokens,
    const std::function<ScimResult<void>(FilterCursor&)>& condition) {
  FilterCursor cursor(tokens);
  while (true) {
    // Peeking leaves the attribute for the callback to take. An empty token list and a trailing
    // "and" both arrive here with nothing left and get the same error.
    const FilterToken* start = cursor.peek();
    if (!start) return std::unexpected(invalid_filter("Expected a filter condition"));
    if (start->kind == Kind::Paren) {
      return std::unexpected(invalid_filter("Grouping is not supported"));
    }
    if (start->kind == Kind::Literal) {
      return std::unexpected(invalid_filter("Expected an attribute name"));
    }
    if (auto read = condition(cursor); !read) return read;
    // The token after a condition is consumed: the end means success, "and" starts another round,
    // and a word such as "or" is refused by name.
    const FilterToken* after = cursor.next();
    if (!after) return {};
    if (after->kind != Kind::Word) {
      return std::unexpected(invalid_filter("Unexpected token after value"));
    }
    if (!text::iequals_ascii(after->text, "and")) {
      return std::unexpected(invalid_filter("Unsupported filter operator: " + after->text));
    }
  }
}

ScimResult<void> expect_eq_operator(FilterCursor& cursor) {
  const FilterToken* op = cursor.next();
  if (!op || op->kind != Kind::Word) {
    return std::unexpected(invalid_filter("Expected the operator eq"));
  }
  if (!text::iequals_ascii(op->text, "eq")) {
    return std::unexpected(invalid_filter("Unsupported filter operator: " + op->text));
  }
  return {};
}

ScimResult<std::string> expect_literal_value(FilterCursor& cursor) {
  const FilterToken* value = cursor.next();
  if (!value) return std::unexpected(invalid_filter("Expected a filter value"));
  // Unquoted values such as true or 5 were read as words, so they are refused here.
  if (value->kind != Kind::Literal) {
    return std::unexpected(invalid_filter("Expected a quoted string value"));
  }
  return value->text;
}

ScimResult<std::vector<FilterCondition>> parse_filter_conditions(
    const std::vector<FilterToken>& tokens, const std::vector<FilterAttribute>& attributes) {
  std::vector<FilterCondition> conditions;
  auto parsed = parse_conjunction(tokens, [&](FilterCursor& cursor) -> ScimResult<void> {
    // Not null, since parse_conjunction calls this only after it has seen a word at the cursor.
    const FilterToken* word = cursor.next();
    const auto lowered = text::to_lower_ascii(word->text);
    const auto entry = std::find_if(attributes.begin(), attributes.end(),
                                    [&](const FilterAttribute& a) { return a.word == lowered; });
    if (entry == attributes.end()) {
      return std::unexpected(invalid_filter("Unsupported filter attribute: " + word->text));
    }
    if (auto op = expect_eq_operator(cursor); !op) return op;
    auto value = expect_literal_value(cursor);
    if (!value) return std::unexpected(std::move(value.error()));
    if (entry->bracket) {
      const FilterToken* close = cursor.next();
      // The closing bracket has to be a token of its own. In a[b eq "x"] it follows the literal
      // and is one, but in a[b eq "x"].c the word is ].c and the filter is refused.
      if (!close || close->kind != Kind::Word || close->text != "]") {
        return std::unexpected(invalid_filter("Expected ] after the value"));
      }
    }
    conditions.push_back({entry->code, std::move(*value)});
    return {};
  });
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  return conditions;
}

}  // namespace quorvel::logic
