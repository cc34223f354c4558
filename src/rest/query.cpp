/*
 * Splits a query string into decoded pairs and reads them as text, integers, booleans, page
 * windows and ids. `QueryParams::parse` runs first and refuses malformed input as a whole; the
 * typed readers then build on `text`, which looks only at the keys that may occur once. An absent
 * optional parameter is an empty result, whereas one that is present but malformed is an error.
 * The page helpers carry the bounded window from the query into the answer's meta.
 */
#include "rest/query.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <utility>

#include "core/json.hpp"
#include "core/text.hpp"

namespace quorvel::rest {
namespace {

ApiError query_rejected(std::string_view reason) {
  return ApiError::invalid_input("Failed to deserialize query string: " + std::string(reason));
}

// UTF-8 is checked after the escapes are resolved, since "%FF" is plain ASCII before decoding and
// an invalid byte after it.
std::optional<std::string> form_decode(std::string_view raw) {
  auto decoded = text::percent_decode(raw, /*plus_is_space=*/true);
  if (!decoded || !text::is_valid_utf8(*decoded)) return std::nullopt;
  return decoded;
}

}  // namespace

std::expected<QueryParams, ApiError> QueryParams::parse(
    std::string_view query, std::span<const std::string_view> repeatable) {
  QueryParams params;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    // The last pair has no "&" after it and must empty the query: `npos + 1` wraps to 0, which
    // would keep the whole text and loop forever.
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    // Stray separators are skipped, so "a=1&&b=2&" reads as two pairs.
    if (pair.empty()) continue;
    // Only the first "=" splits: "a=b=c" is key "a" with value "b=c". Without any "=", the whole
    // pair is the key and the value is empty.
    const auto eq = pair.find('=');
    auto key = form_decode(pair.substr(0, eq));
    auto value =
        form_decode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) return std::unexpected(query_rejected("invalid percent-encoding"));
    // No stored text can hold a NUL character, and no parameter has a use for one.
    if (key->find('\0') != std::string::npos) {
      return std::unexpected(query_rejected("a parameter name holds a NUL character"));
    }
    // The name has passed its own check by now, so it can be quoted in this message.
    if (value->find('\0') != std::string::npos) {
      return std::unexpected(query_rejected(*key + ": NUL characters are not allowed"));
    }
    // Keys are compared decoded, so an escaped spelling matches too. These pairs never enter
    // `values_`, so `text` and the typed readers do not find them.
    if (std::ranges::find(repeatable, *key) != repeatable.end()) {
      params.repeated_.emplace_back(std::move(*key), std::move(*value));
      continue;
    }
    // Checked before the insertion, because `emplace` would silently keep the first value and drop
    // the second.
    if (params.values_.contains(*key)) {
      return std::unexpected(query_rejected("duplicate field `" + *key + "`"));
    }
    params.values_.emplace(std::move(*key), std::move(*value));
  }
  return params;
}

