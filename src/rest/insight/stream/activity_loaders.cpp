// The live stream's activity page, flag growth series and approval request page: the same
// documents the REST endpoints answer, built by the same functions, with the stream's own
// checks and texts.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "logic/flags/feature.hpp"
#include "logic/governance/approval_request_reads.hpp"
#include "logic/insight/activity_item_reads.hpp"
#include "rest/governance/approval_requests.hpp"
#include "rest/insight/dashboards/activity_documents.hpp"
#include "rest/insight/dashboards/feature_growth.hpp"
#include "rest/insight/stream/stream_filters.hpp"
#include "rest/insight/stream/stream_loaders.hpp"
#include "rest/query.hpp"

namespace quorvel::rest::stream {
namespace {

// The page size handed on as the default, and below it the ceiling, for both paged documents here.
constexpr std::int64_t kDefaultStreamPageSize = 50;
constexpr std::int64_t kMaxStreamPageSize = 200;

using Refusal = std::unexpected<std::string>;

Refusal refused(std::string text) { return Refusal(std::move(text)); }

// Names the parameter but does not echo the value that was sent.
Refusal invalid(std::string_view key) { return refused("invalid " + std::string(key)); }

PageBounds stream_page_bounds(const StreamQuery& query) {
  return page_bounds_of(query.offset, query.limit, kDefaultStreamPageSize, kMaxStreamPageSize);
}

// Absent and unreadable times get different texts: without fromTime the answer is "fromTime is
// required", with a fromTime that is not RFC 3339 it is "invalid fromTime".
std::expected<Timestamp, std::string> required_time(const std::optional<std::string>& text,
                                                    std::string_view key) {
  if (!text) return refused(std::string(key) + " is required");
  auto at = parse_rfc3339(*text);
  if (!at) return invalid(key);
  return *at;
}

// Returns the word that the shared lookup gives for the text, not the text itself, so the store is
// passed only words the lookup knows.
std::expected<std::string_view, std::string> parse_growth_interval(
    const std::optional<std::string>& text) {
  if (!text) return refused("interval is required");
  auto word = growth_interval_word(*text);
  if (!word) return refused("interval must be day, week, or month");
  return *word;
}

// A document the writer refused is replaced by the fixed fallback text; the run still succeeds.
LoadOutcome frame_text(DocumentBytes document) {
  if (!document) return std::string(kSerializationFallback);
  return std::move(*document);
}

}  // namespace

// The filters are checked in a fixed order, actorId, teamId, fromDate, toDate, and the first bad
// one is the one reported. Nothing is read until all four have passed.
LoadOutcome load_stream_recent_activities(const app::AppState& app, const StreamQuery& query,
                                          bool reader_is_admin) {
  const PageBounds bounds = stream_page_bounds(query);
  // The result has two levels: the outer one tells whether the text was acceptable, the inner one
  // whether there was an id at all. The single dereference in the search below removes the outer
  // level and leaves an absent filter absent.
  auto actor_id = optional_uuid(query.actorId, "actorId");
  if (!actor_id) return refused(std::move(actor_id.error()));
  auto team_id = optional_uuid(query.teamId, "teamId");
  if (!team_id) return refused(std::move(team_id.error()));
  auto from = optional_time(query.fromDate, "fromDate");
  if (!from) return refused(std::move(from.error()));
  auto to = optional_time(query.toDate, "toDate");
  if (!to) return refused(std::move(to.error()));

  const db::ActivitySearch search{
      .activity_types = query.activityTypes,
      .exclude_activity_types = query.excludeTypes,
      .entity_type = query.entityType,
      .entity_id = query.entityId,
      .actor_id = *actor_id,
      .from_date = *from,
      .to_date = *to,
      .team_id = *team_id,
      .limit = bounds.limit,
      .offset = bounds.offset,
  };
  // The admin flag travels beside the search and not in it, because it describes the reader and
  // not a filter the reader chose.
  auto page = app.activity_items->load_page(search, reader_is_admin);
  // The dashboard is shown the failure's kind, as the other loaders show theirs; what the
  // database said stays in the log the activity store writes.
  if (!page) return refused("Failed to load activities: " + page.error().message());
  // The bounds used for the search are also given to the response, so the paging it reports
  // matches the rows that were read.
  return frame_text(serialize_activity_page(
      activity_log_page_response(std::move(page->items), bounds, page->total)));
}

LoadOutcome load_stream_feature_growth(const app::AppState& app, const StreamQuery& query) {
  auto from = required_time(query.fromTime, "fromTime");
  if (!from) return refused(std::move(from.error()));
  auto to = required_time(query.toTime, "toTime");
  if (!to) return refused(std::move(to.error()));
  // Equal times pass, so a window of no length is accepted; only a reversed one is refused. This
  // runs before the interval is looked at, so a query wrong in both is told about the times.
  if (*to < *from) return refused("toTime must be >= fromTime");
  auto interval = parse_growth_interval(query.interval);
  if (!interval) return refused(std::move(interval.error()));
  auto team_id = optional_uuid(query.teamId, "teamId");
  if (!team_id) return refused(std::move(team_id.error()));

  auto rows = app.features->feature_growth_series(*from, *to, *interval, *team_id);
  if (!rows) return refused("Failed to load feature growth: " + rows.error().message());
  return frame_text(serialize_feature_growth_point(feature_growth_responses(*rows)));
}

// The team is mandatory here, unlike in the other two loaders, and its absence is reported before
// anything else is checked.
LoadOutcome load_stream_approval_requests(const app::AppState& app, const StreamQuery& query) {
  if (!query.teamId) return refused("teamId is required");
  auto team_id = optional_uuid(query.teamId, "teamId");
  if (!team_id) return refused(std::move(team_id.error()));
  const PageBounds bounds = stream_page_bounds(query);
  // Stays unset when the parameter is missing or only blanks, so "  " asks for the same page as no
  // parameter. An unset list is not the same as an empty one.
  std::optional<std::vector<db::ApprovalRequestStatus>> statuses;
  if (query.statuses && !text::trim(*query.statuses).empty()) {
    auto parsed = logic::parse_approval_status(*query.statuses);
    if (!parsed) return refused(std::move(parsed.error()));
    statuses = std::move(*parsed);
  }

  auto page = approval_request_page(*app.approval_requests, **team_id, statuses, bounds);
  if (!page) {
    // Loading a page has more than one step that can fail; the failed step picks the prefix, so
    // the reader can tell whether the votes or the requests were the trouble.
    const bool votes = page.error().step == ApprovalPageFailure::Step::Votes;
    return refused(
        (votes ? "Failed to load approval votes: " : "Failed to load approval requests: ") +
        page.error().error.message());
  }
  // The page is already the finished outcome text, so it does not go through the writer fallback
  // that the other loaders use.
  return std::move(*page);
}

}  // namespace quorvel::rest::stream
