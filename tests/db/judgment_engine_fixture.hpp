// A judgment engine over a migrated database, with the scripted client and one recording task
// (flag kind): the stage for the runner's and the retry sweep's tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/uuid.hpp"
#include "database/integrations/ai_judgment.hpp"
#include "database/integrations/team_ai_settings.hpp"
#include "db/pool_fixture.hpp"
#include "logic/judgment/service.hpp"
#include "support/integrations/scripted_tessaron.hpp"
#include "support/eventually.hpp"

namespace quorvel::testing {

// Asks one noul question "verdict" about its input, derives the names of the answers it was
// given, and records what it is asked to apply.
class RecordingTask : public logic::judgment::JudgmentTask {
 public:
  explicit RecordingTask(logic::judgment::JudgmentKind kind) : kind_(kind) {}

  logic::judgment::JudgmentKind kind() const override { return kind_; }
  logic::judgment::StateAndQuestions questions(const logic::judgment::Json& input) const override {
    logic::judgment::Questions questions;
    questions.emplace("verdict", logic::judgment::NoulQuestion{.instructions = "Is it so?"});
    return {logic::judgment::Json{{"input", input}}, std::move(questions)};
  }
  logic::judgment::Json derive(const logic::judgment::Json& /*input*/,
                               const logic::judgment::Answers& answers) const override {
    logic::judgment::Json names = logic::judgment::Json::array();
    for (const auto& [name, answer] : answers) names.push_back(name);
    return logic::judgment::Json{{"answered", names}};
  }
  Result<void> apply(const db::AiJudgmentRow& judgment) const override {
    std::lock_guard lock(mutex_);
    applied_.push_back(judgment);
    if (apply_error_) return std::unexpected(*apply_error_);
    return {};
  }

  void fail_apply(ServiceError error) {
    std::lock_guard lock(mutex_);
    apply_error_ = std::move(error);
  }
  std::vector<db::AiJudgmentRow> applied() const {
    std::lock_guard lock(mutex_);
    return applied_;
  }

 private:
  logic::judgment::JudgmentKind kind_;
  mutable std::mutex mutex_;
  mutable std::vector<db::AiJudgmentRow> applied_;
  std::optional<ServiceError> apply_error_;
};

class JudgmentEngineTest : public PoolDatabaseTest {
 protected:
  void SetUp() override {
    run("INSERT INTO teams (id, name, description) VALUES ($1, 'judged', '')", team_);
    engine_->register_judgment_task(task_);
  }
  // A held call would keep the engine's destructor waiting.
  void TearDown() override { tessaron_->release(); }

  // A pending row as queue_judgment stores it, without starting a run.
  db::AiJudgmentRow pending(const logic::judgment::Json& input, std::string kind = "flag_kind",
                            std::optional<Uuid> team = std::nullopt) {
    auto row = judgments_.upsert_pending(db::NewAiJudgment{
        .input_hash = logic::judgment::judgment_content_hash(input),
        .input = input,
        .team_id = team.value_or(team_),
        .subject_id = Uuid::v4(),
        .kind = std::move(kind),
        .subject_type = "feature",
    });
    EXPECT_TRUE(row) << row.error().debug();
    return *row;
  }

  db::AiJudgmentRow stored(const db::AiJudgmentRow& row) {
    auto found = judgments_.find_for_subject(row.subject_type, row.subject_id, row.kind);
    EXPECT_TRUE(found && *found) << "no row for " << row.id.to_string();
    return found && *found ? **found : db::AiJudgmentRow{};
  }

  // Background runs end in their own time: wait for what they leave behind.
  static bool eventually(const std::function<bool()>& condition,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return testing::eventually(condition, limit);
  }

  Uuid team_ = Uuid::v4();
  db::AiJudgmentRepository judgments_{pool_};
  std::shared_ptr<ScriptedTessaron> tessaron_ = std::make_shared<ScriptedTessaron>();
  std::shared_ptr<RecordingTask> task_ =
      std::make_shared<RecordingTask>(logic::judgment::JudgmentKind::FlagKind);
  std::shared_ptr<logic::judgment::JudgmentEngine> engine_ =
      std::make_shared<logic::judgment::JudgmentEngine>(
          tessaron_, std::make_unique<db::AiJudgmentRepository>(pool_),
          std::make_unique<db::TeamAiSettingsRepository>(pool_));
};

}  // namespace quorvel::testing
