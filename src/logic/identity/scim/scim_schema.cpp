/*
 * Renders small static tables as the JSON documents of SCIM discovery. Two attribute lists and a
 * table of resources describe the User and the Group, and schema_document and
 * schema_attribute_json turn them into schemas, while the configuration is one literal. The
 * resource table feeds both the resource types and the schemas, so a name or description changed
 * there changes in both answers. Nothing here keeps state, so the calls may come in any order.
 */
#include "logic/identity/scim/scim_schema.hpp"

#include <string>
#include <vector>

#include "core/text.hpp"
#include "logic/identity/scim/scim_filter.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kSchemaUserUrn = "urn:ietf:params:scim:schemas:core:2.0:User";
constexpr std::string_view kSchemaGroupUrn = "urn:ietf:params:scim:schemas:core:2.0:Group";

// One entry of a schema, filled by position in the lists below, so reordering the fields changes
// what those lists mean. The defaults describe a plain attribute: {"externalId", "string"} comes
// out single-valued, optional, readWrite and with uniqueness none.
struct SchemaAttribute {
  std::string_view name;
  std::string_view type;
  bool multi_valued = false;
  bool required = false;
  std::string_view mutability = "readWrite";
  std::string_view uniqueness = "none";
  // A vector of the type still being defined is allowed since C++17; it lets an attribute hold its
  // own parts.
  std::vector<SchemaAttribute> sub_attributes;
};

// Calls itself for the parts of a complex attribute: "name" renders givenName and familyName
// through this same function, and the recursion ends at entries without parts.
json::Json schema_attribute_json(const SchemaAttribute& attribute) {
  json::Json object = {
      {"caseExact", false},
      {"multiValued", attribute.multi_valued},
      {"mutability", attribute.mutability},
      {"name", attribute.name},
      {"required", attribute.required},
      {"returned", "default"},
      {"type", attribute.type},
      {"uniqueness", attribute.uniqueness},
  };
  // An attribute without parts gets no subAttributes key at all, rather than an empty array.
  if (!attribute.sub_attributes.empty()) {
    json::Json subs = json::Json::array();
    for (const auto& sub : attribute.sub_attributes) subs.push_back(schema_attribute_json(sub));
    object["subAttributes"] = std::move(subs);
  }
  return object;
}

struct SchemaResource {
  std::string_view name;
  std::string_view endpoint;
  std::string_view description;
  std::string_view schema;
};

// The order matters: scim_schemas pairs entry 0 with the user attributes and entry 1 with the
// group attributes, and scim_resource_types lists them as they stand here.
constexpr SchemaResource kSchemaResources[] = {
    {"User", "/Users", "User account", kSchemaUserUrn},
    {"Group", "/Groups", "Group of users", kSchemaGroupUrn},
};

std::vector<SchemaAttribute> schema_user_attributes() {
  return {
      {"userName", "string", false, true, "readWrite", "server", {}},
      {"externalId", "string"},
      {"name",
       "complex",
       false,
       false,
       "readWrite",
       "none",
       {{"givenName", "string"}, {"familyName", "string"}}},
      {"displayName", "string"},
      {"emails",
       "complex",
       true,
       true,
       "readWrite",
       "none",
       {{"value", "string", false, true}, {"type", "string"}, {"primary", "boolean"}}},
      {"active", "boolean"},
      {"groups", "complex", true, false, "readOnly", "none", {}},
  };
}

std::vector<SchemaAttribute> schema_group_attributes() {
  return {
      {"displayName", "string", false, true},
      {"externalId", "string"},
      {"members",
       "complex",
       true,
       false,
       "readWrite",
       "none",
       {{"value", "string", false, true, "immutable", "none", {}},
        {"display", "string", false, false, "readOnly", "none", {}},
        {"$ref", "reference", false, false, "immutable", "none", {}}}},
  };
}

// The resource's URN serves twice, as the id and as the end of the location: the User gets
// "/Schemas/urn:ietf:params:scim:schemas:core:2.0:User".
json::Json schema_document(const SchemaResource& resource,
                           const std::vector<SchemaAttribute>& attributes) {
  json::Json list = json::Json::array();
  for (const auto& attribute : attributes) list.push_back(schema_attribute_json(attribute));
  return {
      {"attributes", std::move(list)},
      {"description", resource.description},
      {"id", resource.schema},
      {"meta", {{"location", "/Schemas/" + std::string(resource.schema)}, {"resourceType", "Schema"}}},
      {"name", resource.name},
      {"schemas", json::Json::array({"urn:ietf:params:scim:schemas:core:2.0:Schema"})},
  };
}

}  // namespace

json::Json scim_service_provider_config(std::string_view base_url) {
  // Slashes at the end go first because the location adds its own: a base ending in "/scim/" gives
  // "/scim/ServiceProviderConfig", without a double slash.
  const std::string base(text::trim_trailing_slashes(base_url));
  return {
      {"authenticationSchemes",
       json::Json::array({{{"description", "Authentication with a SCIM token as bearer token"},
                           {"name", "OAuth Bearer Token"},
                           {"primary", true},
                           {"specUri", "https://www.rfc-editor.org/info/rfc6750"},
                           {"type", "oauthbearertoken"}}})},
      {"bulk", {{"maxOperations", 0}, {"maxPayloadSize", 0}, {"supported", false}}},
      {"changePassword", {{"supported", false}}},
      {"etag", {{"supported", false}}},
      {"filter", {{"maxResults", kScimMaxPageSize}, {"supported", true}}},
      {"meta",
       {{"location", base + "/ServiceProviderConfig"}, {"resourceType", "ServiceProviderConfig"}}},
      {"patch", {{"supported", true}}},
      {"schemas",
       json::Json::array({"urn:ietf:params:scim:schemas:core:2.0:ServiceProviderConfig"})},
      {"sort", {{"supported", false}}},
  };
}

json::Json scim_resource_types(std::string_view base_url) {
  const std::string base(text::trim_trailing_slashes(base_url));
  json::Json types = json::Json::array();
  for (const auto& resource : kSchemaResources) {
    types.push_back({
        {"description", resource.description},
        {"endpoint", resource.endpoint},
        {"id", resource.name},
        {"meta",
         {{"location", base + "/ResourceTypes/" + std::string(resource.name)},
          {"resourceType", "ResourceType"}}},
        {"name", resource.name},
        {"schema", resource.schema},
        {"schemas", json::Json::array({"urn:ietf:params:scim:schemas:core:2.0:ResourceType"})},
    });
  }
  return types;
}

json::Json scim_schemas() {
  return json::Json::array({schema_document(kSchemaResources[0], schema_user_attributes()),
                            schema_document(kSchemaResources[1], schema_group_attributes())});
}

}  // namespace quorvel::logic
