#include "logic/identity/membership_change.hpp"

#include <gtest/gtest.h>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::logic::membership_change_test {
namespace {

Uuid id(int n) {
  return *Uuid::parse("00000000-0000-4000-8000-0000000000" + std::to_string(10 + n));
}

TEST(MembershipChange, GainedInRequestOrderOnceAndLostAscending) {
  const auto change = membership_change({id(5), id(1), id(3)}, {id(4), id(3), id(2), id(4)});
  EXPECT_EQ(change.gained, (std::vector<Uuid>{id(4), id(2)}));
  EXPECT_EQ(change.lost, (std::vector<Uuid>{id(1), id(5)}));

  EXPECT_TRUE(membership_change({id(1)}, {id(1)}).gained.empty());
  EXPECT_EQ(membership_change({id(2), id(1)}, {}).lost, (std::vector<Uuid>{id(1), id(2)}));
}

TEST(MembershipChange, TheFirstMissingIdInListOrderIsNotFound) {
  EXPECT_FALSE(first_missing({id(1), id(2)}, {id(2), id(1)}));
  const auto missing = first_missing({id(1), id(3), id(4)}, {id(1)});
  ASSERT_TRUE(missing);
  EXPECT_EQ(*missing, ServiceError::not_found(id(3)));
}

}  // namespace
}  // namespace quorvel::logic::membership_change_test
