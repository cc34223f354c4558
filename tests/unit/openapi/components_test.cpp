#include "openapi/components.hpp"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "openapi/registry.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::openapi::components_test {
namespace {

// A small catalogue that shows the collector's order: `Page` refers to `Row` twice and to
// `Meta`, `Row` refers on to `Leaf`, and `Quiet` refers to `Leaf` without a collector.
Schema page() {
  return object()
      .required("items", array_of(ref("Row")))
      .required("meta", ref("Meta"))
      .optional("again", ref_or_null("Row"));
}
Schema row() { return object().required("leaf", ref("Leaf")); }
Schema meta() { return object().required("total", i64()); }
Schema leaf() { return string_enum({"a", "b"}); }
Schema quiet() { return object().optional("leaf", ref("Leaf")); }
Schema hidden() { return any(); }
Schema broken() { return object().required("x", ref("Nowhere")); }

const Component kTable[] = {
    {"Page", &page},
    {"Row", &row},
    {"Meta", &meta},
    {"Leaf", &leaf},
    {.name = "Quiet", .schema = &quiet, .collector = false},
    {.name = "Hidden", .schema = &hidden, .declared = false},
    {"Broken", &broken},
};

std::vector<std::string> names(const SchemaPairs& pairs) {
  std::vector<std::string> out;
  for (const auto& [name, _] : pairs) out.push_back(name);
  return out;
}

TEST(ComponentCollectorTest, DirectReferencesFirstThenTheirCollectorsDepthFirst) {
  const Catalogue catalogue({kTable});
  SchemaPairs pairs;
  catalogue.schemas("Page", pairs);
  EXPECT_EQ(names(pairs), (std::vector<std::string>{"Row", "Meta", "Row", "Leaf", "Leaf"}));
  EXPECT_EQ(pairs[1].second.to_json(), meta().to_json());

  // It appends after what the list holds and changes none of it.
  SchemaPairs held = {{"Earlier", str()}};
  catalogue.schemas("Row", held);
  EXPECT_EQ(names(held), (std::vector<std::string>{"Earlier", "Leaf"}));
  EXPECT_EQ(held[0].second.to_json(), str().to_json());

  SchemaPairs none;
  catalogue.schemas("Leaf", none);
  catalogue.schemas("Quiet", none);  // refers to Leaf, yet marked without a collector
  EXPECT_TRUE(none.empty());
}

TEST(ComponentCollectorTest, AReferenceToAnUnknownComponentIsAFault) {
  const Catalogue catalogue({kTable});
  SchemaPairs pairs;
  EXPECT_THROW(catalogue.schemas("Broken", pairs), std::logic_error);
  EXPECT_THROW(catalogue.schema("Nowhere"), std::logic_error);
  EXPECT_EQ(catalogue.find("Nowhere"), nullptr);
}

TEST(ComponentRegistryTest, KeyedByNameInByteOrderAndAgainReplaces) {
  ComponentRegistry registry;
  registry.insert("PageMeta", str());
  registry.insert("HealthResponse", str());
  registry.insert("ErrorResponse", str());
  registry.insert("aLower", str());
  registry.insert("Zed", str());
  registry.insert("PageMeta", i64());  // replaces
  EXPECT_EQ(registry.size(), 5u);
  EXPECT_EQ(registry.to_json().dump(),
            R"({"ErrorResponse":{"type":"string"},"HealthResponse":{"type":"string"},)"
            R"("PageMeta":{"type":"integer","format":"int64"},"Zed":{"type":"string"},)"
            R"("aLower":{"type":"string"}})");
}

TEST(ComponentRegistryTest, DeclaredComponentsComeWithWhatTheirCollectorsAppend) {
  const Component table[] = {{"Page", &page}, {"Row", &row},
                             {"Meta", &meta}, {"Leaf", &leaf},
                             {.name = "Quiet", .schema = &quiet, .collector = false},
                             {.name = "Hidden", .schema = &hidden, .declared = false}};
  const Catalogue catalogue({table});
  const auto registry = declared_components(catalogue);
  EXPECT_EQ(registry.size(), 5u);
  EXPECT_FALSE(registry.contains("Hidden"));

  // One component alone brings in everything it reaches, each name once.
  ComponentRegistry single;
  single.add(catalogue, *catalogue.find("Page"));
  EXPECT_EQ(single.to_json().dump(),
            R"({"Leaf":{"type":"string","enum":["a","b"]},)"
            R"("Meta":{"type":"object","required":["total"],"properties":{"total":{"type":"integer","format":"int64"}}},)"
            R"("Page":)" + page().to_json().dump() +
                R"(,"Row":)" + row().to_json().dump() + "}");
}

}  // namespace
}  // namespace quorvel::openapi::components_test
