/*
 * Queues AI judgments in `ai_judgments` and moves each row between pending, failed, done and
 * skipped with single conditional UPDATEs. upsert_pending returns the id and input hash that a run
 * then passes back: claim_attempt counts the try, mark_done or mark_failed records how it ended,
 * and refund_attempt undoes the count. claim_retryable hands failed and long-pending rows out
 * again. The object holds nothing but the pool, so overlapping runs are kept apart by the WHERE
 * clauses alone, and a false answer means that no row matched them. Statements that return rows
 * share one column list and one decoder, which have to change together.
 */
#include "database/integrations/ai_judgment.hpp"

#include <fmt/format.h>

#include <stdexcept>
#include <utility>

#include <pqxx/pqxx>

#include "database/columns.hpp"
#include "database/error_mapping.hpp"
#include "database/failure.hpp"
#include "database/row_results.hpp"

namespace quorvel::db {
namespace {

// Every statement that gives rows back selects exactly these, decoded by name.
constexpr std::string_view kJudgmentColumns =
    "id, team_id, subject_type, subject_id, kind, status, attempts, input, input_hash, model, "
    "raw_answers, derived, input_tokens, error, created_at, completed_at";

// The conflict branch resets the subject's row whatever its status or input, keeping its id.
const std::string kUpsertPendingSql = fmt::format(
    "INSERT INTO ai_judgments (id, team_id, subject_type, subject_id, kind, status, attempts, "
    "input, input_hash) VALUES ($1, $2, $3, $4, $5, 'pending', 0, $6, $7) "
    "ON CONFLICT (subject_type, subject_id, kind) DO UPDATE SET team_id = EXCLUDED.team_id, "
    "status = 'pending', attempts = 0, claims = 0, claimed_at = NULL, input = EXCLUDED.input, "
    "input_hash = EXCLUDED.input_hash, model = NULL, raw_answers = NULL, derived = NULL, "
    "input_tokens = NULL, error = NULL, created_at = NOW(), completed_at = NULL "
    "RETURNING {}",
    kJudgmentColumns);

// One statement each, so that two runs of one row can never both take the last attempt.
constexpr std::string_view kClaimAttemptSql =
    "UPDATE ai_judgments SET attempts = attempts + 1 "
    "WHERE id = $1 AND input_hash = $2 AND status IN ('pending', 'failed') AND attempts < $3";

// Status-blind on purpose: a run whose request never left gives its attempt back even when an
// overlapping run has finished the row meanwhile.
constexpr std::string_view kRefundAttemptSql =
    "UPDATE ai_judgments SET attempts = attempts - 1 "
    "WHERE id = $1 AND input_hash = $2 AND attempts > 0";

// The id survives a re-queue, so the hash is what stops a late run from storing its answer on a
// row that now holds another input. A failed row is accepted too, so a slow run can still finish
// after an overlapping one reported failure; its error is then cleared.
constexpr std::string_view kMarkDoneSql =
    "UPDATE ai_judgments SET status = 'done', model = $3, raw_answers = $4, derived = $5, "
    "input_tokens = $6, error = NULL, completed_at = NOW() "
    "WHERE id = $1 AND input_hash = $2 AND status IN ('pending', 'failed')";

// Failed is not a final state: completed_at is left alone and the row stays open to claim_attempt,
// mark_done and the retry sweep. The attempt count does not change here, because claim_attempt has
// already raised it.
constexpr std::string_view kMarkFailedSql =
    "UPDATE ai_judgments SET status = 'failed', error = $3 "
    "WHERE id = $1 AND input_hash = $2 AND status IN ('pending', 'failed')";

// Keyed by the subject, not the input: a withdrawal holds whatever was queued last.
constexpr std::string_view kSkipSubjectSql =
    "UPDATE ai_judgments SET status = 'skipped', error = $4, completed_at = NOW() "
    "WHERE subject_type = $1 AND subject_id = $2 AND kind = $3 "
    "AND status IN ('pending', 'failed')";

// The three columns compared here are the conflict key of the upsert, which keeps them unique, so
// at most one row comes back.
const std::string kFindForSubjectSql = fmt::format(
    "SELECT {} FROM ai_judgments WHERE subject_type = $1 AND subject_id = $2 AND kind = $3",
    kJudgmentColumns);

// The ids travel as one array parameter, so the statement text is the same for any number of them.
// An id listed twice still gives its row once, and a subject without a judgment is simply absent.
const std::string kFindForSubjectsSql = fmt::format(
    "SELECT {} FROM ai_judgments "
    "WHERE subject_type = $1 AND subject_id = ANY($2::uuid[]) AND kind = $3",
    kJudgmentColumns);

// The inner selection locks what it takes and passes over rows that another process's sweep
// holds, so that sweeps on one database take disjoint rows.
const std::string kClaimRetryableSql = fmt::format(
    "UPDATE ai_judgments SET claims = claims + 1, claimed_at = NOW() WHERE id IN ("
    "SELECT id FROM ai_judgments "
    "WHERE ((status = 'pending' AND created_at < NOW() - INTERVAL '2 minutes') "
    "OR status = 'failed') "
    "AND attempts < $1 AND claims < $2 "
    "AND (claimed_at IS NULL OR claimed_at < NOW() - INTERVAL '2 minutes') "
    "ORDER BY created_at ASC LIMIT $3 FOR UPDATE SKIP LOCKED) "
    "RETURNING {}",
    kJudgmentColumns);

// The NULL check has to come first, since converting a NULL field to a plain integer throws in
// pqxx.
std::optional<std::int32_t> read_optional_judgment_int32(const pqxx::field& field) {
  if (field.is_null()) return std::nullopt;
  return field.as<std::int32_t>();
}

// Looks columns up by name, so their order in the SELECT list is free, but a name missing from
// kJudgmentColumns throws at run time. The initialisers below must follow the declaration order of
// AiJudgmentRow, as C++ requires.
AiJudgmentRow decode_ai_judgment_row(const pqxx::row& row) {
  auto input = read_optional_json(row["input"]);
  if (!input) throw std::runtime_error("ai_judgments.input is NULL");
  return AiJudgmentRow{
      .id = read_uuid(row["id"]),
      .team_id = read_uuid(row["team_id"]),
      .subject_type = read_text(row["subject_type"]),
      .subject_id = read_uuid(row["subject_id"]),
      .kind = read_text(row["kind"]),
      .status = read_text(row["status"]),
      .attempts = row["attempts"].as<std::int32_t>(),
      .input = std::move(*input),
      .input_hash = read_text(row["input_hash"]),
      .model = read_optional_text(row["model"]),
      .raw_answers = read_optional_json(row["raw_answers"]),
      .derived = read_optional_json(row["derived"]),
      .input_tokens = read_optional_judgment_int32(row["input_tokens"]),
      .error = read_optional_text(row["error"]),
      .created_at = read_timestamp(row["created_at"]),
      .completed_at = read_optional_timestamp(row["completed_at"]),
  };
}

// A document that cannot be written as JSON text (a string that is not UTF-8) fails like a
// statement would, through the error mapping, instead of escaping as an exception.
Result<std::string> judgment_json_text(const nlohmann::json& value) {
  try {
    return value.dump();
  } catch (const std::exception& error) {
    return std::unexpected(map_database_error(database_error(error)));
  }
}

// Keeps a database failure apart from an update that matched nothing: the first is returned as an
// error, the second as false.
Result<bool> judgment_row_changed(Result<pqxx::result> outcome) {
  auto rows = affected_rows(std::move(outcome));
  if (!rows) return std::unexpected(std::move(rows).error());
  return *rows > 0;
}

}  // namespace

AiJudgmentRepository::AiJudgmentRepository(std::shared_ptr<Pool> pool) : pool_(std::move(pool)) {}

// The fresh UUID is used only when the row is inserted; on a conflict the stored id stays and is
// the one returned. Callers therefore need to take the id from the result.
Result<AiJudgmentRow> AiJudgmentRepository::upsert_pending(const NewAiJudgment& judgment) const {
  // Serialised before the statement runs, so an input that cannot be written leaves an existing
  // row as it was.
  auto input = judgment_json_text(judgment.input);
  if (!input) return std::unexpected(std::move(input).error());
  auto row = one_row(pool_->exec(kUpsertPendingSql, Uuid::v4(), judgment.team_id,
                                 judgment.subject_type, judgment.subject_id, judgment.kind, *input,
                                 judgment.input_hash));
  if (!row) return std::unexpected(std::move(row).error());
  return decoded([&] { return decode_ai_judgment_row(*row); });
}

// The limit is tested in the same UPDATE that raises the count: with a maximum of 3, rows at 0, 1
// and 2 attempts pass and become 1, 2 and 3, and the next call answers false.
Result<bool> AiJudgmentRepository::claim_attempt(const Uuid& id,
                                                 std::string_view input_hash) const {
  return judgment_row_changed(pool_->exec(kClaimAttemptSql, id, input_hash, kMaxJudgmentAttempts));
}

// The count cannot drop below zero: if the row was re-queued with the same input meanwhile, its
// attempts are back at 0 and a late refund changes nothing and answers false.
Result<bool> AiJudgmentRepository::refund_attempt(const Uuid& id,
                                                  std::string_view input_hash) const {
  return judgment_row_changed(pool_->exec(kRefundAttemptSql, id, input_hash));
}

Result<bool> AiJudgmentRepository::mark_done(const Uuid& id, std::string_view input_hash,
                                             const JudgmentResult& result) const {
  // Both documents are turned into text before the UPDATE, so a failure in either leaves the row
  // unfinished rather than half filled.
  auto raw_answers = judgment_json_text(result.raw_answers);
  if (!raw_answers) return std::unexpected(std::move(raw_answers).error());
  auto derived = judgment_json_text(result.derived);
  if (!derived) return std::unexpected(std::move(derived).error());
  return judgment_row_changed(pool_->exec(kMarkDoneSql, id, input_hash, result.model, *raw_answers, *derived,
                             result.input_tokens));
}

Result<bool> AiJudgmentRepository::mark_failed(const Uuid& id, std::string_view input_hash,
                                               std::string_view error) const {
  return judgment_row_changed(pool_->exec(kMarkFailedSql, id, input_hash, error));
}

// The reason goes into the error column. A skipped row no longer matches claim_attempt, mark_done,
// mark_failed or the sweep, so a run still under way cannot overwrite the withdrawal;
// upsert_pending can reopen the row. A finished judgment is left untouched and gives false.
Result<bool> AiJudgmentRepository::skip_subject(std::string_view subject_type,
                                                const Uuid& subject_id, std::string_view kind,
                                                std::string_view reason) const {
  return judgment_row_changed(pool_->exec(kSkipSubjectSql, subject_type, subject_id, kind, reason));
}

Result<std::optional<AiJudgmentRow>> AiJudgmentRepository::find_for_subject(
    std::string_view subject_type, const Uuid& subject_id, std::string_view kind) const {
  return row_results::first<AiJudgmentRow>(
      pool_->exec(kFindForSubjectSql, subject_type, subject_id, kind), decode_ai_judgment_row);
}

Result<std::vector<AiJudgmentRow>> AiJudgmentRepository::find_for_subjects(
    std::string_view subject_type, std::span<const Uuid> subject_ids, std::string_view kind) const {
  if (subject_ids.empty()) return std::vector<AiJudgmentRow>{};
  return row_results::all<AiJudgmentRow>(
      pool_->exec(kFindForSubjectsSql, subject_type,
                  std::vector<Uuid>(subject_ids.begin(), subject_ids.end()), kind),
      decode_ai_judgment_row);
}

// Raises claims, not attempts, and leaves the status alone. The separate limit ends the pick-ups
// of a row whose attempts keep being refunded: after 10 claims it is passed over until
// upsert_pending resets it. For example, a row queued at 12:00 is ignored at 12:01, taken at 12:03
// and not taken again before 12:05. The ordering decides which rows fall within the limit;
// RETURNING does not promise to give them back in that order.
Result<std::vector<AiJudgmentRow>> AiJudgmentRepository::claim_retryable(
    std::int64_t limit) const {
  return row_results::all<AiJudgmentRow>(
      pool_->exec(kClaimRetryableSql, kMaxJudgmentAttempts, kMaxJudgmentClaims, limit),
      decode_ai_judgment_row);
}

}  // namespace quorvel::db
