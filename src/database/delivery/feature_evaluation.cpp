/*
 * Stores feature evaluations so that an event delivered again is kept once. Each evaluation is
 * hashed over a fixed JSON text, and the hash goes into ingest_fingerprint, where the insert's
 * conflict clause skips a row that is already there. A single insert then answers with the stored
 * row, whereas a batch returns just the rows it added. Batches are cut into chunks within one
 * transaction and retried whole after a deadlock. The column list, the parameter order and the
 * column count have to change together, since the placeholders are numbered from the count alone.
 */
#include "database/delivery/feature_evaluation.hpp"

#include <cstring>
#include <pqxx/field>
#include <pqxx/result>
#include <span>
#include <string_view>
#include <utility>

#include "crypto/hash.hpp"
#include "database/columns.hpp"
#include "database/failure.hpp"
#include "database/params.hpp"
#include "database/pool.hpp"
#include "database/transaction.hpp"

namespace quorvel::db {
namespace {

// Must equal the number of columns in kInsertEvaluationHead and of values append_evaluation_params
// pushes. PostgreSQL accepts at most 65535 parameters per statement, so with 13 columns a chunk
// can hold 5041 rows at the very most.
constexpr std::size_t kEvaluationInsertColumns = 13;

constexpr std::string_view kInsertEvaluationHead =
    "INSERT INTO feature_evaluations (feature_key, environment_id, client_id, evaluated_at, "
    "evaluation_result, evaluation_context, user_context, prior_assignment, evaluation_success, "
    "evaluation_value, variant, ingest_fingerprint, source) VALUES ";

// A skipped row is not returned, so an empty result means a duplicate, not a failure. This also
// covers two equal events within one statement: one is inserted, the other skipped.
constexpr std::string_view kInsertEvaluationTail =
    " ON CONFLICT (ingest_fingerprint) DO NOTHING RETURNING *";

constexpr std::string_view kEvaluationByFingerprintSql = R"(
  SELECT id, feature_key, environment_id, client_id, evaluated_at, evaluation_result,
         evaluation_context, user_context, prior_assignment, created_at, evaluation_success,
         evaluation_value, variant, ingest_fingerprint
  FROM feature_evaluations
  WHERE ingest_fingerprint = $1)";

// Ids that name no environment match no row and so do not count; only an existing environment of
// another team makes this true.
constexpr std::string_view kOtherTeamEnvironmentSql = R"(
  SELECT EXISTS (SELECT 1 FROM environments WHERE id = ANY($2::uuid[]) AND team_id <> $1))";

// The text of the client's own failure when a row that must exist is gone.
constexpr std::string_view kEvaluationRowMissing =
    "no rows returned by a query that expected to return at least one row";

std::string dump_evaluation_json(const nlohmann::json& value) {
  // Invalid UTF-8 cannot reach the table (the server refuses it), so replacing it here only
  // keeps the writer from throwing before the statement reports the real failure.
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Going through the JSON writer escapes quotes and control characters, so a value cannot imitate
// the end of its field and make two different events hash alike.
void append_fingerprint_string(std::string& out, std::string_view text) {
  out += dump_evaluation_json(nlohmann::json(text));
}

// The text starts as a lone brace, so a size above 1 means that a field is already there and a
// comma is due. The key is not escaped, which suits the fixed names passed here.
void append_fingerprint_key(std::string& out, std::string_view key) {
  if (out.size() > 1) out += ',';
  out += '"';
  out += key;
  out += "\":";
}

void append_fingerprint_optional_string(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    append_fingerprint_string(out, *text);
  } else {
    out += "null";
  }
}

void append_fingerprint_optional_json(std::string& out, const std::optional<nlohmann::json>& v) {
  // nlohmann::json keeps object keys in a std::map, so nested keys come out in byte order.
  out += v ? dump_evaluation_json(*v) : "null";
}

