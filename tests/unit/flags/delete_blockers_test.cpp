// The reasons that stop a flag's deletion, computed from the store's facts: which facts make
// which reason, in the fixed order, and the boundaries of the archived word and the counts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logic/flags/delete_blockers.hpp"

namespace quorvel::delete_blockers_test {
namespace {

using namespace delete_blocker;

db::DeleteBlockerFacts archived_facts() {
  return db::DeleteBlockerFacts{.key = "checkout", .team_id = Uuid::v4(),
                                .lifecycle_stage = "archived"};
}

TEST(DeleteBlockersFromFacts, ArchivedWordMatchesOnlyItsEightLettersInAnyCase) {
  struct Case {
    std::string stage;
    bool blocks;
  };
  for (const auto& [stage, blocks] : std::vector<Case>{{"archived", false},
                                                       {"ARCHIVED", false},
                                                       {"ArChIvEd", false},
                                                       {"active", true},
                                                       {"archived ", true},
                                                       {"archive", true},
                                                       {"", true}}) {
    auto facts = archived_facts();
    facts.lifecycle_stage = stage;
    const auto blockers = logic::delete_blockers_from_facts(facts);
    EXPECT_EQ(blockers.size(), blocks ? 1u : 0u) << '"' << stage << '"';
    if (blocks) {
      EXPECT_EQ(blockers.front(), DeleteBlocker(NotArchived{}));
    }
  }
}

TEST(DeleteBlockersFromFacts, EveryFactBlocksInTheFixedOrder) {
  db::DeleteBlockerFacts facts{.key = "checkout",
                               .team_id = Uuid::v4(),
                               .lifecycle_stage = "deprecated",
                               .active_stage_environments = {"dev", "prod"},
                               .code_scanned = true,
                               .code_references = 4,
                               .code_reference_repositories = 2,
                               .recent_single_evaluations = 17,
                               .dependent_keys = {"basket", "search"},
                               .pending_approvals = 1};
  EXPECT_EQ(logic::delete_blockers_from_facts(facts),
            (std::vector<DeleteBlocker>{NotArchived{}, ActiveStages{{"dev", "prod"}},
                                        CodeReferences{.count = 4, .repositories = 2},
                                        RecentEvaluations{.count = 17, .days = 7},
                                        Dependents{{"basket", "search"}},
                                        PendingApprovals{.count = 1}}));
}

// Counts of zero block nothing, and neither does a negative evaluation count (more bulk polls
// than evaluations in the daily rows).
TEST(DeleteBlockersFromFacts, ZeroAndNegativeCountsBlockNothing) {
  auto facts = archived_facts();
  facts.code_scanned = true;
  facts.code_reference_repositories = 3;  // repositories without references block nothing
  facts.recent_single_evaluations = -2;
  EXPECT_TRUE(logic::delete_blockers_from_facts(facts).empty());
  facts.pending_approvals = 0;
  facts.code_references = 1;
  EXPECT_EQ(logic::delete_blockers_from_facts(facts),
            (std::vector<DeleteBlocker>{CodeReferences{.count = 1, .repositories = 3}}));
}

}  // namespace
}  // namespace quorvel::delete_blockers_test
