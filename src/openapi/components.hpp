// Components of the API document: a name and the builder of its schema. Each file in schemas/
// lists its components in a table; the catalogue joins the tables and derives every
// component's collector from the references its schema makes, so no list of nested components
// is ever typed by hand.
#pragma once

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "openapi/schema.hpp"

namespace quorvel::openapi {

// (component name, schema) pairs, as a collector appends them.
using SchemaPairs = std::vector<std::pair<std::string, Schema>>;

struct Component {
  std::string_view name;
  Schema (*schema)();  // builds a fresh schema on every call
  // A component whose schema refers to others but whose collector appends nothing: those
  // components reach the document through their own registration.
  bool collector = true;
  // A component that reaches the document only through the collectors of others.
  bool declared = true;
};

class Catalogue {
 public:
  explicit Catalogue(std::vector<std::span<const Component>> tables);

  // Table order, file after file.
  const std::vector<const Component*>& components() const { return components_; }
  const Component* find(std::string_view name) const;

  // The schema of a catalogued component. Asking for a name the catalogue lacks is a fault of
  // the builders (a reference to nothing), reported as std::logic_error.
  Schema schema(std::string_view name) const;

  // The collector of a component: first one pair for each reference its schema makes, in
  // declaration order (a component referred to twice is appended twice), then, for the same
  // references in the same order, what their collectors append. Only appends to `out`.
  void schemas(std::string_view name, SchemaPairs& out) const;

 private:
  const Component& at(std::string_view name) const;

  std::vector<const Component*> components_;
  std::map<std::string_view, const Component*> by_name_;
};

// Every component that the schema files supply.
const Catalogue& catalogue();

}  // namespace quorvel::openapi
