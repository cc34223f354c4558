// The OpenAPI 3.1 document of the REST API: one operation per route of the route table, named by
// the route's operation, with its path parameters, and the component schemas of the bodies.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "http/route.hpp"

namespace quorvel::openapi {

// Deterministic: the same routes give the same document, member for member.
nlohmann::ordered_json openapi_document(const std::vector<http::Route>& routes);

}  // namespace quorvel::openapi
