// The body of a repository settings change as it is decoded (the template's absent, null and
// text kept apart, null read as absent for the other keys), and the settings object of its
// activity record.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "logic/insight/code_refs/repository_settings.hpp"
#include "rest/insight/code_refs/repository_settings.hpp"

namespace quorvel::testing::code_refs_settings_test {
namespace {

using logic::UpdateCodeRefRepositoryRequest;
using Template = json::Maybe<std::string>;

// A list body is matched by position, so every request field has a fixed place: default branch,
// template, pinned. Reordering the fields would change what the list cases mean.
TEST(CodeRefsSettingsBody, TheTemplateKeepsItsThreeStatesAndNullIsAbsentElsewhere) {
  struct Case {
    std::string body;
    UpdateCodeRefRepositoryRequest expected;
  };
  // The body [null, null, true] leaves the branch absent, sets the template to its null state and
  // sets pinned to true. The text " dev " keeps its blanks, and the unknown key "other" is passed
  // over without an error.
  const std::vector<Case> cases = {
      {R"({})", {}},
      {R"({"browseUrlTemplate": null})", {.browse_url_template = Template::null()}},
      {R"({"browseUrlTemplate": "https://x/{path}"})",
       {.browse_url_template = Template::of("https://x/{path}")}},
      {R"({"browseUrlTemplate": ""})", {.browse_url_template = Template::of("")}},
      {R"({"defaultBranch": null, "pinned": null})", {}},
      {R"({"defaultBranch": " dev ", "pinned": false, "other": [1]})",
       {.default_branch = " dev ", .pinned = false}},
      {R"([null, null, true])", {.browse_url_template = Template::null(), .pinned = true}},
      {R"(["dev", "https://x/{path}", null])",
       {.default_branch = "dev", .browse_url_template = Template::of("https://x/{path}")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    const auto decoded = rest::decode_update_code_ref_repository(json::Json::parse(c.body));
    // The assertion ends the test on a refusal, so the dereference below only happens when there
    // is a value.
    ASSERT_TRUE(decoded.has_value()) << decoded.error();
    EXPECT_EQ(*decoded, c.expected);
  }
}

TEST(CodeRefsSettingsBody, WrongTypesAndShortSequencesAreRefused) {
  // An object may leave keys out, but a list must fill all three places: ["dev"] holds one and is
  // refused with its length, even though the two missing values could be null.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"pinned": 1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"browseUrlTemplate": 1})", "invalid type: integer `1`, expected a string"},
      {R"({"defaultBranch": ["main"]})", "invalid type: sequence, expected a string"},
      {R"(["dev"])",
       "invalid length 1, expected struct UpdateCodeRefRepositoryRequest with 3 elements"},
  };
  for (const auto& [body, message] : cases) {
    SCOPED_TRACE(body);
    const auto decoded = rest::decode_update_code_ref_repository(json::Json::parse(body));
    // A body that decodes stops the test here, because error() may only be read when there is no
    // value.
    ASSERT_FALSE(decoded.has_value());
    EXPECT_EQ(decoded.error(), message);
  }
}

TEST(CodeRefsSettingsRecord, SettingsAreWrittenInTheirOrderWithNullForNoTemplate) {
  // The template is left unset here, which must come out as a written null and not as a missing
  // key.
  db::CodeRefRepositoryRow row{.name = "r", .default_branch = "main", .settings_pinned = true};
  const auto written = logic::repository_settings_json(row);
  std::vector<std::string> keys;
  // Walking the items gives the keys in the order the object holds them, so comparing with a
  // vector catches a moved, missing or extra key.
  for (const auto& [key, value] : written.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"defaultBranch", "browseUrlTemplate", "pinned"}));
  EXPECT_EQ(written.dump(), R"({"defaultBranch":"main","browseUrlTemplate":null,"pinned":true})");
  // The same row is changed in place, so only the template and the flag differ between the two
  // expected texts.
  row.browse_url_template = "https://x/{path}";
  row.settings_pinned = false;
  EXPECT_EQ(logic::repository_settings_json(row).dump(),
            R"({"defaultBranch":"main","browseUrlTemplate":"https://x/{path}","pinned":false})");
}

}  // namespace
}  // namespace quorvel::testing::code_refs_settings_test