// The view points into this object's map, so it must not outlive the `QueryParams`.
std::optional<std::string_view> QueryParams::text(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::string> QueryParams::owned_text(std::string_view key) const {
  if (auto value = text(key)) return std::string(*value);
  return std::nullopt;
}

// Only absence is refused: "key=" is present and returns an empty text.
std::expected<std::string_view, ApiError> QueryParams::required_text(std::string_view key) const {
  const auto value = text(key);
  if (!value) return std::unexpected(query_rejected(json::missing_field(key)));
  return *value;
}

std::expected<std::optional<std::int64_t>, ApiError> QueryParams::int64(
    std::string_view key) const {
  const auto raw = text(key);
  if (!raw) return std::optional<std::int64_t>();
  std::int64_t value = 0;
  // A leading "+" is a sign like "-"; from_chars only knows the latter.
  std::string_view digits = *raw;
  // The "+" is dropped only before a digit. "+5" becomes "5", while "+-5" stays as it is and is
  // refused instead of being read as -5.
  if (digits.size() > 1 && digits.front() == '+' && digits[1] >= '0' && digits[1] <= '9') {
    digits.remove_prefix(1);
  }
  const auto* end = digits.data() + digits.size();
  const auto [ptr, ec] = std::from_chars(digits.data(), end, value);
  // The whole text must be consumed, so "12abc" fails although 12 was read. An empty value and one
  // beyond 64 bits, such as 9223372036854775808, get the same refusal.
  if (digits.empty() || ec != std::errc() || ptr != end) {
    return std::unexpected(query_rejected(fmt::format("{}: invalid digit found in string", key)));
  }
  return std::optional<std::int64_t>(value);
}

std::expected<std::optional<bool>, ApiError> QueryParams::boolean(std::string_view key) const {
  const auto raw = text(key);
  if (!raw) return std::optional<bool>();
  // The match is exact, so "True", "1" and an empty value are refused.
  if (*raw != "true" && *raw != "false") {
    return std::unexpected(query_rejected("provided string was not `true` or `false`"));
  }
  return std::optional<bool>(*raw == "true");
}

std::optional<std::string> QueryParams::filter_text(std::string_view key) const {
  const auto raw = text(key);
  if (!raw) return std::nullopt;
  const auto trimmed = text::trim(*raw);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::expected<PageBounds, ApiError> page_bounds(const QueryParams& query,
                                                std::int64_t default_limit,
                                                std::int64_t max_limit) {
  // The offset is read first, so its error is the one answered when both are malformed. Numbers
  // out of range are not errors; they are bounded below.
  auto offset = query.int64("offset");
  if (!offset) return std::unexpected(std::move(offset.error()));
  auto limit = query.int64("limit");
  if (!limit) return std::unexpected(std::move(limit.error()));
  return page_bounds_of(*offset, *limit, default_limit, max_limit);
}

PageBounds page_bounds_of(std::optional<std::int64_t> offset, std::optional<std::int64_t> limit,
                          std::int64_t default_limit, std::int64_t max_limit) {
  // With a maximum of 100, offset -5 and limit 500 become 0 and 100, and limit 0 becomes 1. The
  // default limit is clamped as well. `max_limit` must be at least 1, since `std::clamp` is
  // undefined when its bounds are reversed.
  return PageBounds{.offset = std::max<std::int64_t>(offset.value_or(0), 0),
                    .limit = std::clamp<std::int64_t>(limit.value_or(default_limit), 1, max_limit)};
}

nlohmann::ordered_json page_answer(nlohmann::ordered_json items, const PageBounds& bounds,
                                   std::int64_t total) {
  nlohmann::ordered_json body = nlohmann::ordered_json::object();
  // Room for both members first: growing the member list copies the members already in it
  // (their keys are const, so they cannot move), which for the items is the whole page.
  body.get_ref<nlohmann::ordered_json::object_t&>().reserve(2);
  body.emplace("items", std::move(items));
  // Each inner pair starts with a string, which makes the JSON library build an object from this
  // list and not an array.
  body.emplace("meta", nlohmann::ordered_json{
                           {"offset", bounds.offset}, {"limit", bounds.limit}, {"total", total}});
  return body;
}

// Writes a key, so the caller must have the enclosing object open and close it afterwards. Keep
// the members the same as in `page_answer`.
void write_page_meta(json::Writer& out, const PageBounds& bounds, std::int64_t total) {
  out.key("meta").begin_object();
  out.member("offset", bounds.offset);
  out.member("limit", bounds.limit);
  out.member("total", total);
  out.end_object();
}

std::expected<Uuid, ApiError> path_uuid(const http::RequestContext& context, std::string_view param,
                                        std::string_view refusal) {
  // An absent parameter is parsed as empty text, so it takes the same path as a malformed id.
  auto id = Uuid::parse(context.param(param).value_or(""));
  if (!id) return std::unexpected(ApiError::invalid_input(std::string(refusal)));
  return *id;
}

std::expected<Uuid, ApiError> parse_id(std::string_view text, std::string_view label) {
  auto id = Uuid::parse(text);
  if (!id) return std::unexpected(ApiError::invalid_input("invalid " + std::string(label)));
  return *id;
}

std::expected<std::optional<Uuid>, ApiError> query_team_id(const QueryParams& query) {
  // Only absence means no narrowing; "teamId=" is present and goes through `parse_id`.
  const auto text = query.text("teamId");
  if (!text) return std::optional<Uuid>();
  auto id = parse_id(*text, "team_id");
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<Uuid>(*id);
}

}  // namespace quorvel::rest
