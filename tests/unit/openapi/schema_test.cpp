/*
 * Tests the schema builder on its own, without the application's components. Free functions such
 * as `str`, `ref` and `object` make a node, wrappers such as `nullable` and `array_of` build on
 * one, and chained calls add keywords. `to_json` then turns the node into JSON, and `references`
 * lists the component names it mentions. Most cases compare the dumped text, so a keyword in
 * another position fails just as a missing one does.
 */
#include "openapi/schema.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::schema_test {
namespace {

// One row of a form table: a label, the built node and the exact text expected from it. The label
// is only printed on failure and takes no part in the comparison.
struct NodeCase {
  const char* form;
  Schema schema;
  const char* json;
};

// Every node form, written compact with its keywords in the form's fixed order.
TEST(SchemaTest, EachFormWritesItsKeywordsInOrder) {
  // The position of a keyword depends on the form, not on the order of the calls. The bounds case
  // calls `min`, `max`, `example` and gets `example`, `maximum`, `minimum`. An array writes its
  // description after `items`, while a map writes it before `additionalProperties`. An empty
  // description is dropped, and making a node nullable twice adds null once.
  const std::vector<NodeCase> cases = {
      {"string", str(), R"({"type":"string"})"},
      {"date-time", date_time(), R"({"type":"string","format":"date-time"})"},
      {"int32", i32(), R"({"type":"integer","format":"int32"})"},
      {"int64", i64(), R"({"type":"integer","format":"int64"})"},
      {"integer without format", integer(), R"({"type":"integer"})"},
      {"double", f64(), R"({"type":"number","format":"double"})"},
      {"float", f32(), R"({"type":"number","format":"float"})"},
      {"boolean", boolean(), R"({"type":"boolean"})"},
      {"nullable string", nullable(str()), R"({"type":["string","null"]})"},
      {"nullable timestamp keeps its format", nullable(date_time()),
       R"({"type":["string","null"],"format":"date-time"})"},
      {"nullable integer", nullable(i64()), R"({"type":["integer","null"],"format":"int64"})"},
      {"nullable twice stays one pair", nullable(nullable(boolean())),
       R"({"type":["boolean","null"]})"},
      {"any value", any(), R"({})"},
      {"nullable any value", nullable(any()), R"({})"},
      {"reference", ref("PageMeta"), R"({"$ref":"#/components/schemas/PageMeta"})"},
      {"reference with description", ref("FlagKind").describe("Kind."),
       R"({"$ref":"#/components/schemas/FlagKind","description":"Kind."})"},
      {"reference with empty description", ref("FlagKind").describe(""),
       R"({"$ref":"#/components/schemas/FlagKind"})"},
      {"nullable reference, null first", ref_or_null("FlagKind"),
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/FlagKind"}]})"},
      {"nullable described reference keeps the text beside $ref",
       nullable(ref("FlagKind").describe("Kind.")),
       R"({"oneOf":[{"type":"null"},{"$ref":"#/components/schemas/FlagKind","description":"Kind."}]})"},
      {"array of strings", array_of(str()), R"({"type":"array","items":{"type":"string"}})"},
      {"nullable array of references", nullable(array_of(ref("X"))),
       R"({"type":["array","null"],"items":{"$ref":"#/components/schemas/X"}})"},
      {"described array", array_of(ref("X")).describe("All."),
       R"({"type":"array","items":{"$ref":"#/components/schemas/X"},"description":"All."})"},
      {"string enumeration keeps declared order", string_enum({"b", "a"}).describe("Pick."),
       R"({"type":"string","description":"Pick.","enum":["b","a"]})"},
      {"map to a component", map_of(ref("Value")),
       R"({"type":"object","additionalProperties":{"$ref":"#/components/schemas/Value"},"propertyNames":{"type":"string"}})"},
      {"nullable described map", nullable(map_of(str())).describe("Map."),
       R"({"type":["object","null"],"description":"Map.","additionalProperties":{"type":"string"},"propertyNames":{"type":"string"}})"},
      {"flattened base", flattened("Base", object().optional("n", i64())).describe("Item."),
       R"({"allOf":[{"$ref":"#/components/schemas/Base"},{"type":"object","properties":{"n":{"type":"integer","format":"int64"}}}],"description":"Item."})"},
      {"one of inline shapes", one_of({object(), str()}).describe("Either."),
       R"({"oneOf":[{"type":"object"},{"type":"string"}],"description":"Either."})"},
      {"object with all of its keywords",
       object().required("b", str()).optional("a", str()).describe("Obj.").example(1),
       R"({"type":"object","description":"Obj.","required":["b"],"properties":{"a":{"type":"string"},"b":{"type":"string"}},"example":1})"},
      {"scalar bounds after the other keywords",
       nullable(i32()).describe("Count.").min(0).max(10).example(3),
       R"({"type":["integer","null"],"format":"int32","description":"Count.","example":3,"maximum":10,"minimum":0})"},
      {"length bounds", str().min_length(1).max_length(100),
       R"({"type":"string","maxLength":100,"minLength":1})"},
  };
  for (const auto& c : cases) {
    // `dump()` without arguments writes compact JSON, which is why the expected texts have no
    // spaces between tokens.
    EXPECT_EQ(c.schema.to_json().dump(), c.json) << c.form;
  }
}

// The less common forms, each as a component or property writes it whole.
TEST(SchemaTest, RarerFormsKeepTheirKeywordOrder) {
  // These combine calls that the table above tests apart. A described `any()` gains no `type`, so
  // it still accepts every value, and `integer()` with a minimum stays free of the `format` that
  // `i32()` and `i64()` add.
  const std::vector<NodeCase> cases = {
      {"nullable string with a description, then its example",
       nullable(str()).describe("How.").example("manual"),
       R"({"type":["string","null"],"description":"How.","example":"manual"})"},
      {"described any value is its description alone", any().describe("For `jira`."),
       R"({"description":"For `jira`."})"},
      {"described length bounds, the maximum first",
       str().describe("1 to 100 characters.").min_length(1).max_length(100),
       R"({"type":"string","description":"1 to 100 characters.","maxLength":100,"minLength":1})"},
      {"uuid format before the description", str().format("uuid").describe("Client."),
       R"({"type":"string","format":"uuid","description":"Client."})"},
      {"a bare string component of binary content",
       str().format("binary").describe("Body."),
       R"({"type":"string","format":"binary","description":"Body."})"},
      {"unsigned count without a format", integer().min(0),
       R"({"type":"integer","minimum":0})"},
      {"described nullable array keeps its text after the items",
       nullable(array_of(str())).describe("PEMs."),
       R"({"type":["array","null"],"items":{"type":"string"},"description":"PEMs."})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.schema.to_json().dump(), c.json) << c.form;
  }
}

// The library prints a stored double 0 as `0.0`, so a whole bound has to be stored as an integer
// to come out as `0`.
TEST(SchemaTest, WholeBoundsAreIntegersAndOthersStayFractions) {
  EXPECT_EQ(integer().min(0).to_json().dump(), R"({"type":"integer","minimum":0})");
  // The form of the bound follows its value, not the node's type: a `number` node also gets `-3`
  // and not `-3.0`.
  EXPECT_EQ(f64().min(-3).to_json().dump(), R"({"type":"number","format":"double","minimum":-3})");
  EXPECT_EQ(f64().max(0.5).to_json().dump(),
            R"({"type":"number","format":"double","maximum":0.5})");
  // Beyond 2^53 a double no longer tells whole numbers apart; it is written as it is.
  EXPECT_EQ(f64().max(1e300).to_json()["maximum"].is_number_float(), true);
}

// Properties come out in byte order of their names, whatever order the type declares them in;
// `required` keeps declaration order and is left out when nothing is required.
TEST(SchemaTest, PropertiesInByteOrderAndRequiredInDeclarationOrder) {
  // The names are picked so that byte order differs from both declaration order and a human's
  // order. 'Z' (0x5A) sorts before 'e' (0x65), 30d before 7d because '3' is below '7', and
  // `reason` before `reasonKind` because a prefix sorts first.
  const auto schema = object()
                          .required("evaluationCount7d", i64())
                          .required("evaluationCount30d", i64())
                          .required("evaluationCount90d", i64())
                          .optional("Zeta", str())
                          .required("reasonKind", str())
                          .required("reason", str());
  const auto json = schema.to_json();
  std::vector<std::string> names;
  // Iterating an ordered JSON object yields its keys as stored, so the collected names show the
  // order that is written out.
  for (const auto& [name, _] : json["properties"].items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Zeta", "evaluationCount30d", "evaluationCount7d",
                                             "evaluationCount90d", "reason", "reasonKind"}));
  // A braced list of plain strings makes a JSON array, and arrays compare element by element in
  // order.
  EXPECT_EQ(json["required"],
            (nlohmann::ordered_json{"evaluationCount7d", "evaluationCount30d",
                                    "evaluationCount90d", "reasonKind", "reason"}));

  // Optional and nullable are separate: `optional` only keeps the name out of `required`, and the
  // null in the type comes from `nullable`.
  EXPECT_EQ(object().optional("a", nullable(str())).to_json().dump(),
            R"({"type":"object","properties":{"a":{"type":["string","null"]}}})");
  // Without properties, both `properties` and `required` are left out instead of being written
  // empty.
  EXPECT_EQ(object().to_json().dump(), R"({"type":"object"})");
}

// The second `a` takes over with its integer schema. `required` must still name it once, since
// JSON Schema demands unique entries there.
TEST(SchemaTest, AddingANameAgainReplacesItsSchemaAndKeepsOneEntry) {
  const auto schema = object().required("a", str()).required("a", i64()).optional("b", str());
  EXPECT_EQ(schema.to_json().dump(),
            R"({"type":"object","required":["a"],"properties":{"a":{"type":"integer","format":"int64"},"b":{"type":"string"}}})");
}

// Multi-line texts keep their line feeds and quotes as characters; the writer escapes only what
// JSON must, and leaves UTF-8 and `<`, `>`, `/` as they are.
TEST(SchemaTest, TextsAreWrittenAsRawUtf8WithJsonEscapes) {
  const auto schema = str().describe("A \"quoted\" line\nand design §15.1 <hex> a/b `code`\t.");
  // An ordinary literal, not a raw one, so each backslash of the expected JSON is doubled here:
  // `\\n` stands for the two characters that JSON uses for a line feed.
  EXPECT_EQ(schema.to_json().dump(),
            "{\"type\":\"string\",\"description\":\"A \\\"quoted\\\" line\\nand design §15.1 "
            "<hex> a/b `code`\\t.\"}");
}

// The collector walks references in declaration order, one entry per reference.
TEST(SchemaTest, ReferencesInDeclarationOrderWithRepeats) {
  // The names are declared out of byte order on purpose. Sorted by property name, the result would
  // be Row, Value, Maybe, Row, Zed; in declaration order it is Zed, Row, Row, Maybe, Value.
  // References are found inside array items, nullable wrappers and map values, and `plain` adds
  // none.
  const auto schema = object()
                          .required("z", ref("Zed"))
                          .required("list", array_of(ref("Row")))
                          .optional("other", nullable(array_of(ref("Row"))))
                          .optional("maybe", ref_or_null("Maybe"))
                          .optional("map", map_of(ref("Value")))
                          .optional("plain", array_of(str()));
  EXPECT_EQ(schema.references(),
            (std::vector<std::string>{"Zed", "Row", "Row", "Maybe", "Value"}));
  // The flattened base counts as a reference and comes before those of the added object.
  EXPECT_EQ(flattened("Base", object().optional("x", ref("X"))).references(),
            (std::vector<std::string>{"Base", "X"}));
  // Inline shapes and enumerations are written in place, so they name no component.
  EXPECT_TRUE(one_of({object().required("kind", string_enum({"a"}))}).references().empty());
  EXPECT_TRUE(any().references().empty());
}

}  // namespace
}  // namespace quorvel::openapi::schema_test
