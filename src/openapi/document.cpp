#include "openapi/document.hpp"

#include <string>
#include <string_view>

#include "core/text.hpp"
#include "openapi/components.hpp"
#include "openapi/registry.hpp"
#include "rest/health.hpp"

namespace quorvel::openapi {
namespace {

constexpr std::string_view kTitle = "Quorvel API";

// The methods an OpenAPI path item can hold, lower case.
constexpr std::string_view kMethods[] = {"get",   "put",     "post", "delete",
                                         "patch", "options", "head", "trace"};

bool is_document_method(std::string_view method) {
  for (auto known : kMethods) {
    if (known == method) return true;
  }
  return false;
}

struct PathTemplate {
  std::string path;                 // "{name:regex}" written as "{name}"
  std::vector<std::string> params;  // in order of appearance
};

PathTemplate path_template(std::string_view pattern) {
  PathTemplate out;
  while (!pattern.empty()) {
    const auto open = pattern.find('{');
    if (open == std::string_view::npos) {
      out.path.append(pattern);
      break;
    }
    const auto close = pattern.find('}', open);
    if (close == std::string_view::npos) {
      out.path.append(pattern);
      break;
    }
    out.path.append(pattern.substr(0, open));
    auto name = pattern.substr(open + 1, close - open - 1);
    if (const auto colon = name.find(':'); colon != std::string_view::npos) {
      name = name.substr(0, colon);
    }
    out.path.append("{").append(name).append("}");
    out.params.emplace_back(name);
    pattern.remove_prefix(close + 1);
  }
  return out;
}

nlohmann::ordered_json operation_of(const http::Route& route, const PathTemplate& path) {
  nlohmann::ordered_json operation;
  operation["operationId"] = route.operation;
  if (!path.params.empty()) {
    auto parameters = nlohmann::ordered_json::array();
    for (const auto& name : path.params) {
      parameters.push_back(nlohmann::ordered_json{
          {"name", name},
          {"in", "path"},
          {"required", true},
          {"schema", {{"type", "string"}}},
      });
    }
    operation["parameters"] = std::move(parameters);
  }
  operation["responses"] = {{"default", {{"description", "The operation's answer"}}}};
  return operation;
}

}  // namespace

nlohmann::ordered_json openapi_document(const std::vector<http::Route>& routes) {
  auto paths = nlohmann::ordered_json::object();
  for (const auto& route : routes) {
    const std::string method = text::to_lower_ascii(route.method);
    if (!is_document_method(method)) continue;
    const PathTemplate path = path_template(route.pattern);
    auto& item = paths[path.path];
    // The router takes the first of two equal entries; so does the document.
    if (item.contains(method)) continue;
    item[method] = operation_of(route, path);
  }
  // Built afresh for every document: nothing is kept between requests.
  return nlohmann::ordered_json{
      {"openapi", "3.1.0"},
      {"info", {{"title", kTitle}, {"version", rest::kServerVersion}}},
      {"paths", std::move(paths)},
      {"components", {{"schemas", declared_components(catalogue()).to_json()}}},
  };
}

}  // namespace quorvel::openapi
