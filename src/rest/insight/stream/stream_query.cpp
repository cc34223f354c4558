/*
 * Decodes a raw query string into a StreamQuery and maps kind names to and from StreamKind. Each
 * pair is split, percent-decoded, matched against the known fields, checked for repetition and
 * then stored by a converter that suits its field; the first failure ends the decoding. The
 * `stream` text is stored as given, and turning it into a kind is a separate call, so an unknown
 * kind does not fail here.
 */
#include "rest/insight/stream/stream_query.hpp"

#include <array>
#include <charconv>
#include <limits>
#include <set>
#include <utility>

#include "core/text.hpp"
#include "rest/insight/dashboards/recent_activity.hpp"

namespace quorvel::rest::stream {
namespace {

struct KindNames {
  StreamKind kind;
  std::array<std::string_view, 3> names;  // the wire name first
};

// The rows must stand in the order of the StreamKind enumerators, because stream_kind_name uses
// the enumerator's value as an index into this table.
constexpr std::array<KindNames, 8> kKinds{{
    {StreamKind::EvaluationSummary,
     {"evaluationSummary", "evaluation_summary", "evaluation-summary"}},
    {StreamKind::EvaluationRates, {"evaluationRates", "evaluation_rates", "evaluation-rates"}},
    {StreamKind::EvaluationsByFeature,
     {"evaluationsByFeature", "evaluations_by_feature", "evaluations-by-feature"}},
    {StreamKind::EvaluationDashboard,
     {"evaluationDashboard", "evaluation_dashboard", "evaluation-dashboard"}},
    {StreamKind::SystemMetrics, {"systemMetrics", "system_metrics", "system-metrics"}},
    {StreamKind::RecentActivities, {"recentActivities", "recent_activities", "recent-activities"}},
    {StreamKind::FeatureGrowth, {"featureGrowth", "feature_growth", "feature-growth"}},
    {StreamKind::ApprovalRequests, {"approvalRequests", "approval_requests", "approval-requests"}},
}};

// An optional sign, then one or more ASCII digits, within the type's range.
template <class Int>
std::optional<Int> decimal(std::string_view text) {
  bool negative = false;
  // One sign at most is taken off: "+15" reads as 15, while "--5" fails in the digit check below
  // because a dash is left over.
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty value and a lone sign.
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Parsed with its sign, so that the most negative value of the type is in range.
  std::string signed_text = negative ? "-" + std::string(text) : std::string(text);
  Int value = 0;
  const char* end = signed_text.data() + signed_text.size();
  // from_chars accepts a leading minus but no plus, which is why only the minus was put back. For
  // 32 bits, "-2147483648" is read and "2147483648" fails as out of range.
  const auto [ptr, ec] = std::from_chars(signed_text.data(), end, value);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

using Failure = std::unexpected<std::string>;

// Stores one pair in its field; fails on a value its field cannot hold. Keys of no field are
// passed over.
std::expected<void, std::string> assign(StreamQuery& query, const std::string& key,
                                        std::string value) {
  // Each key is paired with a pointer to its member, so one loop can store any of the text fields;
  // a new text filter needs a row here and an entry in is_field.
  const std::pair<std::string_view, std::optional<std::string> StreamQuery::*> texts[] = {
      {"teamId", &StreamQuery::teamId},
      {"featureKey", &StreamQuery::featureKey},
      {"environmentId", &StreamQuery::environmentId},
      {"clientId", &StreamQuery::clientId},
      {"period", &StreamQuery::period},
      {"fromTime", &StreamQuery::fromTime},
      {"toTime", &StreamQuery::toTime},
      {"interval", &StreamQuery::interval},
      {"statuses", &StreamQuery::statuses},
      {"entityType", &StreamQuery::entityType},
      {"entityId", &StreamQuery::entityId},
      {"actorId", &StreamQuery::actorId},
      {"fromDate", &StreamQuery::fromDate},
      {"toDate", &StreamQuery::toDate},
  };
  for (const auto& [name, field] : texts) {
    if (key == name) {
      // The value is moved away here, so the function must return before a later branch reads it.
      query.*field = std::move(value);
      return {};
    }
  }
  const std::pair<std::string_view, std::optional<std::int64_t> StreamQuery::*> wide[] = {
      {"durationHours", &StreamQuery::durationHours},
      {"offset", &StreamQuery::offset},
      {"limit", &StreamQuery::limit},
  };
  for (const auto& [name, field] : wide) {
    if (key != name) continue;
    const auto number = decimal<std::int64_t>(value);
    if (!number) return Failure(key + " is not a 64-bit decimal integer");
    // The field is written after the whole text has been parsed, so a failed conversion leaves it
    // absent.
    query.*field = *number;
    return {};
  }
  // Kept apart from the table above because its field is 32 bits wide: 3000000000 is refused here
  // but would fit `limit`.
  if (key == "intervalMinutes") {
    const auto number = decimal<std::int32_t>(value);
    if (!number) return Failure(key + " is not a 32-bit decimal integer");
    query.intervalMinutes = *number;
    return {};
  }
  if (key == "activityTypes") {
    query.activityTypes = split_activity_types(value);
  } else if (key == "excludeTypes") {
    query.excludeTypes = split_activity_types(value);
  } else if (key == "stream") {
    query.stream = std::move(value);
  }
  return {};
}

// Must name the same keys as assign(): a key missing here is skipped before it gets there, and one
// missing there is accepted and then dropped without an error.
bool is_field(std::string_view key) {
  static const std::set<std::string_view, std::less<>> kFields{
      "stream",          "teamId",   "featureKey",    "environmentId", "clientId",   "period",
      "intervalMinutes", "fromTime", "toTime",        "durationHours", "offset",     "limit",
      "interval",        "statuses", "activityTypes", "excludeTypes",  "entityType", "entityId",
      "actorId",         "fromDate", "toDate"};
  return kFields.contains(key);
}

}  // namespace

std::optional<StreamKind> parse_stream_kind(std::string_view text) {
  for (const auto& entry : kKinds) {
    for (std::string_view name : entry.names) {
      if (name == text) return entry.kind;
    }
  }
  return std::nullopt;
}

std::string_view stream_kind_name(StreamKind kind) {
  // The kind must be a declared enumerator, as the index is not checked.
  return kKinds[static_cast<std::size_t>(kind)].names[0];
}

std::expected<StreamQuery, std::string> decode_stream_query(std::string_view raw_query) {
  StreamQuery query;
  // Holds decoded keys, so "teamId" and "team%49d" count as the same field given twice.
  std::set<std::string, std::less<>> seen;
  while (!raw_query.empty()) {
    const auto amp = raw_query.find('&');
    // Without a further '&' the position is npos and substr takes all that is left, which makes
    // this the last pair.
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    // Empty pairs, as in "a=1&&b=2" or after a trailing '&', are passed over.
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    // The house's reading of form-encoded text: a broken escape or bytes that are not UTF-8
    // refuse the query rather than reach a filter in a mangled form.
    auto key = text::percent_decode(pair.substr(0, eq), /*plus_is_space=*/true);
    // The split is at the first '=', so later ones belong to the value: "featureKey=a=b" gives
    // "a=b". A key with no '=' gets an empty value, which is present rather than absent.
    auto value = text::percent_decode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value || !text::is_valid_utf8(*key) || !text::is_valid_utf8(*value)) {
      return Failure("invalid percent-encoding");
    }
    // Unknown keys are dropped after decoding: they may repeat freely, but a broken escape in one
    // still refuses the query.
    if (!is_field(*key)) continue;
    if (!seen.insert(*key).second) return Failure("duplicate field `" + *key + "`");
    if (auto assigned = assign(query, *key, std::move(*value)); !assigned) {
      return Failure(std::move(assigned.error()));
    }
  }
  // Asks whether the key was given, not whether it has text: "stream=" passes with an empty value.
  if (!seen.contains("stream")) return Failure("missing field `stream`");
  return query;
}

}  // namespace quorvel::rest::stream
