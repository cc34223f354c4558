// The judgments asked of the outside AI service, as `ai_judgments` keeps them: one row per
// subject (an approval request, a flag, ...) and kind of question, its input and the input's
// content hash, its state in the run (status, attempts, claims) and, once finished, the
// service's answer and the derived result. Every statement runs alone on a pooled connection.
// Subject types and kinds are passed as their stored texts ("approval_request", "flag_kind").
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

// A judgment to (re)queue as pending.
struct NewAiJudgment {
  std::string input_hash;
  nlohmann::json input;
  Uuid team_id;
  Uuid subject_id;
  std::string kind;
  std::string subject_type;
};

// What a finished run stores.
struct JudgmentResult {
  std::string model;
  std::optional<std::int32_t> input_tokens;
  nlohmann::json raw_answers;
  nlohmann::json derived;
};

// The runs one input may make that reach the service, and the retry sweep's pick-ups of one
// input; both fixed here.
inline constexpr std::int32_t kMaxJudgmentAttempts = 3;
inline constexpr std::int32_t kMaxJudgmentClaims = 10;

class AiJudgmentRepository {
 public:
  explicit AiJudgmentRepository(std::shared_ptr<Pool> pool);

  // Inserts the pending row, or resets the subject's row of that kind to pending whatever its
  // status (same id, the new team); answers the row as stored.
  Result<AiJudgmentRow> upsert_pending(const NewAiJudgment& judgment) const;
  // The conditional updates of a run, keyed by id and input hash; each answers whether a row
  // changed (false is no error: the row was finished, skipped or re-queued meanwhile).
  Result<bool> claim_attempt(const Uuid& id, std::string_view input_hash) const;
  Result<bool> refund_attempt(const Uuid& id, std::string_view input_hash) const;
  Result<bool> mark_done(const Uuid& id, std::string_view input_hash,
                         const JudgmentResult& result) const;
  Result<bool> mark_failed(const Uuid& id, std::string_view input_hash,
                           std::string_view error) const;
  // Withdraws the subject's pending or failed judgment of that kind, whatever its input.
  Result<bool> skip_subject(std::string_view subject_type, const Uuid& subject_id,
                            std::string_view kind, std::string_view reason) const;
  Result<std::optional<AiJudgmentRow>> find_for_subject(std::string_view subject_type,
                                                        const Uuid& subject_id,
                                                        std::string_view kind) const;

  // The judgments of this kind about any of the subjects, at most one per subject, in no
  // particular order. No ids: no statement, no rows.
  Result<std::vector<AiJudgmentRow>> find_for_subjects(std::string_view subject_type,
                                                       std::span<const Uuid> subject_ids,
                                                       std::string_view kind) const;
  // The retry sweep's pick-up: at most `limit` failed rows, or pending ones queued more than 2
  // minutes ago, with attempts and claims left and no pick-up in the last 2 minutes, oldest
  // first, skipping rows other transactions lock; each gets one more claim.
  Result<std::vector<AiJudgmentRow>> claim_retryable(std::int64_t limit) const;

  std::unique_ptr<AiJudgmentRepository> rebind() const {
    return std::make_unique<AiJudgmentRepository>(pool_);
  }

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
