// The request checks of the flag and pipeline handlers.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "logic/flags/stage_list_checks.hpp"
#include "rest/flags/feature_checks.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::rest::feature_checks_test {
namespace {

TEST(FeatureChecks, DependencyIdsOfEveryFormComeBackHyphenatedInLowerCase) {
  // The hyphenated, braced, URN and bare 32-digit forms must all give this one text, so that two
  // spellings of an id compare equal as strings.
  const std::string canonical = "0f8fad5b-d9cb-469f-a165-70867728950e";
  for (const char* form :
       {"0f8fad5b-d9cb-469f-a165-70867728950e", "{0F8FAD5B-D9CB-469F-A165-70867728950E}",
        "urn:uuid:0f8fad5b-d9cb-469f-a165-70867728950e", "0F8FAD5BD9CB469FA16570867728950E"}) {
    EXPECT_EQ(parse_dependency_id(form), canonical) << form;
  }
  // A leading space is refused and not trimmed, and the message does not repeat the text that was
  // sent.
  for (const char* bad : {"", "not-a-uuid", " 0f8fad5b-d9cb-469f-a165-70867728950e"}) {
    auto refused = parse_dependency_id(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind(), ApiErrorKind::InvalidInput);
    EXPECT_EQ(refused.error().message(), "invalid dependency id");
  }
}

TEST(FeatureChecks, StagesNeedOneRelationshipFewer) {
  // With n stages there must be n - 1 relationships. The empty list has to be settled first,
  // whatever the other count: 0 - 1 in std::size_t would wrap to a huge number. The rows also fix
  // the wording, "1 stage" and "1 relationship" but "0 relationships".
  const std::vector<std::tuple<std::size_t, std::size_t, std::optional<std::string>>> cases = {
      {0, 0, "Pipeline must have at least one stage"},
      {0, 5, "Pipeline must have at least one stage"},
      {3, 2, std::nullopt},
      {1, 0, std::nullopt},
      {2, 0, "A pipeline with 2 stages needs exactly 1 relationship, got 0"},
      {3, 3, "A pipeline with 3 stages needs exactly 2 relationships, got 3"},
      {1, 2, "A pipeline with 1 stage needs exactly 0 relationships, got 2"},
  };
  for (const auto& [stages, relationships, message] : cases) {
    EXPECT_EQ(logic::require_nonempty_list(stages, relationships), message)
        << stages << " " << relationships;
  }
}

TEST(FeatureChecks, TheFirstRepeatedEnvironmentOrOrderIndexIsNamed) {
  const std::string env = "6f1c2b1e-0000-4000-8000-000000000001";
  // The ids are compared as given, so "other" serves as well as a UUID.
  const std::vector<logic::StageSlot> fine = {{logic::ID{env}, 0}, {logic::ID{"other"}, 1}};
  EXPECT_EQ(logic::validate_unique_stages(fine), std::nullopt);
  EXPECT_EQ(logic::validate_unique_stages({}), std::nullopt);

  // The message gives the repeated index value, 2, and not the places of the stages in the list.
  const std::vector<logic::StageSlot> same_index = {{logic::ID{env}, 2}, {logic::ID{"other"}, 2}};
  EXPECT_EQ(logic::validate_unique_stages(same_index),
            "Stages should not have the same order_index: '2'");

  // The environment is reported first, even when the order index repeats too.
  const std::vector<logic::StageSlot> both = {{logic::ID{env}, 1}, {logic::ID{env}, 1}};
  // The id is written as ID("...") inside the single quotes, which is why the expected text
  // carries escaped double quotes.
  EXPECT_EQ(logic::validate_unique_stages(both),
            "Stages should not have the same environment_id: 'ID(\"" + env + "\")'");
}

}  // namespace
}  // namespace quorvel::rest::feature_checks_test
