// The code-reference cleanup as start-up builds it: among the server's background tasks, a
// minute after start and then daily, and its pass deleting over the real store only the stale
// scans of branches other than the default.
#include "scheduler/code_refs_cleanup.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "db/pool_fixture.hpp"
#include "startup/background.hpp"
#include "startup/wiring.hpp"
#include "support/log_capture.hpp"

namespace quorvel::scheduler::code_refs_cleanup_test {
namespace {

using namespace std::chrono_literals;

class CodeRefsCleanupTaskTest : public testing::PoolDatabaseTest {};

TEST_F(CodeRefsCleanupTaskTest, StartUpsTaskDeletesOnlyStaleNonDefaultScans) {
  const Uuid team = Uuid::v4();
  run("INSERT INTO teams (id, name, description) VALUES ($1, $2, '')", team, team.to_string());
  const Uuid repository = Uuid::v4();
  run("INSERT INTO code_ref_repositories (id, team_id, name, default_branch) VALUES ($1, $2, "
      "'shop', 'main')",
      repository, team);
  for (const auto* branch : {"main:40 days", "old:31 days", "recent:29 days", "Main:40 days"}) {
    const std::string text(branch);
    const auto colon = text.find(':');
    run("INSERT INTO code_ref_branches (repository_id, name, commit_sha, scanned_at, "
        "scanner_version) VALUES ($1, $2, 'abc', now() - $3::interval, '1')",
        repository, text.substr(0, colon), text.substr(colon + 1));
  }

  const startup::Wiring wiring =
      startup::wire_repositories(std::make_shared<const config::Config>(), pool_);
  auto tasks = startup::background_tasks(wiring);
  const auto task = std::ranges::find(tasks, std::string(kCodeRefsCleanupLogTarget),
                                      &scheduler::PeriodicTask::log_target);
  ASSERT_NE(task, tasks.end());
  EXPECT_EQ(task->first_delay, 60s);
  EXPECT_EQ(task->period, 86400s);
  EXPECT_EQ(task->late_ticks, scheduler::LateTicks::CatchUp);

  testing::LogCapture logs;
  ASSERT_TRUE(task->pass().has_value());
  // The default branch's scan stays however old; a name differing only in case is another branch.
  EXPECT_EQ(scalar("SELECT string_agg(name, ',' ORDER BY name) FROM code_ref_branches WHERE "
                   "repository_id = $1",
                   repository),
            "main,recent");
  EXPECT_TRUE(logs.contains(spdlog::level::info, "code refs retention: deleted 2 branches"));

  // Nothing left to delete: nothing logged.
  logs.clear();
  ASSERT_TRUE(task->pass().has_value());
  EXPECT_EQ(logs.count("code refs retention: deleted 0 branches"), 0u);
  for (const auto& record : logs.records()) EXPECT_NE(record.target, kCodeRefsCleanupLogTarget);
}

}  // namespace
}  // namespace quorvel::scheduler::code_refs_cleanup_test
