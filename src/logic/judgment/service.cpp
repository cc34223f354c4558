/*
 * Stores a request for an AI judgment as a pending row, puts its questions to the service on a
 * background thread and writes the outcome back to that row. queue_judgment posts run_judgment to
 * the engine's pool; the run takes a permit, claims an attempt, calls the client and ends in
 * store_judgment_result or mark_judgment_failed. Writes after the upsert carry the row id together
 * with the input hash, which ties them to the input the run was started for. Runs share the
 * engine's semaphore, pool and task map, so tasks and the limit have to be set before the first
 * run.
 */
#include "logic/judgment/service.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

#include "core/blocking_pool.hpp"
#include "core/log.hpp"
#include "core/time.hpp"
#include "crypto/hash.hpp"

namespace quorvel::logic::judgment {

// These texts are stored in the row's kind and read back by run_judgment. Changing one would leave
// rows already stored under the old text without a handler.
std::string_view kind_text(JudgmentKind kind) {
  switch (kind) {
    case JudgmentKind::ApprovalRisk:
      return "approval_risk";
    case JudgmentKind::Justification:
      return "justification";
    case JudgmentKind::FlagKind:
      return "flag_kind";
  }
  // Reached only by a value outside the enumerators.
  return {};
}

std::expected<JudgmentKind, std::string> parse_judgment_kind(std::string_view text) {
  // Compares against kind_text, so the texts are spelled in one place. A new kind has to join this
  // list as well, or its rows would be written but not recognised when run.
  for (auto kind : {JudgmentKind::ApprovalRisk, JudgmentKind::Justification,
                    JudgmentKind::FlagKind}) {
    if (kind_text(kind) == text) return kind;
  }
  return std::unexpected("unknown judgment kind: " + std::string(text));
}

std::string_view subject_type_text(JudgmentSubjectType type) {
  switch (type) {
    case JudgmentSubjectType::ApprovalRequest:
      return "approval_request";
    case JudgmentSubjectType::Feature:
      return "feature";
    case JudgmentSubjectType::Activity:
      return "activity";
    case JudgmentSubjectType::FreezeWindow:
      return "freeze_window";
    case JudgmentSubjectType::ScheduledChange:
      return "scheduled_change";
  }
  return {};
}

bool switch_on(const db::TeamAiSwitches& switches, AiFeature feature) {
  switch (feature) {
    case AiFeature::ApprovalRisk:
      return switches.approval_risk;
    case AiFeature::JustificationCheck:
      return switches.justification_check;
    case AiFeature::FlagKind:
      return switches.flag_kind;
    case AiFeature::NlSearch:
      return switches.nl_search;
  }
  // A value outside the enumerators counts as switched off.
  return false;
}

// NlSearch has no judgment kind, so it is not among the results.
AiFeature feature_of(JudgmentKind kind) {
  switch (kind) {
    case JudgmentKind::ApprovalRisk:
      return AiFeature::ApprovalRisk;
    case JudgmentKind::Justification:
      return AiFeature::JustificationCheck;
    case JudgmentKind::FlagKind:
      return AiFeature::FlagKind;
  }
  return AiFeature::ApprovalRisk;
}

// The accessors dereference these pointers without a check, so none of the three may be null.
// Semaphore and pool start at the same size, and with_background_limit keeps them equal.
JudgmentEngine::JudgmentEngine(std::shared_ptr<const TessaronClient> client,
                               std::unique_ptr<db::AiJudgmentRepository> judgments,
                               std::unique_ptr<db::TeamAiSettingsRepository> settings)
    : client_(std::move(client)),
      judgments_(std::move(judgments)),
      settings_(std::move(settings)),
      background_permits_(std::make_unique<FifoSemaphore>(kDefaultBackgroundPermits)),
      threads_(std::make_unique<BlockingPool>(kDefaultBackgroundPermits)) {}

JudgmentEngine::~JudgmentEngine() {
  // Runs still waiting for a permit give up at once (their rows stay for the retry loop); the
  // pool then drops the runs that have not started and waits for the others.
  background_permits_->close();
  // Has to follow close(): the other way round, this wait could last until a run blocked in
  // acquire got its permit or timed out.
  threads_.reset();
}

// The map has no lock and runs read it from pool threads, so registering while a run is active
// would be a data race. The task must not be null, as its kind() supplies the key.
void JudgmentEngine::register_judgment_task(std::shared_ptr<const JudgmentTask> task) {
  tasks_[task->kind()] = std::move(task);
}

void JudgmentEngine::with_background_limit(std::size_t permits) {
  // With 0 permits no run could get past acquire, so 0 becomes 1.
  permits = std::max<std::size_t>(1, permits);
  // run_judgment holds a reference to the semaphore replaced here, so this must happen before
  // anything is spawned.
  background_permits_ = std::make_unique<FifoSemaphore>(permits);
  // One thread per permit: a run waiting for a thread is a run waiting for a permit, and its
  // wait is counted from its queueing either way.
  threads_ = std::make_unique<BlockingPool>(permits);
}

// The map keeps ownership; the pointer holds as long as the engine lives and the kind's task is
// not replaced.
const JudgmentTask* JudgmentEngine::task(JudgmentKind kind) const {
  auto found = tasks_.find(kind);
  return found == tasks_.end() ? nullptr : found->second.get();
}

void JudgmentEngine::spawn(std::function<void()> work) const { threads_->post(std::move(work)); }

Result<Uuid> queue_judgment(const JudgmentEngine& engine, const Uuid& team_id,
                            JudgmentSubjectType subject_type, const Uuid& subject_id,
                            JudgmentKind kind, Json input) {
  // Taken before input is moved into the row below, because afterwards there would be nothing left
  // to hash. Every later write for this run is keyed by it.
  std::string input_hash = judgment_content_hash(input);
  auto row = engine.judgments().upsert_pending(db::NewAiJudgment{
      .input_hash = std::move(input_hash),
      .input = std::move(input),
      .team_id = team_id,
      .subject_id = subject_id,
      .kind = std::string(kind_text(kind)),
      .subject_type = std::string(subject_type_text(subject_type)),
  });
  if (!row) return std::unexpected(std::move(row).error());
  // Copied out before the row is moved into the closure.
  const Uuid id = row->id;
  // Fixed now rather than when the run starts, so time spent waiting for a thread counts too.
  // After 20 s in the pool's queue, 40 s remain for the permit; after 70 s the remainder is
  // clamped to zero instead of going to -10 s.
  const auto deadline = std::chrono::steady_clock::now() + kQueuedPermitWait;
  // The engine outlives every run it started: its destructor waits for them.
  engine.spawn([&engine, judgment = std::move(*row), deadline] {
    const auto left = std::max<std::chrono::steady_clock::duration>(
        deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
    run_judgment(engine, judgment, left);
  });
  return id;
}

bool read_team_ai_settings(const JudgmentEngine& engine, const Uuid& team_id, AiFeature feature) {
  auto settings = engine.settings().get(team_id);
  if (!settings) {
    log::get(kJudgmentServiceLogTarget)
        ->warn("Could not read AI settings for team {}: {}", team_id, settings.error());
    return false;
  }
  return switch_on(settings->switches, feature);
}

std::string judgment_content_hash(const Json& value) {
  std::string text;
  try {
    // Members are written in sorted order, so {"b":1,"a":2} and {"a":2,"b":1} give the same text
    // and the same hash.
    text = value.dump();
  } catch (const Json::exception&) {
    // A string that is not UTF-8 cannot be written; such inputs all share one hash.
    text.clear();
  }
  return crypto::sha256_hex(text);
}

namespace {

// JSON has no form for NaN or infinity. Replacing them here, rather than leaving it to the writer,
// gives the task's apply step the same nulls that the written text holds.
Json finite_or_null(double number) {
  return std::isfinite(number) ? Json(number) : Json(nullptr);
}

Json probabilities_json(const std::map<std::string, double>& probabilities) {
  Json out = Json::object();
  for (const auto& [name, probability] : probabilities) out[name] = finite_or_null(probability);
  return out;
}

// Legend values are documents of the service's own; a non-finite number anywhere in them is
// written as null like every other.
Json finite_numbers(const Json& value) {
  // Rebuilds containers member by member, so {"a":[1.5,NaN]} becomes {"a":[1.5,null]}. Integers,
  // strings, booleans and null reach the last line and are copied unchanged.
  if (value.is_number_float()) return finite_or_null(value.get<double>());
  if (value.is_object()) {
    Json out = Json::object();
    for (const auto& [key, member] : value.items()) out[key] = finite_numbers(member);
    return out;
  }
  if (value.is_array()) {
    Json out = Json::array();
    for (const auto& member : value) out.push_back(finite_numbers(member));
    return out;
  }
  return value;
}

// Visitor for std::visit in raw_answers_json, with one overload per kind of answer. The "type"
// member is what tells the shapes apart in the stored document.
struct AnswerJson {
  Json operator()(const NoulAnswer& answer) const {
    return Json{{"type", "noul"}, {"noul", finite_or_null(answer.noul)}};
  }
  Json operator()(const ChoiceAnswer& answer) const {
    return Json{{"type", "choice"},
                {"choice", answer.choice},
                {"probabilities", probabilities_json(answer.probabilities)},
                {"confidence", finite_or_null(answer.confidence)}};
  }
  Json operator()(const ScoreAnswer& answer) const {
    Json legend = Json::object();
    for (const auto& [name, value] : answer.legend) legend[name] = finite_numbers(value);
    return Json{{"type", "score"},
                {"score", finite_or_null(answer.score)},
                {"legend", std::move(legend)},
                {"probabilities", probabilities_json(answer.probabilities)},
                {"confidence", finite_or_null(answer.confidence)}};
  }
};

// The answers are the service's word: only those to questions this run asked go further.
Answers asked_answers(const Questions& questions, Answers answers) {
  // If only "a" was asked and "a" and "b" come back, just "a" is kept. A question left unanswered
  // is not filled in, so a task's derive must cope with a missing name.
  Answers asked;
  for (auto& [name, answer] : answers) {
    if (questions.contains(name)) asked.emplace(name, std::move(answer));
  }
  return asked;
}

// These two kinds mean the client gave up before sending, so run_judgment gives the attempt back.
// Any other error leaves it counted.
bool request_not_sent(const TessaronError& error) {
  return error.kind == TessaronError::Kind::NotConfigured ||
         error.kind == TessaronError::Kind::Busy;
}

}  // namespace

Json raw_answers_json(const Answers& answers) {
  Json out = Json::object();
  for (const auto& [name, answer] : answers) out[name] = std::visit(AnswerJson{}, answer);
  // A trial run only: dump throws on a string that is not valid UTF-8. One such string turns the
  // whole document into null, not just its own answer.
  try {
    (void)out.dump();
  } catch (const Json::exception&) {
    return Json(nullptr);
  }
  return out;
}

void run_judgment(const JudgmentEngine& engine, const db::AiJudgmentRow& judgment,
                  std::optional<std::chrono::steady_clock::duration> permit_wait) {
  auto log = log::get(kJudgmentServiceLogTarget);
  auto kind = parse_judgment_kind(judgment.kind);
  // An unreadable kind and a kind without a task end in the same failure, before a permit is taken
  // or an attempt counted.
  const JudgmentTask* task = kind ? engine.task(*kind) : nullptr;
  if (task == nullptr) {
    mark_judgment_failed(engine, judgment,
                         fmt::format("no handler registered for kind {}", judgment.kind));
    return;
  }

  // Built before the permit is requested, so preparing the questions occupies no service slot.
  auto [state, questions] = task->questions(judgment.input);

  FifoSemaphore& permits = engine.background_permits();
  // Besides a timeout, this covers the semaphore being closed by the engine's destructor. The row
  // has not been touched yet, so no attempt is used up.
  if (permits.acquire(permit_wait) != FifoSemaphore::Outcome::Acquired) {
    log->warn("AI judgment {} ({}) not started: background queue full; left for the retry sweep",
              judgment.id, judgment.kind);
    return;
  }
  // Takes over the slot acquired above, so the early returns below release it too.
  SemaphorePermit permit(permits);

  // Claimed only once the permit is held, so a run that gives up waiting costs no attempt.
  auto claimed = engine.judgments().claim_attempt(judgment.id, judgment.input_hash);
  if (!claimed) {
    log->error("Could not count AI judgment {} attempt: {}", judgment.id, claimed.error());
    return;
  }
  // No error, but no claim either: going on would call the service for a row this run does not
  // hold.
  if (!*claimed) return;

  // The state is given away, but the questions are still needed to filter the answers.
  auto answered = engine.client().call_tessaron(std::move(state), questions);
  // Nothing after the call needs the service: deriving, storing and applying hold no slot.
  permit.reset();

  if (!answered) {
    // The attempt was counted before the call. Without the refund, a busy or unconfigured client
    // would use up attempts on requests that never left.
    if (request_not_sent(answered.error())) {
      auto refunded = engine.judgments().refund_attempt(judgment.id, judgment.input_hash);
      if (!refunded) {
        log->error("Could not refund AI judgment {} attempt: {}", judgment.id, refunded.error());
      }
    }
    // Runs after a refund as well, and even when the refund itself failed.
    mark_judgment_failed(engine, judgment, answered.error().message());
    return;
  }

  Answers answers = asked_answers(questions, std::move(answered->answers));
  db::JudgmentResult result{
      .model = answered->model,
      .input_tokens = std::nullopt,
      .raw_answers = raw_answers_json(answers),
      .derived = task->derive(judgment.input, answers),
  };
  // The count arrives as unsigned 32-bit and is stored as signed: 2147483647 is kept, while
  // 2147483648 leaves the field empty instead of turning negative.
  if (answered->usage.input_tokens <=
      static_cast<std::uint32_t>(std::numeric_limits<std::int32_t>::max())) {
    result.input_tokens = static_cast<std::int32_t>(answered->usage.input_tokens);
  }

  store_judgment_result(engine, judgment, std::move(result), *task);
}

void store_judgment_result(const JudgmentEngine& engine, const db::AiJudgmentRow& judgment,
                           db::JudgmentResult result, const JudgmentTask& task) {
  auto log = log::get(kJudgmentServiceLogTarget);
  // The result is not moved here, since its fields go into the completed row below.
  auto stored = engine.judgments().mark_done(judgment.id, judgment.input_hash, result);
  if (!stored) {
    log->error("Could not store AI judgment {} result: {}", judgment.id, stored.error());
    return;
  }
  // Another run finished the row, or it was re-queued or withdrawn: that outcome stands.
  if (!*stored) return;

  // Patched from the row the run was given, not read again. Fields not set below keep their values
  // from before the attempt was claimed.
  db::AiJudgmentRow completed = judgment;
  completed.status = "done";
  completed.model = std::move(result.model);
  completed.raw_answers = std::move(result.raw_answers);
  completed.derived = std::move(result.derived);
  completed.input_tokens = result.input_tokens;
  completed.error = std::nullopt;
  completed.completed_at = now();
  // The result is already stored, so a failing apply step is only logged and the row stays done.
  if (auto applied = task.apply(completed); !applied) {
    log->error("AI judgment {} ({}) apply step failed: {}", judgment.id, judgment.kind,
               applied.error());
  }
}

void mark_judgment_failed(const JudgmentEngine& engine, const db::AiJudgmentRow& judgment,
                          std::string_view error_text) {
  auto log = log::get(kJudgmentServiceLogTarget);
  auto marked = engine.judgments().mark_failed(judgment.id, judgment.input_hash, error_text);
  if (!marked) {
    log->error("Could not mark AI judgment {} failed: {}", judgment.id, marked.error());
    return;
  }
  // Names only the id and kind; the error text is handed to the store alone.
  log->warn("AI judgment {} ({}) failed", judgment.id, judgment.kind);
}

}  // namespace quorvel::logic::judgment
