// The query extraction of the REST handlers: the query string read as url-encoded pairs ("+" is
// a space, "%XX" a byte), with typed readers. A query that cannot be read (a key given twice,
// a bad escape, text that is not UTF-8 or that holds a NUL character, a value of the wrong type)
// is answered 400
// `invalid_input` before the handler acts on it. Also the reader of an id in the path.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json_text.hpp"
#include "core/uuid.hpp"
#include "http/route.hpp"
#include "rest/error.hpp"

namespace quorvel::rest {

class QueryParams {
 public:
  // Every key at most once, but for the keys in `repeatable`: the routes that read a list from
  // repeated keys name them, and their values are kept apart, in the order they came.
  static std::expected<QueryParams, ApiError> parse(
      std::string_view query, std::span<const std::string_view> repeatable = {});

  std::optional<std::string_view> text(std::string_view key) const;
  // The same value as a string of its own, for a filter record that outlives the query.
  std::optional<std::string> owned_text(std::string_view key) const;
  // The value of a parameter the request cannot do without; absent, 400 naming it.
  std::expected<std::string_view, ApiError> required_text(std::string_view key) const;
  // A decimal integer with an optional sign ("-" or "+") within 64 bits.
  std::expected<std::optional<std::int64_t>, ApiError> int64(std::string_view key) const;
  // Exactly "true" or "false".
  std::expected<std::optional<bool>, ApiError> boolean(std::string_view key) const;
  // A search or filter text trimmed of white space at both ends; none when nothing remains.
  std::optional<std::string> filter_text(std::string_view key) const;
  // The pairs of the repeatable keys, in query-string order, as (key, value).
  const std::vector<std::pair<std::string, std::string>>& repeated() const { return repeated_; }

 private:
  std::map<std::string, std::string, std::less<>> values_;
  std::vector<std::pair<std::string, std::string>> repeated_;
};

// The window of a list endpoint: `offset` (default 0; below 0 counts as 0) and `limit`
// (default `default_limit`, raised to 1 and lowered to `max_limit`). The answer's page meta
// reports these bounded values.
struct PageBounds {
  std::int64_t offset = 0;
  std::int64_t limit = 0;
};
std::expected<PageBounds, ApiError> page_bounds(const QueryParams& query,
                                                std::int64_t default_limit, std::int64_t max_limit);
// The same bounds over values already read (the live stream decodes its query itself).
PageBounds page_bounds_of(std::optional<std::int64_t> offset, std::optional<std::int64_t> limit,
                          std::int64_t default_limit, std::int64_t max_limit);

// The answer of a list endpoint: {"items": items, "meta": {"offset", "limit", "total"}}, with
// the bounded window. Built without a copy of the items.
nlohmann::ordered_json page_answer(nlohmann::ordered_json items, const PageBounds& bounds,
                                   std::int64_t total);
// The same answer's "meta" member, for a page written by hand after its "items".
void write_page_meta(json::Writer& out, const PageBounds& bounds, std::int64_t total);

// The path parameter `param` as a UUID in any accepted form, or 400 `invalid_input` with the
// message `refusal` (a text such as "invalid team_id", which handlers word differently).
std::expected<Uuid, ApiError> path_uuid(const http::RequestContext& context, std::string_view param,
                                        std::string_view refusal);

// Any UUID text form (hyphenated, 32 digits, braced, urn:uuid:); otherwise 400 "invalid " +
// label.
std::expected<Uuid, ApiError> parse_id(std::string_view text, std::string_view label);

// The `teamId` that narrows a cross-team read: none when absent, else parsed as parse_id does
// (400 "invalid team_id").
std::expected<std::optional<Uuid>, ApiError> query_team_id(const QueryParams& query);

}  // namespace quorvel::rest
