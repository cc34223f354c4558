/*
 * Answers the paged listing of a provider's groups. The query is parsed first and settles the
 * filter conditions, whether members are loaded and how long the page is; only then is the read
 * begun and the page fetched. The groups are moved into a ScimGroupText, which owns them, so a
 * streamed answer needs nothing more from the database after the handler returns.
 */
#include "rest/identity/scim/scim_groups_list.hpp"

#include <utility>

#include "database/pool.hpp"
#include "logic/identity/scim/scim_filter.hpp"
#include "logic/identity/scim/scim_group_resource.hpp"
#include "rest/identity/scim/scim_frame.hpp"
#include "rest/identity/scim/scim_group_render.hpp"
#include "rest/identity/scim/scim_group_text.hpp"
#include "rest/identity/scim/scim_response.hpp"

namespace quorvel::rest {
namespace {

using logic::ScimResult;

// Without a count a page that carries members is kept short: members make a group's answer
// many times larger than its name.
constexpr std::int64_t kGroupsPageWithMembers = 20;

http::HandlerResult list_groups(http::RequestContext& context) {
  const auto frame = scim_frame_of(context);
  return run_scim_request(
      frame, context.request(), ScimBody::None,
      [&](const ScimRequestContext& request, const logic::ScimCaller& caller,
          const json::Json*) -> ScimResult<http::Response> {
        const auto query = logic::parse_scim_list_query(context.request().query);
        auto conditions = logic::scim_filter_conditions(query, logic::parse_group_filter);
        if (!conditions) return std::unexpected(std::move(conditions.error()));
        const bool with_members =
            logic::is_scim_attribute_requested(query, "members", logic::kScimGroupSchema);
        // A count given by the client is used as parsed, with or without members: 50 with members
        // stays 50. Without one, a page with members is cut to 20 and a page without them keeps
        // the parser's own count.
        const std::int64_t page_size = query.count_given ? query.count
                                       : with_members    ? kGroupsPageWithMembers
                                                         : query.count;
        auto snapshot = begin_scim_group_read(request);
        if (!snapshot) return std::unexpected(std::move(snapshot.error()));
        // startIndex is 1-based and the listing takes an offset, so 1 becomes 0 and 41 becomes 40.
        // The answer repeats the 1-based value.
        auto page = logic::list_scim_groups(*snapshot, caller.provider_id, *conditions,
                                            query.start_index - 1, page_size, with_members);
        if (!page) return std::unexpected(std::move(page.error()));
        return scim_group_text_response(
            200, ScimGroupText::list(std::move(page->groups), page->total, query.start_index,
                                     request.base_url, query));
      });
}

}  // namespace

std::vector<http::Route> scim_group_list_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/scim/v2/Groups",
       .operation = "list_groups",
       .handler = list_groups},
  };
}

}  // namespace quorvel::rest
