/*
 * Assembles the whole API document from the operation entries and the component catalogue. One
 * pass over the entries files each under its path and method with its security already decided,
 * and gathers the schemas its body and responses name. The gathered pairs then join the declared
 * components in the registry, and the paths, components, security schemes and tags are written out
 * in a fixed member order. The JSON text is produced from that document on first use and kept for
 * the life of the process.
 */
#include "openapi/document.hpp"

#include <array>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "core/text.hpp"
#include "openapi/components.hpp"
#include "openapi/operation.hpp"
#include "openapi/registry.hpp"

namespace quorvel::openapi {
namespace {

struct Tag {
  std::string_view name;
  std::string_view description;
};

// Operations refer to a tag by its exact text, so renaming one here means renaming it in the
// entries that carry it. The order of this table is the order of the `tags` member.
constexpr Tag kTags[] = {
    {"System", "System health and metadata"},
    {"Environments", "Environment management"},
    {"Contexts", "Context management"},
    {"Clients", "Client management"},
    {"System Clients", "System automation clients and JWT token management"},
    {"Developer", "Developer integration metadata and compatibility"},
    {"Evaluation", "Feature evaluation endpoints"},
    {"OFREP Core",
     "OpenFeature Remote Evaluation Protocol: the core single and bulk evaluation endpoints, "
     "called with an SDK client's API key"},
    {"Pipelines", "Pipeline management"},
    {"Rollout Templates", "Reusable rollout templates"},
    {"Features", "Feature management and rollout"},
    {"Code references", "Scans uploaded from CI and where each flag is used in code"},
    {"Criteria", "Stage criteria and rule groups"},
    {"Approvals", "Approval requests and policies"},
    {"Roles", "Role management"},
    {"Teams", "Team management"},
    {"Users", "User management"},
    {"Auth", "Authentication"},
    {"SSO", "Single sign-on provider, group mapping and enforcement administration"},
    {"SCIM", "SCIM 2.0 user provisioning for identity providers, authenticated with a SCIM token"},
    {"Edge", "Edge fleet status"},
    {"Metrics", "Metrics and analytics"},
    {"Activity", "Activity logs"},
    {"Audit", "Audit events and export"},
    {"Notifications", "Notification settings and delivery preferences"},
    {"AI", "Tessaron AI judgments: status and per-team settings"},
    {"Operational Safety", "Freeze windows, blast radius previews, and scheduled changes"},
    {"Jira",
     "Jira integrations: environment mapping, Jira-approved environments, status rules and "
     "inbound secret"},
};

// The operation slots of a path item, in the order the document writes them.
constexpr std::array<std::string_view, 8> kSlots = {"get",     "put",  "post",  "delete",
                                                    "options", "head", "patch", "trace"};

// Entries carry upper-case methods while the document's keys are lower case, hence the conversion
// before comparing: "PATCH" gives 6. A method outside the table gives no index, and the caller
// then skips the entry.
std::optional<std::size_t> slot_of(std::string_view method) {
  const auto lower = text::to_lower_ascii(method);
  for (std::size_t i = 0; i < kSlots.size(); ++i) {
    if (kSlots[i] == lower) return i;
  }
  return std::nullopt;
}

// Slot i belongs to the method kSlots[i]. An empty slot means the path has no such operation, and
// nothing is written for it.
struct PathItem {
  std::array<std::optional<nlohmann::ordered_json>, kSlots.size()> slots;
};

// The keys are the names that apply_security writes into the requirements. Both places must change
// together, or an operation would require a scheme the document does not define.
nlohmann::ordered_json security_schemes() {
  nlohmann::ordered_json schemes;
  schemes["bearer_auth"] = {{"type", "http"}, {"scheme", "bearer"}, {"bearerFormat", "JWT"}};
  schemes["sdk_api_key"] = {{"type", "apiKey"},
                            {"in", "header"},
                            {"name", "X-API-Key"},
                            {"description", "API key of an SDK client"}};
  schemes["sdk_bearer"] = {{"type", "http"},
                           {"scheme", "bearer"},
                           {"bearerFormat", "SDK client API key"},
                           {"description", "API key of an SDK client, sent as a bearer token"}};
  schemes["scim_token"] = {{"type", "http"},
                           {"scheme", "bearer"},
                           {"bearerFormat", "SCIM token (qvscim_...)"},
                           {"description", "SCIM token of an SSO provider, created by a system admin"}};
  return schemes;
}

nlohmann::ordered_json tag_list() {
  auto tags = nlohmann::ordered_json::array();
  for (const auto& tag : kTags) {
    tags.push_back({{"name", tag.name}, {"description", tag.description}});
  }
  return tags;
}

}  // namespace

nlohmann::ordered_json openapi_document() {
  const auto& components = catalogue();

  // Paths in byte order of their text; within a path, one operation per method. Each entry
  // gets its security as it is filed: its requirement depends on the entry alone.
  std::map<std::string, PathItem> paths;
  // Collects pairs with repeats: an operation with four refusals that carry the error body adds
  // that component four times, each followed by its nested ones.
  SchemaPairs referenced;
  for (const auto& operation : operations()) {
    const auto slot = slot_of(operation.method);
    if (!slot) continue;
    // Indexing the map creates the path on first sight. This stands after the slot check so that
    // an unsupported method leaves no empty path item behind.
    auto& filled = paths[operation.path].slots[*slot];
    if (filled) continue;  // no two entries share a method and a path; the first would stay
    auto entry = operation.to_json();
    // Works on the local copy before it is moved into the slot; the shared entry from operations()
    // stays as declared.
    apply_security(entry, operation.access);
    filled = std::move(entry);
    for (const auto& name : operation.references()) {
      // The named component goes in first because the collector call below appends only what lies
      // beneath it. A name the catalogue lacks throws std::logic_error here and ends the build of
      // the document.
      referenced.emplace_back(name, components.schema(name));
      components.schemas(name, referenced);
    }
  }

  // The declared components, then those the operations name (the same values again).
  auto registry = declared_components(components);
  registry.insert(std::move(referenced));

  auto path_json = nlohmann::ordered_json::object();
  for (auto& [path, item] : paths) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // Walking the slots by index fixes the order of methods whatever the order of the entries: a
    // path declared as POST then GET is written `get`, then `post`. The operations are moved out,
    // so `paths` is spent after this loop.
    for (std::size_t i = 0; i < kSlots.size(); ++i) {
      if (item.slots[i]) out[std::string(kSlots[i])] = std::move(*item.slots[i]);
    }
    path_json[path] = std::move(out);
  }

  nlohmann::ordered_json document;
  document["openapi"] = "3.1.0";
  document["info"] = {{"title", kDocumentTitle}, {"description", ""}, {"version", kDocumentVersion}};
  document["paths"] = std::move(path_json);
  document["components"] = {{"schemas", registry.to_json()},
                            {"securitySchemes", security_schemes()}};
  // The default requirement, which OpenAPI applies to an operation without a `security` member of
  // its own. Each Access value makes apply_security write that member, so public operations
  // override this default with an empty list.
  nlohmann::ordered_json bearer = nlohmann::ordered_json::object();
  bearer["bearer_auth"] = nlohmann::ordered_json::array();
  document["security"] = nlohmann::ordered_json::array({std::move(bearer)});
  document["tags"] = tag_list();
  return document;
}

const std::string& openapi_document_json() {
  // Initialisation of a local static runs once even with concurrent first callers; if the build
  // throws, the next call tries again. Indent -1 gives a single line, non-ASCII text stays
  // unescaped, and the `replace` handler substitutes U+FFFD for invalid UTF-8 where the default
  // handler would throw.
  static const std::string bytes =
      openapi_document().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return bytes;
}

}  // namespace quorvel::openapi
