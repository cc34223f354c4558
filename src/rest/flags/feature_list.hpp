// The flag lists: GET /teams/{team_id}/features (a team's flags with filters, paging and the
// number of code references of each flag), and the cross-team overviews GET
// /features/active-kill-switches and GET /features/pending-approvals (flags whose kill switch
// holds them off, flags with a stage waiting for a decision), each flag with all its stages.
// These routes must come before /features/{id} in the route table, which would otherwise read
// "active-kill-switches" as a flag id.
#pragma once

#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "http/route.hpp"
#include "logic/flags/feature_response.hpp"
#include "rest/query.hpp"

namespace quorvel::rest {

// The `codeRefCount` of a listed flag: left out (the overviews), null (the team has no
// code-reference repository) or a count.
using CodeRefCount = std::variant<std::monostate, std::nullptr_t, std::int64_t>;

struct ListedFeature {
  logic::FeatureResponse feature;
  CodeRefCount code_ref_count;
};

// {"items": [flag..., each with `codeRefCount` last unless left out], "meta": {"offset",
// "limit", "total"}}: the one answer of every flag list.
http::Response serialize_features_page(std::vector<ListedFeature> items, const PageBounds& bounds,
                                       std::int64_t total);

std::vector<http::Route> feature_list_routes();

}  // namespace quorvel::rest
