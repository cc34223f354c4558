// The OpenAPI 3.1 document of the REST API: the information block, every operation entry, the
// component schemas the entries and the declarations name, the security schemes, and each
// operation's security requirement.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace quorvel::openapi {

inline constexpr std::string_view kDocumentTitle = "cindral-backend";
inline constexpr std::string_view kDocumentVersion = "2.0.1";

// Built from fixed declarations only: every call yields the same document, member for member.
nlohmann::ordered_json openapi_document();

// The document as compact JSON, written once per process: it depends on nothing but the build.
const std::string& openapi_document_json();

}  // namespace quorvel::openapi