// Whole milliseconds since the epoch, rounded towards the past.
std::int64_t fingerprint_unix_millis(Timestamp at) {
  // Integer division rounds towards zero, so times before 1970 need the extra step: -1500
  // microseconds gives -1 with remainder -500, hence -2. For 1500 the remainder is positive and
  // the result stays 1.
  const std::int64_t micros = to_unix_micros(at);
  std::int64_t millis = micros / 1000;
  if (micros % 1000 < 0) --millis;
  return millis;
}

Param json_param(const std::optional<nlohmann::json>& value) {
  if (!value) return std::nullopt;
  return dump_evaluation_json(*value);
}

// The order is that of the columns in kInsertEvaluationHead; a value out of place would bind to
// another column. It appends without clearing, so the rows of a chunk follow one another in a
// single vector.
void append_evaluation_params(std::vector<Param>& params, const NewFeatureEvaluation& evaluation,
                              std::string fingerprint) {
  params.push_back(to_param(evaluation.feature_key));
  params.push_back(to_param(evaluation.environment_id));
  params.push_back(to_param(evaluation.client_id));
  params.push_back(to_param(evaluation.evaluated_at));
  params.push_back(to_param(evaluation.evaluation_result));
  params.push_back(json_param(evaluation.evaluation_context));
  params.push_back(to_param(evaluation.user_context));
  params.push_back(to_param(evaluation.prior_assignment));
  params.push_back(to_param(evaluation.evaluation_success));
  params.push_back(json_param(evaluation.evaluation_value));
  params.push_back(to_param(evaluation.variant));
  params.push_back(std::move(fingerprint));
  params.push_back(to_param(evaluation.source));
}

// INSERT ... VALUES with `rows` tuples, numbered from $1 in every statement.
std::string insert_evaluations_sql(std::size_t rows) {
  std::string sql;
  sql.reserve(kInsertEvaluationHead.size() + kInsertEvaluationTail.size() + rows * 80);
  sql += kInsertEvaluationHead;
  std::size_t placeholder = 0;
  for (std::size_t row = 0; row < rows; ++row) {
    if (row > 0) sql += ", ";
    sql += '(';
    for (std::size_t column = 0; column < kEvaluationInsertColumns; ++column) {
      if (column > 0) sql += ", ";
      sql += '$';
      // The count runs on across tuples: two rows give $1 to $13, then $14 to $26, matching
      // parameters appended row after row.
      sql += std::to_string(++placeholder);
    }
    sql += ')';
  }
  sql += kInsertEvaluationTail;
  return sql;
}

// Built on first use and then shared, as each full chunk needs the same text.
const std::string& full_chunk_insert_sql() {
  static const std::string sql = insert_evaluations_sql(kEvaluationInsertChunk);
  return sql;
}

// How often a batch is tried when the database ends it to break a deadlock.
constexpr int kBatchDeadlockAttempts = 3;

// 40P01 is PostgreSQL's deadlock_detected. The kind is checked first so that database_failure is
// read only for database errors.
bool is_deadlock(const ServiceError& error) {
  return error.kind() == ErrorKind::DatabaseError && error.database_failure().sqlstate == "40P01";
}

bool row_has_column(const pqxx::row& row, const char* name) {
  for (const pqxx::field& field : row) {
    if (std::strcmp(field.name(), name) == 0) return true;
  }
  return false;
}

}  // namespace

