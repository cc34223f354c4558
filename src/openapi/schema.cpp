/*
 * Builds JSON Schema fragments as values and turns them into ordered JSON. The free constructors
 * near the end pick a form and fill the fields it needs; the keyword and property methods then
 * consume a temporary and return it with one more thing set. Writing and reference collection both
 * walk the finished tree recursively: to_json chooses its keywords by form, while
 * collect_references stops at a reference and scans a literal's raw JSON. Nested schemas sit in
 * vectors or behind shared pointers to const, so changing one copy of a schema leaves the others
 * as they were.
 */
#include "openapi/schema.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

namespace quorvel::openapi {
namespace {

constexpr std::string_view kReferencePrefix = "#/components/schemas/";

// Within this the double holds every whole number exactly.
constexpr double kLargestExactWhole = 9007199254740992.0;  // 2^53

// A bound whose value is a whole number is written as an integer: `0`, never `0.0`.
nlohmann::ordered_json bound_json(double bound) {
  // The range test comes before the cast because converting a double that std::int64_t cannot hold
  // is undefined. So 50.0 becomes 50, 0.5 stays a double, and an infinity or NaN fails the test
  // and stays a double too.
  if (std::trunc(bound) == bound && std::fabs(bound) <= kLargestExactWhole) {
    return static_cast<std::int64_t>(bound);
  }
  return bound;
}

// A lone type is written as a string, "string", and several as an array, ["string","null"].
nlohmann::ordered_json type_json(const std::vector<std::string>& types) {
  if (types.size() == 1) return types.front();
  return types;
}

}  // namespace

// Like each chained setter here, this moves the whole schema into its result. A named schema must
// therefore be passed through std::move and not used again until it is reassigned.
Schema Schema::describe(std::string text) && {
  description_ = std::move(text);
  return std::move(*this);
}

Schema Schema::format(std::string name) && {
  format_ = std::move(name);
  return std::move(*this);
}

Schema Schema::min(double bound) && {
  minimum_ = bound;
  return std::move(*this);
}

Schema Schema::max(double bound) && {
  maximum_ = bound;
  return std::move(*this);
}

Schema Schema::min_length(std::int64_t length) && {
  min_length_ = length;
  return std::move(*this);
}

Schema Schema::max_length(std::int64_t length) && {
  max_length_ = length;
  return std::move(*this);
}

Schema Schema::example(nlohmann::ordered_json value) && {
  example_ = std::move(value);
  return std::move(*this);
}

Schema Schema::required(std::string name, Schema schema) && {
  return std::move(*this).add_property(std::move(name), std::move(schema), true);
}

Schema Schema::optional(std::string name, Schema schema) && {
  return std::move(*this).add_property(std::move(name), std::move(schema), false);
}

// Keeps property names unique and lists each required name once. Adding a name again as optional
// swaps its schema but does not take the name out of required_.
Schema Schema::add_property(std::string name, Schema schema, bool is_required) && {
  const auto same = [&](const Property& p) { return p.name == name; };
  if (auto it = std::ranges::find_if(properties_, same); it != properties_.end()) {
    it->schema = std::move(schema);
  } else {
    // The name is copied here because the search of required_ below still reads it; only the last
    // use may move it.
    properties_.push_back(Property{name, std::move(schema)});
  }
  if (is_required && std::ranges::find(required_, name) == required_.end()) {
    required_.push_back(std::move(name));
  }
  return std::move(*this);
}

std::vector<std::string> Schema::references() const {
  std::vector<std::string> out;
  collect_references(out);
  return out;
}

namespace {

// Walks raw JSON to any depth; scalars end the recursion. "#/components/schemas/Outcome" yields
// "Outcome", and a string target with another prefix is passed over. A "$ref" key whose value is
// not a string is walked like an ordinary member, so a property that happens to be named "$ref"
// still has its schema searched.
void literal_references(const nlohmann::ordered_json& schema, std::vector<std::string>& out) {
  if (schema.is_object()) {
    for (auto it = schema.begin(); it != schema.end(); ++it) {
      if (it.key() == "$ref" && it.value().is_string()) {
        const auto& target = it.value().get_ref<const std::string&>();
        if (target.starts_with(kReferencePrefix)) out.push_back(target.substr(kReferencePrefix.size()));
      } else {
        literal_references(it.value(), out);
      }
    }
  } else if (schema.is_array()) {
    for (const auto& member : schema) literal_references(member, out);
  }
}

}  // namespace

// Appends to the caller's list so that one vector serves the whole recursion. A reference is a
// leaf: its target is not looked up, so components that refer to each other cannot cause a loop
// here.
void Schema::collect_references(std::vector<std::string>& out) const {
  if (form_ == Form::kReference) {
    out.push_back(ref_);
    return;
  }
  if (form_ == Form::kLiteral) {
    literal_references(*literal_, out);
    return;
  }
  // No switch on the form is needed for the rest: fields a form does not use are empty vectors or
  // null pointers and add nothing.
  for (const auto& member : members_) member.collect_references(out);
  for (const auto& property : properties_) property.schema.collect_references(out);
  if (items_) items_->collect_references(out);
  if (additional_properties_) additional_properties_->collect_references(out);
  if (property_names_) property_names_->collect_references(out);
}

// ordered_json keeps insertion order, so the order of these statements is the order of keywords in
// the document; moving one changes the output. A keyword set on a form whose branch does not write
// it is dropped, such as a minimum on an array.
nlohmann::ordered_json Schema::to_json() const {
  auto out = nlohmann::ordered_json::object();
  switch (form_) {
    case Form::kLiteral:
      return *literal_;
    case Form::kReference:
      out["$ref"] = std::string(kReferencePrefix) + ref_;
      if (description_ && !description_->empty()) out["description"] = *description_;
      return out;
    case Form::kOneOf:
    case Form::kAnyOf:
    case Form::kAllOf: {
      auto members = nlohmann::ordered_json::array();
      for (const auto& member : members_) members.push_back(member.to_json());
      const char* keyword = form_ == Form::kOneOf ? "oneOf" : form_ == Form::kAnyOf ? "anyOf" : "allOf";
      out[keyword] = std::move(members);
      if (description_) out["description"] = *description_;
      if (example_) out["example"] = *example_;
      return out;
    }
    case Form::kArray:
      out["type"] = type_json(types_);
      if (items_) out["items"] = items_->to_json();
      if (description_) out["description"] = *description_;
      if (example_) out["example"] = *example_;
      return out;
    case Form::kAny:
    case Form::kTyped:
      break;
  }
  if (!types_.empty()) out["type"] = type_json(types_);
  if (format_) out["format"] = *format_;
  if (description_) out["description"] = *description_;
  if (!enum_.empty()) out["enum"] = enum_;
  if (!required_.empty()) out["required"] = required_;
  if (!properties_.empty()) {
    // Byte order of the names: std::string compares its characters as unsigned bytes.
    std::vector<const Property*> sorted;
    // Sorting pointers leaves properties_ in declaration order, which collect_references relies
    // on, and avoids copying whole schemas.
    sorted.reserve(properties_.size());
    for (const auto& property : properties_) sorted.push_back(&property);
    std::ranges::stable_sort(sorted, {}, &Property::name);
    auto properties = nlohmann::ordered_json::object();
    for (const auto* property : sorted) properties[property->name] = property->schema.to_json();
    out["properties"] = std::move(properties);
  }
  if (additional_properties_) out["additionalProperties"] = additional_properties_->to_json();
  if (property_names_) out["propertyNames"] = property_names_->to_json();
  if (example_) out["example"] = *example_;
  if (maximum_) out["maximum"] = bound_json(*maximum_);
  if (minimum_) out["minimum"] = bound_json(*minimum_);
  if (max_length_) out["maxLength"] = *max_length_;
  if (min_length_) out["minLength"] = *min_length_;
  return out;
}

// The base of the scalar and object constructors. It returns a temporary, which is what lets
// callers chain format() and the other keywords directly.
Schema typed(std::string type) {
  Schema schema;
  schema.form_ = Schema::Form::kTyped;
  schema.types_.push_back(std::move(type));
  return schema;
}

Schema str() { return typed("string"); }
Schema date_time() { return str().format("date-time"); }
Schema integer() { return typed("integer"); }
Schema i32() { return integer().format("int32"); }
Schema i64() { return integer().format("int64"); }
Schema f32() { return typed("number").format("float"); }
Schema f64() { return typed("number").format("double"); }
Schema boolean() { return typed("boolean"); }
Schema any() { return Schema{}; }
Schema object() { return typed("object"); }

// Works by form: str() becomes ["string","null"], and a second call changes nothing because "null"
// is looked for first. A reference has no type list to extend, so it is wrapped instead. Composite
// and literal schemas come back unchanged, with no null member added.
Schema nullable(Schema schema) {
  switch (schema.form_) {
    case Schema::Form::kTyped:
    case Schema::Form::kArray:
      if (std::ranges::find(schema.types_, "null") == schema.types_.end()) {
        schema.types_.emplace_back("null");
      }
      return schema;
    case Schema::Form::kReference:
      return one_of({typed("null"), std::move(schema)});
    case Schema::Form::kAny:
    case Schema::Form::kOneOf:
    case Schema::Form::kAnyOf:
    case Schema::Form::kAllOf:
    case Schema::Form::kLiteral:
      break;
  }
  return schema;
}

Schema literal(nlohmann::ordered_json schema) {
  Schema out;
  out.form_ = Schema::Form::kLiteral;
  // The JSON is shared and const, so copying a literal schema copies a pointer and not the whole
  // tree.
  out.literal_ = std::make_shared<const nlohmann::ordered_json>(std::move(schema));
  return out;
}

Schema ref(std::string_view component) {
  Schema schema;
  schema.form_ = Schema::Form::kReference;
  schema.ref_ = component;
  return schema;
}

Schema ref_or_null(std::string_view component) { return nullable(ref(component)); }

// The item schema is held by pointer because a Schema cannot contain another Schema by value.
Schema array_of(Schema items) {
  Schema schema;
  schema.form_ = Schema::Form::kArray;
  schema.types_.emplace_back("array");
  schema.items_ = std::make_shared<const Schema>(std::move(items));
  return schema;
}

// map_of(i64()) writes type "object", additionalProperties with the int64 schema, and
// propertyNames with {"type":"string"}.
Schema map_of(Schema values) {
  Schema schema = object();
  schema.additional_properties_ = std::make_shared<const Schema>(std::move(values));
  schema.property_names_ = std::make_shared<const Schema>(str());
  return schema;
}

Schema string_enum(std::initializer_list<std::string_view> values) {
  Schema schema = str();
  for (auto value : values) schema.enum_.emplace_back(value);
  return schema;
}

Schema one_of(std::vector<Schema> members) {
  Schema schema;
  schema.form_ = Schema::Form::kOneOf;
  schema.members_ = std::move(members);
  return schema;
}

Schema any_of(std::vector<Schema> members) {
  Schema schema;
  schema.form_ = Schema::Form::kAnyOf;
  schema.members_ = std::move(members);
  return schema;
}

Schema flattened(std::string_view base, Schema added) {
  Schema schema;
  schema.form_ = Schema::Form::kAllOf;
  schema.members_.push_back(ref(base));
  schema.members_.push_back(std::move(added));
  return schema;
}

// Both names are required, in this order, so the output has "required":["items","meta"]. The item
// is only named here; its schema has to be registered as a component of its own.
Schema page_of(std::string_view item) {
  return object().required("items", array_of(ref(item))).required("meta", ref("PageMeta"));
}

}  // namespace quorvel::openapi
