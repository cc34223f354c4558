// The OpenAPI 3 document of the REST API, generated from the route table: one operation per
// route, named by the route's operation, with its path parameters.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "http/route.hpp"

namespace quorvel::openapi {

// Deterministic: the same routes give the same document, member for member.
nlohmann::ordered_json openapi_document(const std::vector<http::Route>& routes);

}  // namespace quorvel::openapi
