/*
 * Reads the audit endpoints' query string and turns it into a database filter in two steps.
 * AuditQuery::deserialize splits and decodes the pairs, groups them by name and fills the raw text
 * fields; validate then parses times, ids and categories and builds the filter with a JSON summary
 * of what was asked for. Both steps return the message of the first failure they report. Unknown
 * parameter names are ignored unless they, or their values, hold a NUL character.
 */
#include "logic/audit/audit_query.hpp"

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "logic/audit/audit_catalogue.hpp"

namespace quorvel::logic {
namespace {

// Works on bytes, so the result need not be valid UTF-8. "%41+b" gives "A b", since 4 * 16 + 1 is
// 65, while "%4" at the end or "%4g" stays as written.
std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t k = 0; k < text.size(); ++k) {
    const char c = text[k];
    if (c == '+') {
      bytes += ' ';
    } else if (c == '%' && k + 2 < text.size() && text::hex_digit_value(text[k + 1]) >= 0 &&
               text::hex_digit_value(text[k + 2]) >= 0) {
      bytes += static_cast<char>(text::hex_digit_value(text[k + 1]) * 16 +
                                 text::hex_digit_value(text[k + 2]));
      // Skips the two digits; the loop's own step then passes the "%".
      k += 2;
    } else {
      bytes += c;
    }
  }
  return bytes;
}

// The repair must follow the complete decoding, because one character can span several escapes:
// "%C3%A9" is a single "é".
std::string decode_component(std::string_view text) {
  return text::replace_invalid_utf8(percent_decode(text));
}

// The fraction digits of an RFC 3339 text beyond the sixth, which a microsecond instant drops,
// without trailing zeros. Offsets are whole minutes, so these digits survive the conversion to
// UTC unchanged and tell apart instants within one microsecond.
std::string sub_microsecond_digits(std::string_view text) {
  const auto time = text.find_first_of("Tt ");
  if (time == std::string_view::npos) return {};
  const auto dot = text.find('.', time);
  if (dot == std::string_view::npos) return {};
  std::size_t end = dot + 1;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  // The seventh digit sits at dot + 7. For ".12345670" the rest is "70", cut to "7"; six digits or
  // fewer leave nothing.
  if (end - (dot + 1) <= 6) return {};
  std::string digits(text.substr(dot + 7, end - (dot + 7)));
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  return digits;
}

// Repeated parameters add up: `types=a, b&types=c,` gives a, b and c. Order and duplicates are
// kept.
std::vector<std::string> list_items(const std::vector<std::string>& occurrences) {
  std::vector<std::string> items;
  for (const auto& occurrence : occurrences) {
    std::string_view rest = occurrence;
    while (true) {
      const auto comma = rest.find(',');
      const auto piece = text::trim(rest.substr(0, comma));
      if (!piece.empty()) items.emplace_back(piece);
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return items;
}

}  // namespace

// Cuts at "&" and the first "=" before decoding, so an escaped "%26" or "%3D" stays part of its
// text. "a=b=c" gives the value "b=c", "flag" gives an empty value, and empty pieces between two
// "&" are skipped.
std::vector<std::pair<std::string, std::string>> split_audit_query_pairs(std::string_view query) {
  std::vector<std::pair<std::string, std::string>> pairs;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) {
      pairs.emplace_back(decode_component(piece), std::string());
    } else {
      pairs.emplace_back(decode_component(piece.substr(0, eq)),
                         decode_component(piece.substr(eq + 1)));
    }
  }
  return pairs;
}

std::expected<AuditQuery, std::string> AuditQuery::deserialize(std::string_view query) {
  // std::less<> allows lookups by string_view without building a string for each one.
  std::map<std::string, std::vector<std::string>, std::less<>> grouped;
  for (auto& [key, value] : split_audit_query_pairs(query)) {
    // No stored text can hold a NUL character, and no filter has a use for one.
    if (key.find('\0') != std::string::npos) {
      return std::unexpected(std::string("invalid query: a parameter name holds a NUL character"));
    }
    if (value.find('\0') != std::string::npos) {
      return std::unexpected("invalid query: " + key + ": NUL characters are not allowed");
    }
    grouped[std::move(key)].push_back(std::move(value));
  }

  AuditQuery parsed;
  bool repeated = false;
  // Only notes a repetition, even of the same value; the failure is returned after all fields are
  // read. `from=` sets an empty text, which counts as given and then fails in validate.
  auto one = [&](std::string_view key, std::optional<std::string>& field) {
    const auto found = grouped.find(key);
    if (found == grouped.end()) return;
    if (found->second.size() > 1) repeated = true;
    field = found->second.front();
  };
  // A list with nothing but blanks and commas, such as `types=,`, stays absent and so does not
  // restrict the result.
  auto list = [&](std::string_view key, std::optional<std::vector<std::string>>& field) {
    const auto found = grouped.find(key);
    if (found == grouped.end()) return;
    auto items = list_items(found->second);
    if (!items.empty()) field = std::move(items);
  };
  one("from", parsed.from);
  one("to", parsed.to);
  one("actorId", parsed.actor_id);
  one("teamId", parsed.team_id);
  list("types", parsed.types);
  list("excludeTypes", parsed.exclude_types);
  list("categories", parsed.categories);
  one("entityType", parsed.entity_type);
  one("entityId", parsed.entity_id);
  one("cursor", parsed.cursor);
  one("limit", parsed.limit);
  one("order", parsed.order);
  one("format", parsed.format);
  if (repeated) return std::unexpected(std::string(kRepeatedQueryParameter));
  return parsed;
}

