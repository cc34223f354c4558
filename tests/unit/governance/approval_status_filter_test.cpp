// The strict status filter of the dashboard stream: its words and aliases, trimming and case,
// order and repeats, and the refusal of anything else, empty pieces included.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/governance/approval_request_reads.hpp"

namespace quorvel::logic::approval_status_filter_test {
namespace {

using S = db::ApprovalRequestStatus;

// The result follows the filter piece by piece: three spellings of auto-approved give three equal
// entries, and a repeated word stays repeated. A caller that needs distinct statuses has to reduce
// them itself.
TEST(ApprovalStatusFilterTest, ReadsWordsAndAliasesInOrder) {
  struct Case {
    std::string filter;
    std::vector<S> statuses;
  };
  const std::vector<Case> cases = {
      {"pending", {S::Pending}},
      {" Pending ,APPROVED,rejected,\tcancelled", {S::Pending, S::Approved, S::Rejected, S::Cancelled}},
      {"auto_approved,autoapproved,AUTO-APPROVED", {S::AutoApproved, S::AutoApproved, S::AutoApproved}},
      {"approved,pending,approved", {S::Approved, S::Pending, S::Approved}},
  };
  for (const auto& c : cases) {
    auto statuses = parse_approval_status(c.filter);
    // The error is read only when the check fails, as gtest evaluates the streamed message just
    // then.
    ASSERT_TRUE(statuses) << c.filter << ": " << statuses.error();
    EXPECT_EQ(*statuses, c.statuses) << c.filter;
  }
}

// One bad piece refuses the whole filter, even after a valid one.
TEST(ApprovalStatusFilterTest, RefusesAnyOtherPieceNamingItLowerCased) {
  struct Case {
    std::string filter;
    std::string error;
  };
  // An empty filter is one empty piece and so an error, not a request for all statuses. Only outer
  // blanks are trimmed, so the inner space of Auto Approved remains and is refused.
  const std::vector<Case> cases = {
      {"pending,Done", "invalid status: done"},
      {"pending,,approved", "invalid status: "},
      {"pending,", "invalid status: "},
      {"", "invalid status: "},
      {",", "invalid status: "},
      {" Auto Approved ", "invalid status: auto approved"},
      {"cancelled,canceled", "invalid status: canceled"},
  };
  for (const auto& c : cases) {
    auto statuses = parse_approval_status(c.filter);
    ASSERT_FALSE(statuses) << c.filter;
    EXPECT_EQ(statuses.error(), c.error) << c.filter;
  }
}

}  // namespace
}  // namespace quorvel::logic::approval_status_filter_test
