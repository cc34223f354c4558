/*
 * Gathers component schemas into one name-keyed map and writes them as a single JSON object;
 * declared_components fills a registry by passing each component marked as declared to add.
 */
#include "openapi/registry.hpp"

#include <utility>

namespace quorvel::openapi {

void ComponentRegistry::insert(std::string name, Schema schema) {
  entries_.insert_or_assign(std::move(name), std::move(schema));
}

void ComponentRegistry::insert(SchemaPairs pairs) {
  for (auto& [name, schema] : pairs) insert(std::move(name), std::move(schema));
}

// The collector's pairs go in first, so the component's own schema wins if its name is also among
// them.
void ComponentRegistry::add(const Catalogue& catalogue, const Component& component) {
  SchemaPairs nested;
  catalogue.schemas(component.name, nested);
  insert(std::move(nested));
  insert(std::string(component.name), component.schema());
}

nlohmann::ordered_json ComponentRegistry::to_json() const {
  auto out = nlohmann::ordered_json::object();
  for (const auto& [name, schema] : entries_) out[name] = schema.to_json();
  return out;
}

ComponentRegistry declared_components(const Catalogue& catalogue) {
  ComponentRegistry registry;
  for (const auto* component : catalogue.components()) {
    if (component->declared) registry.add(catalogue, *component);
  }
  return registry;
}

}  // namespace quorvel::openapi