// Builds a JSON object text field by field and hashes it with SHA-256. The order and spelling of
// the fields are part of the hash: altering either would make redelivered events miss the rows
// stored before, and they would be inserted a second time. The source is left out, so events that
// differ in it alone count as one.
std::string compute_ingest_fingerprint(const NewFeatureEvaluation& evaluation) {
  std::string text = "{";
  append_fingerprint_key(text, "feature_key");
  append_fingerprint_string(text, evaluation.feature_key);
  append_fingerprint_key(text, "environment_id");
  append_fingerprint_string(text, evaluation.environment_id);
  append_fingerprint_key(text, "client_id");
  append_fingerprint_string(text, evaluation.client_id.to_string());
  append_fingerprint_key(text, "evaluated_at_unix_ms");
  // With a dedupe key the time is written as 0, so a redelivery stamped later still gets the same
  // hash. Without one, times count by the millisecond: 1000100 and 1000900 microseconds both
  // become 1000.
  text += std::to_string(
      evaluation.ingest_dedupe_key ? 0 : fingerprint_unix_millis(evaluation.evaluated_at));
  append_fingerprint_key(text, "evaluation_result");
  text += evaluation.evaluation_result ? "true" : "false";
  append_fingerprint_key(text, "evaluation_context");
  append_fingerprint_optional_json(text, evaluation.evaluation_context);
  append_fingerprint_key(text, "user_context");
  append_fingerprint_optional_string(text, evaluation.user_context);
  append_fingerprint_key(text, "prior_assignment");
  text += evaluation.prior_assignment ? "true" : "false";
  append_fingerprint_key(text, "evaluation_success");
  text += evaluation.evaluation_success ? "true" : "false";
  append_fingerprint_key(text, "evaluation_value");
  append_fingerprint_optional_json(text, evaluation.evaluation_value);
  append_fingerprint_key(text, "variant");
  append_fingerprint_optional_string(text, evaluation.variant);
  // The field appears only when there is a key; it then keeps apart events that are otherwise
  // equal, which their time no longer does.
  if (evaluation.ingest_dedupe_key) {
    append_fingerprint_key(text, "ingest_dedupe_key");
    append_fingerprint_string(text, *evaluation.ingest_dedupe_key);
  }
  text += '}';
  return crypto::sha256_hex(text);
}

// Reads by name, because the insert's RETURNING * follows the table's own column order. The
// fingerprint query does not select source, and pqxx throws on a column the row lacks, hence the
// check; such a record carries no source.
FeatureEvaluationRecord decode_feature_evaluation_row(const pqxx::row& row) {
  return FeatureEvaluationRecord{
      .id = read_uuid(row["id"]),
      .feature_key = read_text(row["feature_key"]),
      .environment_id = read_text(row["environment_id"]),
      .client_id = read_uuid(row["client_id"]),
      .evaluated_at = read_timestamp(row["evaluated_at"]),
      .evaluation_result = row["evaluation_result"].as<bool>(),
      .evaluation_context = read_optional_json(row["evaluation_context"]),
      .user_context = read_optional_text(row["user_context"]),
      .prior_assignment = row["prior_assignment"].as<bool>(),
      .created_at = read_timestamp(row["created_at"]),
      .evaluation_success = row["evaluation_success"].as<bool>(),
      .evaluation_value = read_optional_json(row["evaluation_value"]),
      .variant = read_optional_text(row["variant"]),
      .ingest_fingerprint = read_optional_text(row["ingest_fingerprint"]),
      .source = row_has_column(row, "source") ? read_optional_text(row["source"]) : std::nullopt,
  };
}

FeatureEvaluationRepository::FeatureEvaluationRepository(std::shared_ptr<Pool> pool)
    : pool_(std::move(pool)) {}

Result<FeatureEvaluationRecord> FeatureEvaluationRepository::insert_evaluation(
    const NewFeatureEvaluation& evaluation) const {
  std::string fingerprint = compute_ingest_fingerprint(evaluation);
  std::vector<Param> params;
  params.reserve(kEvaluationInsertColumns);
  append_evaluation_params(params, evaluation, fingerprint);
  static const std::string insert_sql = insert_evaluations_sql(1);
  auto inserted = pool_->exec_bound(insert_sql, params);
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  if (!inserted->empty()) {
    return decode_evaluation_rows([&] { return decode_feature_evaluation_row((*inserted)[0]); });
  }
  // Someone stored the same event first: answer their row.
  auto existing = pool_->exec(kEvaluationByFingerprintSql, fingerprint);
  if (!existing) return std::unexpected(std::move(existing.error()));
  // The lookup is a statement of its own, so the row can be deleted between the conflict and this
  // read.
  if (existing->empty()) {
    return std::unexpected(
        ServiceError::database(DatabaseFailure{.message = std::string(kEvaluationRowMissing)}));
  }
  return decode_evaluation_rows([&] { return decode_feature_evaluation_row((*existing)[0]); });
}

