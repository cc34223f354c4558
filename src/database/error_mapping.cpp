#include "database/error_mapping.hpp"

#include <array>
#include <string_view>

#include "database/failure.hpp"

namespace quorvel::db {
namespace {

constexpr std::string_view kNoRows =
    "no rows returned by a query that expected to return at least one row";

struct TriggerText {
  std::string_view first;
  std::string_view second;  // empty when the row searches for one text only
  std::string_view sentence;
};

// Searched in this order: every message of the third row also holds the texts of the fourth.
constexpr std::array<TriggerText, 4> kTriggerTexts = {{
    {"feature_stage_criteria selected variant", "", "Selected variant must exist for the feature"},
    {"feature_stage_contexts requires", "feature_stage_contexts references missing",
     "Stage contexts must belong to the same team as the feature stage"},
    {"features_pipeline_stages requires", "features_pipeline_stages references missing",
     "Stage environments must belong to the same team as the feature"},
    {"pipeline_stages requires", "pipeline_stages references missing",
     "Stage environments must belong to the same team as the pipeline"},
}};

bool contains(std::string_view text, std::string_view part) {
  return !part.empty() && text.find(part) != std::string_view::npos;
}

// Two more refusals of a criterion that bad input causes and that callers must be able to read:
// SPECIFIC_VARIANT without a variant, and allocation weights above 100 (raised by a trigger
// under PostgreSQL's generic code).
constexpr std::string_view kSpecificVariantConstraint = "check_specific_variant_set";
constexpr std::string_view kAllocationWeightText = "Total weight for criteria";
constexpr std::string_view kRaisedExceptionState = "P0001";
constexpr std::string_view kSpecificVariantSentence =
    "A criterion with SPECIFIC_VARIANT selection must name its selected variant";
constexpr std::string_view kAllocationWeightSentence =
    "The allocation weights of a criterion must not add up to more than 100";

// The failure as callers see it: the refusals bad input causes become their own kinds.
ServiceError translated_database_error(const ServiceError& failure) {
  const DatabaseFailure& db = failure.database_failure();

  if (db.sqlstate == "23505") {
    if (contains(db.constraint, "users_username_key")) {
      return ServiceError::already_exists("username");
    }
    if (contains(db.constraint, "users_email_key")) return ServiceError::already_exists("email");
    return ServiceError::already_exists("record");
  }
  if (db.sqlstate == "23503" || db.sqlstate == "23514") {
    for (const auto& trigger : kTriggerTexts) {
      if (contains(db.message, trigger.first) || contains(db.message, trigger.second)) {
        return ServiceError::invalid_input(std::string(trigger.sentence));
      }
    }
  }
  if (db.sqlstate == "23514" && db.constraint == kSpecificVariantConstraint) {
    return ServiceError::invalid_input(std::string(kSpecificVariantSentence));
  }
  if (db.sqlstate == kRaisedExceptionState && contains(db.message, kAllocationWeightText)) {
    return ServiceError::invalid_input(std::string(kAllocationWeightSentence));
  }
  return failure;
}

}  // namespace

ServiceError map_database_error(const ServiceError& failure) {
  if (failure.kind() != ErrorKind::DatabaseError) return failure;
  ServiceError mapped = translated_database_error(failure);
  log_failure(failure.database_failure(), mapped.kind());
  return mapped;
}

ServiceError no_row_error(std::optional<Uuid> record_id) {
  const DatabaseFailure failure{std::string(kNoRows), "", ""};
  if (record_id) {
    log_failure(failure, ErrorKind::NotFound);
    return ServiceError::not_found(*record_id);
  }
  log_failure(failure);
  return ServiceError::database(failure);
}

Result<pqxx::row> one_row(Result<pqxx::result> outcome, std::optional<Uuid> record_id) {
  if (!outcome) return std::unexpected(map_database_error(outcome.error()));
  if (outcome->empty()) return std::unexpected(no_row_error(record_id));
  return (*outcome)[0];
}

}  // namespace quorvel::db
