// The schema model of the API document: one small value type for every form a component schema
// or a property schema takes, and its one writer. Builders make schemas with the constructors
// below and chain the keywords onto them:
//
//   object()
//       .required("id", str())
//       .optional("kind", ref_or_null("FlagKind"))
//       .required("queued", i64().min(0).describe("Judgments queued by this call."))
//
// A schema only names the components it refers to; it never holds their schemas. A nullable
// reference carries its description beside the `$ref`, not on the `oneOf`:
// nullable(ref("FlagKind").describe("...")).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::openapi {

struct Property;

class Schema {
 public:
  enum class Form {
    kAny,        // {}: every JSON value, null included
    kTyped,      // object or scalar, with one type or a type list ("null" second)
    kArray,      // "array" or ["array","null"] with its items
    kReference,  // $ref to a component
    kOneOf,      // one of the member schemas
    kAnyOf,      // at least one of the member schemas
    kAllOf,      // a flattened base: the base reference, then the added object part
    kLiteral,    // a schema written out whole, for shapes the forms above do not reach
  };

  Schema() = default;  // the any-value schema

  Form form() const { return form_; }

  // Keywords, chained on a temporary. Setting one twice keeps the last.
  Schema describe(std::string text) &&;
  Schema format(std::string name) &&;
  Schema min(double bound) &&;
  Schema max(double bound) &&;
  Schema min_length(std::int64_t length) &&;
  Schema max_length(std::int64_t length) &&;
  Schema example(nlohmann::ordered_json value) &&;

  // Object properties, in declaration order. A required name joins `required` as it is added;
  // adding a name already present replaces its schema in place and leaves one entry.
  Schema required(std::string name, Schema schema) &&;
  Schema optional(std::string name, Schema schema) &&;

  // The names of the components this schema refers to, in declaration order, one entry per
  // reference (a component named by two properties stands twice).
  std::vector<std::string> references() const;

  // The document's JSON of this schema: each form's keywords in their fixed order, properties
  // in byte order of their names, absent keywords left out.
  nlohmann::ordered_json to_json() const;

 private:
  friend Schema typed(std::string type);
  friend Schema nullable(Schema schema);
  friend Schema ref(std::string_view component);
  friend Schema array_of(Schema items);
  friend Schema map_of(Schema values);
  friend Schema string_enum(std::initializer_list<std::string_view> values);
  friend Schema one_of(std::vector<Schema> members);
  friend Schema any_of(std::vector<Schema> members);
  friend Schema flattened(std::string_view base, Schema added);
  friend Schema literal(nlohmann::ordered_json schema);

  Schema add_property(std::string name, Schema schema, bool is_required) &&;
  void collect_references(std::vector<std::string>& out) const;

  Form form_ = Form::kAny;
  std::vector<std::string> types_;  // typed and array forms
  std::string ref_;                 // the component name of a reference
  std::optional<std::string> format_;
  std::optional<std::string> description_;
  std::vector<std::string> enum_;
  std::vector<std::string> required_;
  std::vector<Property> properties_;  // declaration order; written sorted
  std::shared_ptr<const Schema> items_;
  std::shared_ptr<const Schema> additional_properties_;
  std::shared_ptr<const Schema> property_names_;
  std::vector<Schema> members_;  // oneOf, anyOf and allOf
  std::optional<double> minimum_;
  std::optional<double> maximum_;
  std::optional<std::int64_t> min_length_;
  std::optional<std::int64_t> max_length_;
  std::optional<nlohmann::ordered_json> example_;
  std::shared_ptr<const nlohmann::ordered_json> literal_;
};

struct Property {
  std::string name;
  Schema schema;
};

// Plain values.
Schema typed(std::string type);  // {"type":<type>}
Schema str();                    // "string"
Schema date_time();              // "string", format "date-time"
Schema integer();                // "integer" without a format
Schema i32();                    // "integer", format "int32"
Schema i64();                    // "integer", format "int64"
Schema f32();                    // "number", format "float"
Schema f64();                    // "number", format "double"
Schema boolean();
Schema any();     // {}
Schema object();  // "object" with no property yet

// May be null: a plain value, object or array gets the type list with "null" second; a
// reference becomes the `oneOf` of the null schema and the reference, in that order. The any
// value already admits null and stays as it is.
Schema nullable(Schema schema);

// References: "#/components/schemas/" followed by the component name.
Schema ref(std::string_view component);
Schema ref_or_null(std::string_view component);  // nullable(ref(component))

Schema array_of(Schema items);
// An object whose member names are strings and whose member values match `values`.
Schema map_of(Schema values);
// "string" with the allowed values in their declared order.
Schema string_enum(std::initializer_list<std::string_view> values);
// One of several inline shapes (or any schemas), in the order given.
Schema one_of(std::vector<Schema> members);
// Shapes that may overlap: a value passes when it fits at least one of them.
Schema any_of(std::vector<Schema> members);
// The flattened base: `allOf` of the reference to `base`, then the object part `added`.
Schema flattened(std::string_view base, Schema added);

// A schema as written (another standard's published schema, say), keywords in its own order;
// its "$ref"s to "#/components/schemas/..." count as its references. Keywords chained onto it
// are ignored.
Schema literal(nlohmann::ordered_json schema);

// The shape every list answer shares: the required `items`, an array of references to `item`,
// and the required `meta`, a reference to `PageMeta`.
Schema page_of(std::string_view item);

}  // namespace quorvel::openapi