Result<std::vector<FeatureEvaluationRecord>> FeatureEvaluationRepository::insert_evaluations_batch(
    const std::vector<NewFeatureEvaluation>& evaluations) const {
  if (evaluations.empty()) return std::vector<FeatureEvaluationRecord>{};
  // Each statement adds to the roll-up rows of its records in one order, but a batch of several
  // statements takes them chunk by chunk, so two writers of the same minutes can each wait for
  // the other. The database then fails one of them; nothing of it was stored, so it is written
  // again.
  for (int attempt = 1;; ++attempt) {
    auto stored = insert_batch_once(evaluations);
    // Success, a failure other than a deadlock, or the third attempt ends the loop, so a batch
    // runs at most three times, with no pause in between.
    if (stored || attempt == kBatchDeadlockAttempts || !is_deadlock(stored.error())) {
      return stored;
    }
  }
}

Result<std::vector<FeatureEvaluationRecord>> FeatureEvaluationRepository::insert_batch_once(
    const std::vector<NewFeatureEvaluation>& evaluations) const {
  std::vector<FeatureEvaluationRecord> stored;

  // One transaction for every chunk: a failing chunk leaves nothing of the batch behind, so a
  // batch is either stored (and announced) whole or not at all.
  auto tx = pool_->begin();
  if (!tx) return std::unexpected(std::move(tx.error()));

  const std::span<const NewFeatureEvaluation> all(evaluations);
  std::vector<Param> params;
  // With a chunk size of 100, for example, 250 evaluations would go out as 100, 100 and 50, the
  // minimum cutting the last one short.
  for (std::size_t start = 0; start < all.size(); start += kEvaluationInsertChunk) {
    const auto chunk = all.subspan(start, std::min(kEvaluationInsertChunk, all.size() - start));
    params.clear();
    params.reserve(chunk.size() * kEvaluationInsertColumns);
    for (const NewFeatureEvaluation& evaluation : chunk) {
      append_evaluation_params(params, evaluation, compute_ingest_fingerprint(evaluation));
    }
    // Only the last chunk of a batch can be shorter than the full statement made once.
    std::string partial_sql;
    if (chunk.size() < kEvaluationInsertChunk) partial_sql = insert_evaluations_sql(chunk.size());
    auto rows = tx->exec_bound(partial_sql.empty() ? full_chunk_insert_sql() : partial_sql, params);
    if (!rows) return std::unexpected(std::move(rows.error()));
    auto decoded_rows = decode_evaluation_rows([&] {
      for (const pqxx::row& row : *rows) stored.push_back(decode_feature_evaluation_row(row));
      return true;
    });
    if (!decoded_rows) return std::unexpected(std::move(decoded_rows.error()));
  }
  if (auto committed = tx->commit(); !committed) {
    return std::unexpected(std::move(committed.error()));
  }
  // Holds newly inserted rows only, so it can be shorter than the input, and a record's position
  // does not tell which evaluation it came from.
  return stored;
}

Result<bool> FeatureEvaluationRepository::names_other_team_environment(
    const Uuid& team_id, const std::vector<Uuid>& environment_ids) const {
  if (environment_ids.empty()) return false;
  auto rows = pool_->exec(kOtherTeamEnvironmentSql, team_id, environment_ids);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return decode_evaluation_rows([&] { return (*rows)[0][0].as<bool>(); });
}

std::unique_ptr<FeatureEvaluationRepository> FeatureEvaluationRepository::rebind() const {
  return std::make_unique<FeatureEvaluationRepository>(pool_);
}

}  // namespace quorvel::db
