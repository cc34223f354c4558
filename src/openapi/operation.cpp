/*
 * Turns operation entries into OpenAPI JSON and provides the small builders that the entries are
 * written with. An entry passes through two steps: to_json() writes what it declares, and
 * apply_security() then edits that JSON according to who may call the operation. The second step
 * relies on the member names and order of the first. The references are collected separately from
 * the entry itself, so they do not depend on either step.
 */
#include "openapi/operation.hpp"

#include <algorithm>
#include <utility>

#include "core/text.hpp"

namespace quorvel::openapi {
namespace {

constexpr std::string_view kJson = "application/json";

// Members keep the order of the vector, which is why the caller sorts beforehand when it needs
// another order. If a media type occurs twice, the later schema replaces the earlier one in its
// place.
nlohmann::ordered_json content_json(const std::vector<Media>& content) {
  auto out = nlohmann::ordered_json::object();
  for (const auto& media : content) out[media.type] = {{"schema", media.schema.to_json()}};
  return out;
}

// Gives a list with one alternative, such as [{"scim_token": []}]. The inner empty array is the
// scope list, which is written even though no scopes are asked for.
nlohmann::ordered_json requirement(std::string_view scheme) {
  auto one = nlohmann::ordered_json::object();
  one[std::string(scheme)] = nlohmann::ordered_json::array();
  return nlohmann::ordered_json::array({std::move(one)});
}

// A missing `in` or `name` reads as an empty string and so does not match. HTTP header names
// ignore letter case, hence the case-blind comparison.
bool is_authorization_header(const nlohmann::ordered_json& parameter) {
  return parameter.value("in", "") == "header" &&
         text::iequals_ascii(parameter.value("name", ""), "authorization");
}

}  // namespace

nlohmann::ordered_json Operation::to_json() const {
  nlohmann::ordered_json out;
  // An untagged entry yields an empty list, not a list holding an empty string.
  out["tags"] = tag.empty() ? nlohmann::ordered_json::array() : nlohmann::ordered_json::array({tag});
  if (summary) out["summary"] = *summary;
  out["operationId"] = operation_id;
  if (!parameters.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& p : parameters) {
      nlohmann::ordered_json parameter{{"name", p.name}, {"in", p.in}};
      if (!p.description.empty()) parameter["description"] = p.description;
      parameter["required"] = p.required;
      parameter["schema"] = p.schema.to_json();
      list.push_back(std::move(parameter));
    }
    out["parameters"] = std::move(list);
  }
  if (body) {
    nlohmann::ordered_json request;
    if (body->description) request["description"] = *body->description;
    // A request body's media types stand in byte order, a response's as they were added.
    auto sorted = body->content;
    // Sorts a copy because this method is const and the entry is shared.
    std::ranges::stable_sort(sorted, {}, &Media::type);
    request["content"] = content_json(sorted);
    if (body->required) request["required"] = true;
    out["requestBody"] = std::move(request);
  }
  // Sorts pointers, so the entry keeps its declared order and no response is copied. Responses
  // declared as 201, 400, 409, 404 are written 201, 400, 404, 409. Two responses with one status
  // would share a key, and the later declared one would be kept.
  std::vector<const Response*> by_status;
  for (const auto& r : responses) by_status.push_back(&r);
  std::ranges::stable_sort(by_status, {}, &Response::status);
  auto list = nlohmann::ordered_json::object();
  for (const auto* r : by_status) {
    nlohmann::ordered_json response{{"description", r->description}};
    if (!r->content.empty()) response["content"] = content_json(r->content);
    list[std::to_string(r->status)] = std::move(response);
  }
  out["responses"] = std::move(list);
  return out;
}

// Looks at the body first, then at the responses in declared order, and keeps repeats. Parameter
// schemas are not searched, so a component that only a parameter names, such as `ClientType` in
// the client listing, has to reach the document by its own declaration.
std::vector<std::string> Operation::references() const {
  std::vector<std::string> out;
  const auto add = [&](const std::vector<Media>& content) {
    for (const auto& media : content) {
      for (auto& name : media.schema.references()) out.push_back(std::move(name));
    }
  };
  if (body) add(body->content);
  for (const auto& r : responses) add(r.content);
  return out;
}

