#include "rest/identity/scim/scim_groups_list.hpp"

#include <utility>

#include "database/pool.hpp"
#include "logic/identity/scim/scim_filter.hpp"
#include "logic/identity/scim/scim_group_resource.hpp"
#include "rest/identity/scim/scim_frame.hpp"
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
        std::vector<db::GroupFilterCondition> conditions;
        if (const auto filter = logic::scim_list_filter(query)) {
          auto tokens = logic::parse_scim_filter(*filter);
          if (!tokens) return std::unexpected(std::move(tokens.error()));
          auto parsed = logic::parse_group_filter(*tokens);
          if (!parsed) return std::unexpected(std::move(parsed.error()));
          conditions = std::move(*parsed);
        }
        const bool with_members = logic::is_scim_attribute_requested(query, "members");
        const std::int64_t page_size = query.count_given ? query.count
                                       : with_members    ? kGroupsPageWithMembers
                                                         : query.count;
        auto connection = request.pool->acquire();
        if (!connection) {
          return std::unexpected(log_scim_internal_error("connection", connection.error()));
        }
        auto page = logic::list_scim_groups(*connection, caller.provider_id, conditions,
                                            query.start_index - 1, page_size, with_members);
        if (!page) return std::unexpected(std::move(page.error()));
        json::Json resources = json::Json::array();
        for (const auto& group : page->groups) {
          resources.push_back(logic::build_scim_group_resource(group, request.base_url, &query));
        }
        return scim_json_response(
            200, scim_list_response(std::move(resources), page->total, query.start_index));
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
