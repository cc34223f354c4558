// The engine that turns a request for an AI judgment into a stored, applied result: a caller
// queues a judgment (one pending row), the engine runs it in the background (the kind's task
// asks its questions, the client calls the service, the task derives a result from the
// answers), stores the result and lets the task apply it. The retry loop runs rows that did not
// start or failed through the same run routine. Without a judgment client there is no engine,
// and every caller treats its absence as AI judgments being off.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/fifo_semaphore.hpp"
#include "core/uuid.hpp"
#include "database/integrations/ai_judgment.hpp"
#include "database/integrations/team_ai_settings.hpp"
#include "logic/judgment/client.hpp"

namespace quorvel {
class BlockingPool;
}

namespace quorvel::logic::judgment {

// The target of the runner's log records (and of the retry sweep's claim failure).
inline constexpr std::string_view kJudgmentServiceLogTarget = "cindral_backend::judgment::service";
// How long a run started by queue_judgment waits for a background permit, counted from the
// moment it was queued.
inline constexpr std::chrono::seconds kQueuedPermitWait{60};

enum class JudgmentKind { ApprovalRisk, Justification, FlagKind };
std::string_view kind_text(JudgmentKind kind);  // "approval_risk", "justification", "flag_kind"
// Exactly those texts; otherwise "unknown judgment kind: {}".
std::expected<JudgmentKind, std::string> parse_judgment_kind(std::string_view text);

enum class JudgmentSubjectType { ApprovalRequest, Feature, Activity, FreezeWindow, ScheduledChange };
// "approval_request", "feature", "activity", "freeze_window", "scheduled_change"
std::string_view subject_type_text(JudgmentSubjectType type);

// The four per-team switches.
enum class AiFeature { ApprovalRisk, JustificationCheck, FlagKind, NlSearch };
bool switch_on(const db::TeamAiSwitches& switches, AiFeature feature);
// The switch that governs judgments of a kind.
AiFeature feature_of(JudgmentKind kind);

// What a task sends for one stored input: the state document and the named questions.
struct StateAndQuestions {
  Json state;
  Questions questions;
};

// One judgment kind. Tasks are shared and immutable; apply() runs on the runner's thread.
class JudgmentTask {
 public:
  virtual ~JudgmentTask() = default;
  virtual JudgmentKind kind() const = 0;
  virtual StateAndQuestions questions(const Json& input) const = 0;
  virtual Json derive(const Json& input, const Answers& answers) const = 0;
  // Takes the completed judgment (status "done", the stored result).
  virtual Result<void> apply(const db::AiJudgmentRow& judgment) const = 0;
};

class JudgmentEngine {
 public:
  static constexpr std::size_t kDefaultBackgroundPermits = 8;

  JudgmentEngine(std::shared_ptr<const TessaronClient> client,
                 std::unique_ptr<db::AiJudgmentRepository> judgments,
                 std::unique_ptr<db::TeamAiSettingsRepository> settings);
  // Closes the background permits and waits for the runs in progress; queued runs are dropped
  // (their rows stay for the retry loop).
  ~JudgmentEngine();
  JudgmentEngine(const JudgmentEngine&) = delete;
  JudgmentEngine& operator=(const JudgmentEngine&) = delete;

  // Start-up only, before the first run. A second task of one kind replaces the first.
  void register_judgment_task(std::shared_ptr<const JudgmentTask> task);
  // Bounds the runs that hold a service slot at once (at least 1).
  void with_background_limit(std::size_t permits);

  const TessaronClient& client() const { return *client_; }
  const db::AiJudgmentRepository& judgments() const { return *judgments_; }
  const db::TeamAiSettingsRepository& settings() const { return *settings_; }
  // Null when no task is registered for the kind.
  const JudgmentTask* task(JudgmentKind kind) const;
  FifoSemaphore& background_permits() const { return *background_permits_; }

  // Runs `work` detached on the engine's own threads; nobody waits for it.
  void spawn(std::function<void()> work) const;

 private:
  std::shared_ptr<const TessaronClient> client_;
  std::unique_ptr<db::AiJudgmentRepository> judgments_;
  std::unique_ptr<db::TeamAiSettingsRepository> settings_;
  std::map<JudgmentKind, std::shared_ptr<const JudgmentTask>> tasks_;
  std::unique_ptr<FifoSemaphore> background_permits_;
  // Declared last: destroyed first, so that no run outlives what it uses.
  std::unique_ptr<BlockingPool> threads_;
};

// Stores the pending row (a new one, or the subject's row of that kind reset) and starts its
// run in the background, which waits at most 60 s for a background permit. Answers the row's
// id; a store error comes back and nothing runs. It does not look at the team's switch.
Result<Uuid> queue_judgment(const JudgmentEngine& engine, const Uuid& team_id,
                            JudgmentSubjectType subject_type, const Uuid& subject_id,
                            JudgmentKind kind, Json input);

// Whether the team's switch is on; a store error is logged and counts as off.
bool read_team_ai_settings(const JudgmentEngine& engine, const Uuid& team_id, AiFeature feature);

// SHA-256 of the compact JSON (members in ascending byte order), as 64 lowercase hex digits.
std::string judgment_content_hash(const Json& value);

// One run of a stored row; every outcome goes to the store or the log. `permit_wait` none: wait
// for a background permit without limit (the retry loop).
void run_judgment(const JudgmentEngine& engine, const db::AiJudgmentRow& judgment,
                  std::optional<std::chrono::steady_clock::duration> permit_wait);

// Stores a finished run's result (keyed by the row's id and input hash) and, when that changed
// the row, lets `task` apply the completed judgment; failures are logged.
void store_judgment_result(const JudgmentEngine& engine, const db::AiJudgmentRow& judgment,
                           db::JudgmentResult result, const JudgmentTask& task);

// Marks the row failed with `error_text` (keyed by its id and input hash) and logs the outcome.
void mark_judgment_failed(const JudgmentEngine& engine, const db::AiJudgmentRow& judgment,
                          std::string_view error_text);

// The answers as stored in `raw_answers`: one member per answer in the JSON shape of Answer;
// numbers that are not finite as null.
Json raw_answers_json(const Answers& answers);

// The AI judgments' application data, on every server.
struct AiRuntime {
  std::string model;                              // the [tessaron] model setting
  std::shared_ptr<const TessaronClient> client;   // none without a key (or a usable client)
  std::shared_ptr<const JudgmentEngine> engine;   // present exactly when the client is
};

}  // namespace quorvel::logic::judgment
