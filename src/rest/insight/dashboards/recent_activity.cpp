/*
 * Answers a GET with one page of activity records. The handler reads the paging and the filters
 * from the query, checks the caller against the requested team, and gathers everything into a
 * single search for the activity store. Whether the reader is an administrator travels beside the
 * search, not in it. Filters that are absent stay empty optionals all the way to the store.
 */
#include "rest/insight/dashboards/recent_activity.hpp"

#include <optional>
#include <utility>

#include "app/app_state.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "logic/insight/activity_item_reads.hpp"
#include "rest/access/access.hpp"
#include "rest/access/caller.hpp"
#include "rest/flags/feature_shared.hpp"
#include "rest/insight/dashboards/activity_documents.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {
namespace {

constexpr std::int64_t kDefaultActivityPageSize = 50;
constexpr std::int64_t kMaxActivityPageSize = 200;

// Has three outcomes: an absent key is a success holding an empty optional, a readable id is a
// success holding that id, and an unreadable one is an error. Callers test the outer value for
// failure and pass the inner one on; mixing the two up would turn "no filter" into a refusal.
// `key` is the query name, while `label` is what parse_id receives.
std::expected<std::optional<Uuid>, ApiError> optional_id(const QueryParams& query,
                                                         std::string_view key,
                                                         std::string_view label) {
  const auto text = query.text(key);
  if (!text) return std::optional<Uuid>();
  auto id = parse_id(*text, label);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<Uuid>(*id);
}

// Has the same three outcomes as optional_id, but builds the refusal itself from the query key, as
// in "invalid fromDate".
std::expected<std::optional<Timestamp>, ApiError> optional_time(const QueryParams& query,
                                                                std::string_view key) {
  const auto text = query.text(key);
  if (!text) return std::optional<Timestamp>();
  auto at = parse_rfc3339(*text);
  if (!at) return std::unexpected(ApiError::invalid_input("invalid " + std::string(key)));
  return std::optional<Timestamp>(*at);
}

http::HandlerResult recent_activity(http::RequestContext& context) {
  const auto& app = context.app();
  auto query = QueryParams::parse(context.request().query);
  if (!query) return std::unexpected(std::move(query.error()));
  auto bounds = page_bounds(*query, kDefaultActivityPageSize, kMaxActivityPageSize);
  if (!bounds) return std::unexpected(std::move(bounds.error()));
  // Every parameter is checked before the caller is: a malformed one is 400 whoever asks.
  auto actor_id = optional_id(*query, "actorId", "actor_id");
  if (!actor_id) return std::unexpected(std::move(actor_id.error()));
  auto team_id = query_team_id(*query);
  if (!team_id) return std::unexpected(std::move(team_id.error()));
  auto from = optional_time(*query, "fromDate");
  if (!from) return std::unexpected(std::move(from.error()));
  auto to = optional_time(*query, "toDate");
  if (!to) return std::unexpected(std::move(to.error()));
  if (auto allowed = require_authenticated_user(context, logic::ResourceKind::Activity, *team_id);
      !allowed) {
    return std::unexpected(std::move(allowed.error()));
  }

  // An activityTypes value of nothing but commas and blanks splits to nullopt, which is the same
  // search as leaving the parameter out. The exclusion list is fixed to none, since no query
  // parameter feeds it.
  const db::ActivitySearch search{
      .activity_types = query->text("activityTypes")
                            ? split_activity_types(*query->text("activityTypes"))
                            : std::nullopt,
      .exclude_activity_types = std::nullopt,
      .entity_type = query->owned_text("entityType"),
      .entity_id = query->owned_text("entityId"),
      .actor_id = *actor_id,
      .from_date = *from,
      .to_date = *to,
      .team_id = *team_id,
      .limit = bounds->limit,
      .offset = bounds->offset,
  };
  // The caller pointer may be null, and the reader then counts as no administrator.
  const auto* caller = find_caller(context);
  const bool reader_is_admin = caller && caller->is_admin;
  auto page = app.activity_items->load_page(search, reader_is_admin);
  // The cause is not shown, nor logged here (the activity store logs its failures).
  if (!page) return std::unexpected(ApiError::internal("Failed to load recent activity"));
  // Moving the items out leaves the page's total intact, so both can be used in the same call.
  return document_response(serialize_activity_page(
      activity_log_page_response(std::move(page->items), *bounds, page->total)));
}

}  // namespace

// Walks from comma to comma. For "a,,b" it takes "a" from 0, finds an empty piece at 2 and drops
// it, takes "b" from 3, then sets start to 5, past the size of 4, and ends.
std::optional<std::vector<std::string>> split_activity_types(std::string_view text) {
  std::vector<std::string> types;
  // Start may equal the size after a trailing comma; substr accepts that position and gives an
  // empty piece. One step further it would throw, which this condition prevents.
  for (std::size_t start = 0; start <= text.size();) {
    std::size_t comma = text.find(',', start);
    if (comma == std::string_view::npos) comma = text.size();
    const std::string_view type = text::trim(text.substr(start, comma - start));
    start = comma + 1;
    if (!type.empty()) types.emplace_back(type);
  }
  if (types.empty()) return std::nullopt;
  return types;
}

std::vector<http::Route> recent_activity_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/activity/recent",
       .operation = "recent_activity",
       .handler = recent_activity},
  };
}

}  // namespace quorvel::rest
