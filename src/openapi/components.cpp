/*
 * Joins the component tables into a list in table order and a map by name, then answers lookups
 * from the map. Collecting nested components means rebuilding a component's schema, appending what
 * it refers to and descending into those references.
 */
#include "openapi/components.hpp"

#include <stdexcept>

#include "openapi/schemas/tables.hpp"

namespace quorvel::openapi {

Catalogue::Catalogue(std::vector<std::span<const Component>> tables) {
  for (const auto& table : tables) {
    for (const auto& component : table) {
      // Both containers hold addresses of the tables' own elements, so the tables must outlive the
      // catalogue. When two components share a name, `emplace` keeps the first in the map, while
      // the list holds both.
      components_.push_back(&component);
      by_name_.emplace(component.name, &component);
    }
  }
}

const Component* Catalogue::find(std::string_view name) const {
  const auto it = by_name_.find(name);
  return it == by_name_.end() ? nullptr : it->second;
}

const Component& Catalogue::at(std::string_view name) const {
  const auto* component = find(name);
  if (component == nullptr) {
    throw std::logic_error("the API document has no component named " + std::string(name));
  }
  return *component;
}

Schema Catalogue::schema(std::string_view name) const { return at(name).schema(); }

void Catalogue::schemas(std::string_view name, SchemaPairs& out) const {
  const auto& component = at(name);
  // The walk keeps no record of names visited, so a cycle of references ends only at a component
  // whose `collector` is false.
  if (!component.collector) return;
  const auto references = component.schema().references();
  // If A refers to B and C, and B to D, `out` receives B, C, D.
  for (const auto& nested : references) out.emplace_back(nested, schema(nested));
  for (const auto& nested : references) schemas(nested, out);
}

const Catalogue& catalogue() {
  static const Catalogue every_component(schema_tables());
  return every_component;
}

}  // namespace quorvel::openapi
