// The rules of a code-reference upload that HTTP cannot reach with the suite's settings: no
// context kept when the configuration keeps none (and the kept lines' JSON text, whatever they
// hold), and the template rule for a blank template (which the settings update hands it
// untrimmed) and for a password without a user name.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "logic/insight/code_refs/upload.hpp"
#include "logic/insight/code_refs/upload_request.hpp"

namespace quorvel::testing::code_refs_upload_rules_test {
namespace {

logic::UploadReferenceRequest reference_with_context() {
  logic::UploadReferenceRequest reference{.key = "k", .path = "a.ts", .line = 5, .kind = "literal"};
  reference.context = std::vector<logic::ContextLineDto>{{5, "here"}, {6, "next"}};
  return reference;
}

TEST(CodeRefsContextRule, NearLinesAreKeptAsJsonTextAndNoneWhenTheConfigurationKeepsNone) {
  const auto reference = reference_with_context();
  EXPECT_FALSE(logic::kept_context(reference, 0));
  EXPECT_EQ(logic::kept_context(reference, 1),
            R"([{"line":5,"text":"here"},{"line":6,"text":"next"}])");
  // The text is JSON whatever the lines hold, each cut to 200 characters.
  auto quoted = reference;
  quoted.context = std::vector<logic::ContextLineDto>{
      {4, "say \"hi\"\n\t\\ \x01"}, {5, std::string(250, 'x') + "tail"}, {5, "again"}};
  const auto kept = logic::kept_context(quoted, 1);
  ASSERT_TRUE(kept);
  EXPECT_EQ(nlohmann::json::parse(*kept),
            nlohmann::json::array({{{"line", 4}, {"text", "say \"hi\"\n\t\\ \x01"}},
                                   {{"line", 5}, {"text", std::string(200, 'x')}}}));
  // Line numbers far apart in 32 bits do not wrap into the window.
  auto far = reference;
  far.line = 2147483647;
  far.context = std::vector<logic::ContextLineDto>{{-2147483647 - 1, "far"}};
  EXPECT_FALSE(logic::kept_context(far, 5));
}

TEST(CodeRefsTemplateRule, BlankAndCredentialTemplatesAreRefused) {
  struct Case {
    std::string templ;
    std::string message;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", "t must be an http or https URL"},
      {"   ", "t must be an http or https URL"},
      {"https://:secret@h.example/{path}", "t must not contain a user name or password"},
      {"https://h.example/{path}?at={commit}", ""},
      {" https://h.example/{path} ", ""},
      {"mailto:x{path}", "t must be an http or https URL"},
      {"https:///{path}", "t must be an http or https URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.templ);
    const auto checked = logic::validate_browse_url_template("t", c.templ);
    if (c.message.empty()) {
      EXPECT_TRUE(checked.has_value()) << checked.error().debug();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error().text(), c.message);
    }
  }
}

}  // namespace
}  // namespace quorvel::testing::code_refs_upload_rules_test
