// The `schemas` map of the document's `components`: keyed by component name and written in
// ascending byte order of the names. Inserting a name again replaces the earlier entry; since a
// component always yields the same schema, one reached by several roads stands once.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "openapi/components.hpp"
#include "openapi/schema.hpp"

namespace quorvel::openapi {

class ComponentRegistry {
 public:
  void insert(std::string name, Schema schema);
  void insert(SchemaPairs pairs);  // in list order
  // A component as the document registers it: what its collector appends, then its own schema
  // under its name.
  void add(const Catalogue& catalogue, const Component& component);

  std::size_t size() const { return entries_.size(); }
  bool contains(std::string_view name) const { return entries_.contains(name); }
  nlohmann::ordered_json to_json() const;

 private:
  // std::string compares as unsigned bytes: the map's order is the document's.
  std::map<std::string, Schema, std::less<>> entries_;
};

// Every declared component of the catalogue, registered with its collector.
ComponentRegistry declared_components(const Catalogue& catalogue);

}  // namespace quorvel::openapi
