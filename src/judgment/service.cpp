// Placeholder until the runner lands: the engine holds its parts, and nothing runs.
#include "judgment/service.hpp"

#include "core/blocking_pool.hpp"
#include "crypto/hash.hpp"

namespace quorvel::judgment {

// The returned views point at string literals, so they stay valid for the whole run. With no
// default label, a compiler can warn when a new kind has no text here.
std::string_view kind_text(JudgmentKind kind) {
  switch (kind) {
    case JudgmentKind::ApprovalRisk:
      return "approval_risk";
    case JudgmentKind::Justification:
      return "justification";
    case JudgmentKind::FlagKind:
      return "flag_kind";
  }
  return {};
}

// Inverts kind_text by comparing the text with the name of each listed kind, so the spellings live
// in one place. A new kind has to join this list as well as the switch in kind_text, or its own
// text is refused here.
std::expected<JudgmentKind, std::string> parse_judgment_kind(std::string_view text) {
  for (auto kind : {JudgmentKind::ApprovalRisk, JudgmentKind::Justification,
                    JudgmentKind::FlagKind}) {
    // The comparison is exact: "flag_kind" fails against the first two names and matches the
    // third, while "Flag_Kind" matches none and ends in the error.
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

// Picks the one field of the team's row that governs the feature. A value outside the listed
// features counts as switched off.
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
  return false;
}

// Links a judgment kind to the feature whose team switch governs it, so that switch_on can be
// asked about a kind. No kind leads to NlSearch, which has a switch but no judgment.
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

// The client may be an empty handle, which is what build_tessaron_client returns, and nothing here
// dereferences it. The permits start at the default until with_background_limit replaces them.
JudgmentEngine::JudgmentEngine(std::shared_ptr<const TessaronClient> client,
                               std::unique_ptr<db::AiJudgmentRepository> judgments,
                               std::unique_ptr<db::TeamAiSettingsRepository> settings)
    : client_(std::move(client)),
      judgments_(std::move(judgments)),
      settings_(std::move(settings)),
      background_permits_(std::make_unique<FifoSemaphore>(kDefaultBackgroundPermits)) {}

JudgmentEngine::~JudgmentEngine() = default;

// The task must not be null, as its kind is read for the key. That read comes before the
// assignment empties the pointer. A second task of the same kind replaces the first.
void JudgmentEngine::register_judgment_task(std::shared_ptr<const JudgmentTask> task) {
  tasks_[task->kind()] = std::move(task);
}

// Swaps in a new semaphore and destroys the old one, so call it during setup, before anything
// holds or awaits a permit. A limit of 0 becomes 1, since with no permits a waiter could never
// proceed.
void JudgmentEngine::with_background_limit(std::size_t permits) {
  background_permits_ = std::make_unique<FifoSemaphore>(std::max<std::size_t>(1, permits));
}

// Gives a borrowed pointer, or null for a kind without a registered task. The engine keeps the
// ownership, so registering another task of that kind can leave the pointer dangling.
const JudgmentTask* JudgmentEngine::task(JudgmentKind kind) const {
  auto found = tasks_.find(kind);
  return found == tasks_.end() ? nullptr : found->second.get();
}

void JudgmentEngine::spawn(std::function<void()> /*work*/) const {}

Result<Uuid> queue_judgment(const JudgmentEngine& /*engine*/, const Uuid& /*team_id*/,
                            JudgmentSubjectType /*subject_type*/, const Uuid& subject_id,
                            JudgmentKind /*kind*/, Json /*input*/) {
  return subject_id;
}

bool read_team_ai_settings(const JudgmentEngine& /*engine*/, const Uuid& /*team_id*/,
                           AiFeature /*feature*/) {
  return false;
}

// Hashes the serialised text, so a change in that text, such as a different order of array
// elements, gives a different hash.
std::string judgment_content_hash(const Json& value) { return crypto::sha256_hex(value.dump()); }

void run_judgment(const JudgmentEngine& /*engine*/, const db::AiJudgmentRow& /*judgment*/,
                  std::optional<std::chrono::steady_clock::duration> /*permit_wait*/) {}

void mark_judgment_failed(const JudgmentEngine& /*engine*/, const db::AiJudgmentRow& /*judgment*/,
                          std::string_view /*error_text*/) {}

Json raw_answers_json(const Answers& /*answers*/) { return Json::object(); }

}  // namespace quorvel::judgment
