// The judgments asked of the outside AI service, as `ai_judgments` keeps them: one row per
// subject (an approval request, a flag, ...) and kind of question, with the service's answer
// once it came. This server only reads them; the rows are written by the judgment runner.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/pool.hpp"

namespace quorvel::db {

// One row, the columns in table order (the retry bookkeeping left out).
struct AiJudgmentRow {
  Uuid id;
  Uuid team_id;
  std::string subject_type;  // "approval_request", "feature", ...
  Uuid subject_id;
  std::string kind;    // "approval_risk", "justification", "flag_kind"
  std::string status;  // "pending", "done", "failed", "skipped"
  std::int32_t attempts = 0;
  nlohmann::json input;
  std::string input_hash;
  std::optional<std::string> model;
  std::optional<nlohmann::json> raw_answers;
  std::optional<nlohmann::json> derived;
  std::optional<std::int32_t> input_tokens;
  std::optional<std::string> error;
  Timestamp created_at{};
  std::optional<Timestamp> completed_at;
  bool operator==(const AiJudgmentRow&) const = default;
};

class AiJudgmentRepository {
 public:
  explicit AiJudgmentRepository(std::shared_ptr<Pool> pool);

  // The judgments of this kind about any of the subjects, at most one per subject, in no
  // particular order. No ids: no statement, no rows.
  Result<std::vector<AiJudgmentRow>> find_for_subjects(std::string_view subject_type,
                                                       std::span<const Uuid> subject_ids,
                                                       std::string_view kind) const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