// cursor, limit, order and format are not looked at here, so a caller that accepts them has to
// check and apply them itself.
std::expected<db::AuditFilter, std::string> AuditQuery::validate() const {
  db::AuditFilter filter;
  if (from) {
    auto at = parse_rfc3339(*from);
    if (!at) return std::unexpected(std::string("from must be an RFC 3339 time"));
    filter.from = *at;
  }
  if (to) {
    auto at = parse_rfc3339(*to);
    if (!at) return std::unexpected(std::string("to must be an RFC 3339 time"));
    filter.to = *at;
  }
  // Equal microseconds: the dropped digits still decide (digit texts without trailing zeros
  // compare like the fractions they write).
  if (filter.from && filter.to &&
      (*filter.from > *filter.to ||
       (*filter.from == *filter.to &&
        sub_microsecond_digits(*from) > sub_microsecond_digits(*to)))) {
    return std::unexpected(std::string("from must not be after to"));
  }
  if (actor_id) {
    auto id = Uuid::parse(*actor_id);
    if (!id) return std::unexpected(std::string("actorId must be a UUID"));
    filter.actor_id = *id;
  }
  if (team_id) {
    auto id = Uuid::parse(*team_id);
    if (!id) return std::unexpected(std::string("teamId must be a UUID"));
    filter.team_id = *id;
  }
  std::set<AuditCategory> wanted;
  if (categories) {
    for (const auto& item : *categories) {
      auto category = parse_audit_category(item);
      if (!category) return std::unexpected(std::move(category.error()));
      wanted.insert(*category);
    }
  }

  // With both given, only types whose catalogue entry is in a wanted category remain; a type
  // without an entry is dropped. The list is assigned even when it ends up empty, so that "no type
  // fits" stays distinct from "no type filter".
  if (types && categories) {
    std::vector<std::string> kept;
    for (const auto& type : *types) {
      const auto* entry = find_catalogue_entry(type);
      if (entry != nullptr && wanted.contains(entry->category)) kept.push_back(type);
    }
    filter.types = std::move(kept);
  } else if (types) {
    filter.types = *types;
  } else if (categories) {
    // Categories alone are translated into event types, so the filter's type list carries the
    // restriction.
    filter.types = find_audit_event_type(wanted);
  }
  filter.exclude_types = exclude_types;
  filter.entity_type = entity_type;
  filter.entity_id = entity_id;

  // Records the request rather than the outcome: types and categories appear as given, not as
  // narrowed above. "filters" is written even when empty. start_audit_export stores this summary
  // in the export's activity record.
  nlohmann::json summary = nlohmann::json::object();
  if (filter.from) summary["from"] = format_rfc3339(*filter.from, Rfc3339Style::Z);
  if (filter.to) summary["to"] = format_rfc3339(*filter.to, Rfc3339Style::Z);
  nlohmann::json filters = nlohmann::json::object();
  if (filter.actor_id) filters["actor_id"] = filter.actor_id->to_string();
  if (filter.team_id) filters["team_id"] = filter.team_id->to_string();
  if (types) filters["types"] = *types;
  if (exclude_types) filters["exclude_types"] = *exclude_types;
  if (categories) filters["categories"] = *categories;
  if (entity_type) filters["entity_type"] = *entity_type;
  if (entity_id) filters["entity_id"] = *entity_id;
  summary["filters"] = std::move(filters);
  filter.summary = std::move(summary);

  // Placeholder paging: AuditExportStream replaces all three values with its own.
  filter.cursor = std::nullopt;
  filter.limit = 100;
  filter.order = db::AuditOrder::Ascending;
  return filter;
}

}  // namespace quorvel::logic
