// Reading judgments back by subject: only the asked subject type and kind, only the listed
// subjects, and no statement for no subjects.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "core/uuid.hpp"
#include "database/integrations/ai_judgment.hpp"
#include "db/pool_fixture.hpp"

namespace quorvel::testing::ai_judgment_test {
namespace {

class AiJudgmentStoreTest : public PoolDatabaseTest {
 protected:
  void SetUp() override {
    run("INSERT INTO teams (id, name, description) VALUES ($1, 'judged', '')", team_);
  }

  void add_judgment(const Uuid& subject, std::string subject_type, std::string kind,
                    std::string status) {
    run("INSERT INTO ai_judgments (id, team_id, subject_type, subject_id, kind, status, input, "
        "input_hash, model, derived, completed_at) "
        "VALUES ($1, $2, $3, $4, $5, $6, '{\"q\": 1}', 'h', 'judge-1', "
        "'{\"level\": \"low\"}', '2024-05-01T12:00:00Z')",
        Uuid::v4(), team_, subject_type, subject, kind, status);
  }

  Uuid team_ = Uuid::v4();
  db::AiJudgmentRepository judgments_{pool_};
};

TEST_F(AiJudgmentStoreTest, FindsTheListedSubjectsOfOneTypeAndKind) {
  const Uuid first = Uuid::v4(), second = Uuid::v4(), unlisted = Uuid::v4();
  add_judgment(first, "approval_request", "approval_risk", "done");
  add_judgment(second, "approval_request", "approval_risk", "pending");
  add_judgment(unlisted, "approval_request", "approval_risk", "done");
  // The same subject under another kind, and the same id as another type of subject.
  add_judgment(first, "approval_request", "justification", "done");
  add_judgment(second, "feature", "approval_risk", "done");

  const std::vector<Uuid> ids = {first, second, Uuid::v4()};
  auto rows = judgments_.find_for_subjects("approval_request", ids, "approval_risk");
  ASSERT_TRUE(rows) << rows.error().debug();
  ASSERT_EQ(rows->size(), 2u);
  std::sort(rows->begin(), rows->end(),
            [&](const auto& a, const auto& b) { return (a.subject_id == first) > (b.subject_id == first); });
  EXPECT_EQ((*rows)[0].subject_id, first);
  EXPECT_EQ((*rows)[0].status, "done");
  EXPECT_EQ((*rows)[0].team_id, team_);
  EXPECT_EQ((*rows)[0].kind, "approval_risk");
  EXPECT_EQ((*rows)[0].model, "judge-1");
  EXPECT_EQ((*rows)[0].derived, nlohmann::json({{"level", "low"}}));
  EXPECT_EQ((*rows)[0].input, nlohmann::json({{"q", 1}}));
  EXPECT_TRUE((*rows)[0].completed_at.has_value());
  EXPECT_EQ((*rows)[1].subject_id, second);
  EXPECT_EQ((*rows)[1].status, "pending");
}

TEST_F(AiJudgmentStoreTest, NoSubjectsSendsNoStatement) {
  run("ALTER TABLE ai_judgments RENAME TO ai_judgments_away");
  auto rows = judgments_.find_for_subjects("approval_request", {}, "approval_risk");
  ASSERT_TRUE(rows) << rows.error().debug();
  EXPECT_TRUE(rows->empty());
  const std::vector<Uuid> ids = {Uuid::v4()};
  EXPECT_FALSE(judgments_.find_for_subjects("approval_request", ids, "approval_risk"));
}

}  // namespace
}  // namespace quorvel::testing::ai_judgment_test
