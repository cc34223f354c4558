// The AI judgments as the services and handlers that make changes see them: the written reason
// of a change to judge, an approval request's risk to assess or to withdraw. It exists only
// when the server has an AI client (and so a judgment engine); every holder keeps an empty
// handle otherwise, and nothing is judged. None of its calls fails the change it follows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"
#include "logic/judgment/justification.hpp"
#include "logic/judgment/service.hpp"

namespace quorvel::logic::judgment {

// One reason to judge: whose it is (the team), the record it belongs to (the subject), and the
// kind of change.
struct JustificationCheck {
  Uuid team_id;
  JudgmentSubjectType subject_type = JudgmentSubjectType::Activity;
  Uuid subject_id;
  std::optional<std::string> flag_key;
  std::string reason;
  ReasonKind reason_kind = ReasonKind::StageChange;
};

// Registers the approval-risk task, then the justification task, each over repositories of its
// own on the pool.
void register_change_judgment_tasks(JudgmentEngine& engine, const std::shared_ptr<db::Pool>& pool);

class JudgmentService {
 public:
  explicit JudgmentService(std::shared_ptr<const JudgmentEngine> engine);

  const JudgmentEngine& engine() const { return *engine_; }

  // Records the verdict on the reason, or queues its judgment (record_justification_check).
  void record_justification_check(const JustificationCheck& check) const;

  // Whether the team has the approval-risk judgment on; an unreadable setting is logged and
  // counts as off.
  bool approval_risk_enabled(const Uuid& team_id) const;
  // Queues the risk assessment of a committed request with its facts; the row's id.
  Result<Uuid> queue_approval_risk(const Uuid& team_id, const Uuid& request_id, Json facts) const;
  // Withdraws the request's assessment while it is still pending or failed; whether it was.
  Result<bool> withdraw_approval_risk(const Uuid& request_id, std::string_view reason) const;

 private:
  std::shared_ptr<const JudgmentEngine> engine_;
};

}  // namespace quorvel::logic::judgment
