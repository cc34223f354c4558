// The descriptive texts of a flag: optional texts trimmed, tags trimmed, lower-cased with the
// full Unicode mapping, sorted by bytes and each kept once.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "logic/flags/feature_input_text.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_input_text_test {
namespace {

using Tags = std::vector<std::string>;

TEST(FeatureInputText, OptionalTextsAreTrimmedAndBlankOnesDropped) {
  EXPECT_EQ(logic::normalize_optional_text("  Ada Lovelace \t"), "Ada Lovelace");
  EXPECT_EQ(logic::normalize_optional_text("plain"), "plain");
  // Unicode white space (no-break and ideographic spaces) counts as blank.
  EXPECT_EQ(logic::normalize_optional_text("\u00a0owner\u3000"), "owner");
  for (const char* blank : {"", "   ", "\t\n", "\u00a0\u2003"}) {
    EXPECT_EQ(logic::normalize_optional_text(blank), std::nullopt) << blank;
  }
}

TEST(FeatureInputText, TagsAreNormalised) {
  struct Case {
    std::string name;
    Tags tags;
    Tags normalised;
  };
  const std::vector<Case> cases = {
      {"trimmed, lower-cased, empty dropped, sorted, once",
       {"  Beta", "beta", "", "alpha "},
       {"alpha", "beta"}},
      {"nothing", {}, {}},
      {"only blanks", {" ", "\t", "\u00a0"}, {}},
      {"Latin letters with marks", {"ÄPFEL", "äpfel", "Ünïcödé"}, {"äpfel", "ünïcödé"}},
      {"Cyrillic", {"МОСКВА"}, {"москва"}},
      // A final capital sigma becomes the final small sigma, the others the ordinary one.
      {"Greek with a final sigma", {"ΟΔΟΣ ΣΟΦΙΑΣ"}, {"\u03bf\u03b4\u03bf\u03c2 \u03c3\u03bf\u03c6\u03b9\u03b1\u03c2"}},
      // Full mapping: the dotted capital I keeps its dot as a combining mark (no language's
      // special rules apply).
      {"dotted capital I", {"İZMIR"}, {"i\u0307zmir"}},
      {"full-width letters", {"ＡＢＣ"}, {"ａｂｃ"}},
      // Lower-casing never folds: sharp s and "ss" stay two tags.
      {"sharp s is not folded", {"STRASSE", "Straße"}, {"strasse", "straße"}},
      {"Unicode white space trimmed", {"\u3000Release\u00a0", "release"}, {"release"}},
      // By bytes, not by alphabet: every non-ASCII letter sorts after z.
      {"byte order", {"Zebra", "Äpfel", "apple", "Éclair"}, {"apple", "zebra", "äpfel", "éclair"}},
      {"inner white space kept", {"Team  A"}, {"team  a"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logic::normalize_tags(c.tags), c.normalised) << c.name;
  }
}

}  // namespace
}  // namespace quorvel::feature_input_text_test
