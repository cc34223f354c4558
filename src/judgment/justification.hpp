// The AI judgment service as the services that record a change's written reason see it. No AI
// client is built into this server yet, so no implementation exists and every holder keeps an
// empty handle; a reason is then judged by nobody.
#pragma once

#include <string>
#include <string_view>

#include "core/uuid.hpp"

namespace quorvel::judgment {

// One reason to judge: whose it is (the team), what it justifies (the subject), and of which
// kind of change.
struct JustificationCheck {
  Uuid team_id;
  std::string_view subject_type;  // "activity": the activity record of the change
  Uuid subject_id;
  std::string flag_key;
  std::string reason;
  std::string_view reason_kind;  // "stage_change", ...
};

class JudgmentService {
 public:
  virtual ~JudgmentService() = default;
  // Records the verdict on the reason, or queues its judgment. It never fails its caller: its
  // own failures are logged where they happen.
  virtual void record_justification_check(const JustificationCheck& check) const = 0;
};

}  // namespace quorvel::judgment