Parameter in_path(std::string name, std::string description) {
  return Parameter{.name = std::move(name),
                   .in = "path",
                   .description = std::move(description),
                   .required = true,
                   .schema = str()};
}

Parameter in_query(std::string name, Schema schema, std::string description, bool required) {
  return Parameter{.name = std::move(name),
                   .in = "query",
                   .description = std::move(description),
                   .required = required,
                   .schema = std::move(schema)};
}

// Borrows the query builder and then changes only the location, so both kinds share the same
// defaults and fields.
Parameter in_header(std::string name, Schema schema, std::string description, bool required) {
  auto parameter = in_query(std::move(name), std::move(schema), std::move(description), required);
  parameter.in = "header";
  return parameter;
}

RequestBody json_body(std::string_view component, bool required) {
  return RequestBody{.content = {Media{std::string(kJson), ref(component)}}, .required = required};
}

Response answer(int status, std::string description, Schema schema) {
  return Response{.status = status,
                  .description = std::move(description),
                  .content = {Media{std::string(kJson), std::move(schema)}}};
}

Response fault(int status, std::string description) {
  return answer(status, std::move(description), ref("ErrorResponse"));
}

Response bare(int status, std::string description) {
  return Response{.status = status, .description = std::move(description)};
}

Response answer_in(int status, std::string description, std::vector<Media> content) {
  return Response{
      .status = status, .description = std::move(description), .content = std::move(content)};
}

Response scim(int status, std::string description) {
  return answer_in(status, std::move(description), {Media{std::string(kScimMediaType), object()}});
}

RequestBody scim_body(std::string description) {
  return RequestBody{.content = {Media{std::string(kScimMediaType), object()}},
                     .required = true,
                     .description = std::move(description)};
}

// Edits the object in place and expects the output of to_json(). Each case sets `security`; only
// the public and bearer cases also touch the parameters.
void apply_security(nlohmann::ordered_json& operation, Access access) {
  switch (access) {
    case Access::kPublic: {
      // The empty list has to be written out: without the member, the document's default bearer
      // requirement would apply.
      operation["security"] = nlohmann::ordered_json::array();
      if (!operation.contains("parameters")) return;
      auto kept = nlohmann::ordered_json::array();
      for (auto& p : operation["parameters"]) {
        if (!is_authorization_header(p)) kept.push_back(std::move(p));
      }
      // With no parameter left the member goes away, matching to_json(), which writes none for an
      // empty list.
      if (kept.empty()) {
        operation.erase("parameters");
      } else {
        operation["parameters"] = std::move(kept);
      }
      return;
    }
    case Access::kScim:
      operation["security"] = requirement("scim_token");
      return;
    case Access::kSdkKey: {
      auto either = requirement("sdk_api_key");
      // Entries of the outer list are alternatives, while schemes inside one object are required
      // together. The second scheme is therefore added as its own element, giving [{"sdk_api_key":
      // []}, {"sdk_bearer": []}].
      either.push_back(requirement("sdk_bearer")[0]);
      operation["security"] = std::move(either);
      return;
    }
    case Access::kBearer: {
      operation["security"] = requirement("bearer_auth");
      if (!operation.contains("parameters")) {
        // The list stands after operationId: an operation with none gets it in that place.
        nlohmann::ordered_json rebuilt;
        // A key newly assigned to ordered_json goes to the end, which here would be after
        // `responses`, so the members are moved across one by one.
        for (auto it = operation.begin(); it != operation.end(); ++it) {
          rebuilt[it.key()] = std::move(it.value());
          if (it.key() == "operationId") rebuilt["parameters"] = nlohmann::ordered_json::array();
        }
        operation = std::move(rebuilt);
      }
      // This reference is taken only after the replacement above, which would have invalidated an
      // earlier one.
      auto& parameters = operation["parameters"];
      // A header the entry declares itself keeps its own description and schema, and applying the
      // bearer case twice adds no second one.
      if (std::ranges::any_of(parameters, is_authorization_header)) return;
      parameters.push_back({{"name", "Authorization"},
                            {"in", "header"},
                            {"description", "Bearer access token. Format: Bearer <token>"},
                            {"required", true},
                            {"schema", {{"type", "string"}}}});
      return;
    }
  }
}

}  // namespace quorvel::openapi
