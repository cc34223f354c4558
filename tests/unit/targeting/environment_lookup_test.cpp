// Loading the environments a list refers to: each distinct id once, in list order, and the
// first failure ends the call.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/targeting/environment_lookup.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::environment_lookup_test {
namespace {

const Uuid kProduction = Uuid::parse("11111111-1111-4111-8111-111111111111").value();
const Uuid kStaging = Uuid::parse("22222222-2222-4222-8222-222222222222").value();
const Uuid kMissing = Uuid::parse("33333333-3333-4333-8333-333333333333").value();
const Uuid kLater = Uuid::parse("44444444-4444-4444-8444-444444444444").value();

// Answers every id but kMissing and records the id texts it was asked for.
struct RecordingLookup {
  std::vector<std::string> asked;

  EnvironmentLookup lookup() {
    return [this](std::string_view id) -> Result<EnvironmentResponse> {
      asked.emplace_back(id);
      if (id == kMissing.to_string()) return fail(ServiceError::not_found(kMissing));
      return EnvironmentResponse{.id = std::string(id), .name = "env-" + std::string(id, 0, 4)};
    };
  }
};

TEST(EnvironmentLookupTest, AnEmptyListLooksNothingUp) {
  RecordingLookup recorder;
  auto loaded = load_environments_by_ids(std::span<const Uuid>(), recorder.lookup());
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->empty());
  EXPECT_TRUE(recorder.asked.empty());
}

TEST(EnvironmentLookupTest, EachDistinctEnvironmentIsLookedUpOnceInListOrder) {
  RecordingLookup recorder;
  const std::vector<Uuid> ids = {kStaging, kProduction, kStaging, kStaging, kProduction};
  auto loaded = load_environments_by_ids(ids, recorder.lookup());
  ASSERT_TRUE(loaded) << loaded.error().debug();
  EXPECT_EQ(recorder.asked, (std::vector<std::string>{kStaging.to_string(),
                                                       kProduction.to_string()}));
  ASSERT_EQ(loaded->size(), 2u);
  EXPECT_EQ(loaded->at(kStaging).id, kStaging.to_string());
  EXPECT_EQ(loaded->at(kProduction).name, "env-1111");
}

TEST(EnvironmentLookupTest, TheFirstFailureEndsTheCallBeforeLaterIdsAreLookedUp) {
  RecordingLookup recorder;
  const std::vector<Uuid> ids = {kProduction, kMissing, kLater, kProduction};
  auto loaded = load_environments_by_ids(ids, recorder.lookup());
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error(), ServiceError::not_found(kMissing));
  EXPECT_EQ(recorder.asked, (std::vector<std::string>{kProduction.to_string(),
                                                       kMissing.to_string()}));
}

}  // namespace
}  // namespace quorvel::logic::environment_lookup_test
