#include "database/integrations/ai_judgment.hpp"

#include <utility>

#include <pqxx/pqxx>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kFindJudgmentsForSubjectsSql = R"(
  SELECT id, team_id, subject_type, subject_id, kind, status, attempts, input, input_hash, model,
         raw_answers, derived, input_tokens, error, created_at, completed_at
  FROM ai_judgments
  WHERE subject_type = $1 AND subject_id = ANY($2::uuid[]) AND kind = $3)";

std::optional<std::int32_t> read_optional_int32(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  return field.as<std::int32_t>();
}

AiJudgmentRow decode_ai_judgment_row(const pqxx::row& row) {
  return AiJudgmentRow{
      .id = read_uuid(row["id"]),
      .team_id = read_uuid(row["team_id"]),
      .subject_type = read_text(row["subject_type"]),
      .subject_id = read_uuid(row["subject_id"]),
      .kind = read_text(row["kind"]),
      .status = read_text(row["status"]),
      .attempts = row["attempts"].as<std::int32_t>(),
      .input = read_optional_json(row["input"]).value_or(nlohmann::json()),
      .input_hash = read_text(row["input_hash"]),
      .model = read_optional_text(row["model"]),
      .raw_answers = read_optional_json(row["raw_answers"]),
      .derived = read_optional_json(row["derived"]),
      .input_tokens = read_optional_int32(row["input_tokens"]),
      .error = read_optional_text(row["error"]),
      .created_at = read_timestamp(row["created_at"]),
      .completed_at = read_optional_timestamp(row["completed_at"]),
  };
}

}  // namespace

AiJudgmentRepository::AiJudgmentRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

Result<std::vector<AiJudgmentRow>> AiJudgmentRepository::find_for_subjects(
    std::string_view subject_type, std::span<const Uuid> subject_ids, std::string_view kind) const {
  if (subject_ids.empty()) return std::vector<AiJudgmentRow>{};
  auto rows = mapped(pool_->exec(kFindJudgmentsForSubjectsSql, std::string(subject_type),
                                 std::vector<Uuid>(subject_ids.begin(), subject_ids.end()),
                                 std::string(kind)));
  if (!rows) return std::unexpected(std::move(rows).error());
  return decoded([&] {
    std::vector<AiJudgmentRow> judgments;
    judgments.reserve(rows->size());
    for (const auto& row : *rows) judgments.push_back(decode_ai_judgment_row(row));
    return judgments;
  });
}

}  // namespace quorvel::db

// Placeholders until the store's writes land: nothing is stored, nothing is found.
namespace quorvel::db {

Result<AiJudgmentRow> AiJudgmentRepository::upsert_pending(const NewAiJudgment& judgment) const {
  return std::unexpected(ServiceError::not_found(judgment.team_id));
}
Result<bool> AiJudgmentRepository::claim_attempt(const Uuid&, std::string_view) const {
  return false;
}
Result<bool> AiJudgmentRepository::refund_attempt(const Uuid&, std::string_view) const {
  return false;
}
Result<bool> AiJudgmentRepository::mark_done(const Uuid&, std::string_view,
                                             const JudgmentResult&) const {
  return false;
}
Result<bool> AiJudgmentRepository::mark_failed(const Uuid&, std::string_view,
                                               std::string_view) const {
  return false;
}
Result<bool> AiJudgmentRepository::skip_subject(std::string_view, const Uuid&, std::string_view,
                                                std::string_view) const {
  return false;
}
Result<std::optional<AiJudgmentRow>> AiJudgmentRepository::find_for_subject(
    std::string_view, const Uuid&, std::string_view) const {
  return std::optional<AiJudgmentRow>{};
}
Result<std::vector<AiJudgmentRow>> AiJudgmentRepository::claim_retryable(std::int64_t) const {
  return std::vector<AiJudgmentRow>{};
}

}  // namespace quorvel::db
