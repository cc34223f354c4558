// Reading the catalogued components the way the document writes them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "openapi/components.hpp"

namespace quorvel::openapi::probe {

inline nlohmann::ordered_json json_of(std::string_view component) {
  return catalogue().schema(component).to_json();
}

inline std::string dump_of(std::string_view component) { return json_of(component).dump(); }

// The property names in the order the document writes them.
inline std::vector<std::string> property_names(std::string_view component) {
  const auto json = json_of(component);
  std::vector<std::string> out;
  if (!json.contains("properties")) return out;
  for (const auto& [name, _] : json["properties"].items()) out.push_back(name);
  return out;
}

// The names of `required`, or none when the schema has no `required` key.
inline std::vector<std::string> required_names(std::string_view component) {
  const auto json = json_of(component);
  if (!json.contains("required")) return {};
  return json["required"].get<std::vector<std::string>>();
}

inline std::string property_dump(std::string_view component, const std::string& property) {
  return json_of(component)["properties"][property].dump();
}

// The names that the component's collector appends to an empty list.
inline std::vector<std::string> collected(std::string_view component) {
  SchemaPairs pairs;
  catalogue().schemas(component, pairs);
  std::vector<std::string> out;
  for (const auto& [name, schema] : pairs) {
    // Every pair carries the schema that the named component's own builder makes.
    if (schema.to_json() != json_of(name)) out.push_back("(wrong schema) " + name);
    out.push_back(name);
  }
  return out;
}

using Names = std::vector<std::string>;

// What a table row says of one component's served shape.
struct Shape {
  const char* component;
  Names properties;  // in the served order
  Names required;    // empty: no `required` key at all
};

struct PropertyCase {
  const char* component;
  const char* property;
  const char* json;
};

struct CollectorCase {
  const char* component;
  Names appended;
};

inline void expect_shapes(const std::vector<Shape>& shapes) {
  for (const auto& shape : shapes) {
    EXPECT_EQ(property_names(shape.component), shape.properties) << shape.component;
    EXPECT_EQ(required_names(shape.component), shape.required) << shape.component;
    // Nothing required: the key is left out, never written as an empty list.
    if (shape.required.empty()) {
      EXPECT_FALSE(json_of(shape.component).contains("required")) << shape.component;
    }
  }
}

inline void expect_properties(const std::vector<PropertyCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(property_dump(c.component, c.property), c.json) << c.component << "." << c.property;
  }
}

inline void expect_collectors(const std::vector<CollectorCase>& cases) {
  for (const auto& c : cases) EXPECT_EQ(collected(c.component), c.appended) << c.component;
}

// A text of several lines, given line by line: joined by one line feed each, none at the end.
struct TextCase {
  const char* component;
  const char* property;  // null: the component's own description
  std::vector<const char*> lines;
};

// A lost or doubled line feed shows as a wrong count as well as a wrong text.
inline void expect_texts(const std::vector<TextCase>& cases) {
  for (const auto& c : cases) {
    std::string expected;
    for (const auto* line : c.lines) {
      if (!expected.empty()) expected += '\n';
      expected += line;
    }
    const auto json = json_of(c.component);
    const auto& schema = c.property == nullptr ? json : json["properties"][c.property];
    const auto text = schema["description"].get<std::string>();
    const auto where = std::string(c.component) + "." + (c.property ? c.property : "");
    EXPECT_EQ(text, expected) << where;
    EXPECT_EQ(std::ranges::count(text, '\n'), std::ssize(c.lines) - 1) << where;
  }
}

// Properties whose whole schema is one keyword, `type`, with the given value (a name, or a
// type list such as ["string","null"]).
struct PlainCase {
  const char* component;
  const char* type;  // the JSON of the `type` value
  Names properties;
};

// The `type` values of the plain cases.
inline constexpr const char* kText = R"("string")";
inline constexpr const char* kFlag = R"("boolean")";
inline constexpr const char* kMaybeText = R"(["string","null"])";
inline constexpr const char* kMaybeFlag = R"(["boolean","null"])";

inline void expect_plain(const std::vector<PlainCase>& cases) {
  for (const auto& c : cases) {
    for (const auto& property : c.properties) {
      EXPECT_EQ(property_dump(c.component, property), std::string(R"({"type":)") + c.type + "}")
          << c.component << "." << property;
    }
  }
}

}  // namespace quorvel::openapi::probe
