// The flag and rule vocabularies: database and JSON forms, the strict JSON readers and the
// lenient readers of stored text.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "database/flags/feature_vocabulary.hpp"
#include "database/targeting/rule_vocabulary.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::db::feature_vocabulary_test {
namespace {

using json::Json;

// The two spellings are not related by one rule: a feature type is mixed case in the database and
// upper case in JSON, a lifecycle stage and a value type go from lower to upper case, and a flag
// kind is lower case in both. Changing the case of one form therefore does not give the other in
// general.
TEST(FeatureVocabulary, DatabaseAndJsonForms) {
  EXPECT_EQ(db_text(FeatureType::Contextual), "Contextual");
  EXPECT_EQ(json_text(FeatureType::Contextual), "CONTEXTUAL");
  EXPECT_EQ(db_text(LifecycleStage::Deprecated), "deprecated");
  EXPECT_EQ(json_text(LifecycleStage::Deprecated), "DEPRECATED");
  EXPECT_EQ(db_text(FlagKind::Permission), "permission");
  EXPECT_EQ(json_text(FlagKind::Permission), "permission");
  EXPECT_EQ(db_text(VariantValueType::Json), "json");
  EXPECT_EQ(json_text(VariantValueType::Json), "JSON");
  EXPECT_EQ(db_text(VariantSelectionMode::SpecificVariant), "SPECIFIC_VARIANT");
  EXPECT_EQ(db_text(StageStatus::RollbackApproved), "ROLLBACK_APPROVED");
  EXPECT_EQ(db_text(RequestedStageStatus::Rollbacked), "ROLLBACKED");
}

// A reader's result holds either the enum value or an error text. The refusals compare that text
// whole, so the order of the words in backticks is pinned as well, and a new enumerator means a
// new expected message.
TEST(FeatureVocabulary, JsonReadersAcceptOnlyTheJsonForms) {
  EXPECT_EQ(read_feature_type(Json("SIMPLE")), FeatureType::Simple);
  EXPECT_EQ(read_lifecycle_stage(Json("ARCHIVED")), LifecycleStage::Archived);
  EXPECT_EQ(read_flag_kind(Json("config")), FlagKind::Config);
  EXPECT_EQ(read_variant_value_type(Json("NUMBER")), VariantValueType::Number);
  EXPECT_EQ(parse_variant_selection_mode(Json("SPECIFIC_VARIANT")),
            VariantSelectionMode::SpecificVariant);

  // "simple" fails on case alone; the message quotes the word as it was sent, then lists what is
  // accepted.
  EXPECT_EQ(read_feature_type(Json("simple")).error(),
            "unknown variant `simple`, expected one of `SIMPLE`, `CONTEXTUAL`");
  EXPECT_EQ(read_lifecycle_stage(Json("Archived")).error(),
            "unknown variant `Archived`, expected one of `DRAFT`, `ACTIVE`, `DEPRECATED`, "
            "`ARCHIVED`");
  // The case rule runs in opposite directions here: a capital letter spoils a flag kind, while
  // lower case spoils a value type.
  EXPECT_FALSE(read_flag_kind(Json("Release")));
  EXPECT_FALSE(read_variant_value_type(Json("string")));
  // A value that is no string is reported by its JSON type and content, not as an unknown variant.
  EXPECT_EQ(parse_variant_selection_mode(Json(5)).error(),
            "invalid type: integer `5`, expected a string");
}

// Of the nine stage statuses, NOT_DEPLOYED and the two APPROVED ones cannot be requested, which
// leaves six.
TEST(FeatureVocabulary, RequestedStatusKnowsSixWords) {
  EXPECT_EQ(parse_requested_stage_status("DEPLOYED"), RequestedStageStatus::Deployed);
  EXPECT_EQ(read_requested_stage_status(Json("ROLLBACK_REQUESTED")),
            RequestedStageStatus::RollbackRequested);
  // Every refused word goes through both the plain text reader and the JSON reader, so the two
  // cannot drift apart unnoticed. The last word is wrong only in its case.
  for (const char* word : {"NOT_DEPLOYED", "DEPLOYMENT_APPROVED", "ROLLBACK_APPROVED", "deployed"}) {
    EXPECT_FALSE(parse_requested_stage_status(word)) << word;
    EXPECT_FALSE(read_requested_stage_status(Json(word))) << word;
  }
}

// Flag kinds, kind sources, value types and feature types must match their stored spelling
// exactly. Lifecycle stages are the exception, as the table at the end shows.
TEST(FeatureVocabulary, StoredTextReaders) {
  EXPECT_EQ(parse_flag_kind("ops"), FlagKind::Ops);
  EXPECT_EQ(parse_flag_kind("Ops").error(), "unknown flag kind: Ops");
  EXPECT_EQ(parse_flag_kind_source("user"), FlagKindSource::User);
  EXPECT_EQ(parse_flag_kind_source("human").error(), "unknown flag kind source: human");
  EXPECT_EQ(parse_variant_value_type("boolean"), VariantValueType::Boolean);
  // The quote inside the bad value comes out escaped: the message text reads Bool\"ean between its
  // outer quotes, with the backslash present.
  EXPECT_EQ(parse_variant_value_type("Bool\"ean").error(),
            "invalid value \"Bool\\\"ean\" for enum VariantValueType");
  // This is the reverse of read_feature_type, which takes "SIMPLE" and refuses the lower-case
  // word.
  EXPECT_EQ(parse_feature_type("Simple"), FeatureType::Simple);
  EXPECT_FALSE(parse_feature_type("SIMPLE"));

  // Case is ignored, and a word that names no stage, such as "retired", reads as Active. The
  // function returns a plain stage, so a caller gets no sign that the fallback was used.
  const std::vector<std::tuple<std::string, LifecycleStage>> stored = {
      {"draft", LifecycleStage::Draft},       {"DRAFT", LifecycleStage::Draft},
      {"Deprecated", LifecycleStage::Deprecated}, {"archived", LifecycleStage::Archived},
      {"active", LifecycleStage::Active},     {"retired", LifecycleStage::Active},
  };
  for (const auto& [text, stage] : stored) EXPECT_EQ(lifecycle_stage_from_stored(text), stage);
}

// Live is wider than deployed: a stage whose deployment is merely requested counts, and so does
// one whose rollback was rejected.
TEST(FeatureVocabulary, LiveStages) {
  EXPECT_FALSE(is_live_stage_status("NOT_DEPLOYED"));
  EXPECT_FALSE(is_live_stage_status("ROLLBACKED"));
  EXPECT_TRUE(is_live_stage_status("DEPLOYED"));
  EXPECT_TRUE(is_live_stage_status("ROLLBACK_REJECTED"));
  EXPECT_TRUE(is_live_stage_status("DEPLOYMENT_REQUESTED"));
}

TEST(RuleVocabulary, OperatorTextRoundTripsAndStoredSpellingsConvert) {
  // Walking the enum by number relies on its values running from 0 without gaps and on
  // SemverLessThan being the last. An operator added after it would go untested until this bound
  // is moved.
  for (int i = 0; i <= static_cast<int>(RuleOperator::SemverLessThan); ++i) {
    const auto op = static_cast<RuleOperator>(i);
    EXPECT_EQ(parse_rule_operator(rule_operator_text(op)), op);
    EXPECT_EQ(read_rule_operator(Json(rule_operator_text(op))), op);
  }
  // The stored-text parser ignores case and does without the underscores, so "STARTSWITH" and
  // "starts_with" both give StartsWith.
  EXPECT_EQ(parse_rule_operator("STARTSWITH"), RuleOperator::StartsWith);
  EXPECT_EQ(parse_rule_operator("starts_with"), RuleOperator::StartsWith);
  EXPECT_EQ(parse_rule_operator("Not_Equals"), RuleOperator::NotEquals);
  EXPECT_EQ(parse_rule_operator("notin"), RuleOperator::NotIn);
  EXPECT_EQ(parse_rule_operator("in"), RuleOperator::In);
  EXPECT_EQ(rule_operator_text(RuleOperator::SemverLessThan), "SEMVER_LESS_THAN");
}

TEST(RuleVocabulary, RequestBodiesTakeOnlyCanonicalSpellings) {
  // The first two spellings are ones that parse_rule_operator accepts above; a request body has to
  // send STARTS_WITH. " IN" shows that blanks are not trimmed.
  for (const char* word : {"STARTSWITH", "starts_with", "SEMVERLESSTHAN", " IN"}) {
    EXPECT_FALSE(read_rule_operator(Json(word))) << word;
  }
  EXPECT_EQ(read_rule_operator(Json("equal")).error(),
            "unknown variant `equal`, expected one of `EQUALS`, `NOT_EQUALS`, `GREATER_THAN`, "
            "`LESS_THAN`, `GREATER_THAN_OR_EQUAL`, `LESS_THAN_OR_EQUAL`, `CONTAINS`, "
            "`STARTS_WITH`, `ENDS_WITH`, `REGEX`, `IN`, `NOT_IN`, `SEMVER_GREATER_THAN`, "
            "`SEMVER_LESS_THAN`");
}

TEST(RuleVocabulary, LogicOperatorForms) {
  EXPECT_EQ(logic_operator_text(LogicOperator::Or), "OR");
  EXPECT_EQ(read_logic_operator(Json("AND")), LogicOperator::And);
  EXPECT_EQ(read_logic_operator(Json("Or")).error(),
            "unknown variant `Or`, expected one of `AND`, `OR`");
  // Unlike parse_rule_operator, this decoder is strict about case, and it words its refusal
  // differently from read_logic_operator.
  EXPECT_EQ(decode_logic_operator("OR"), LogicOperator::Or);
  EXPECT_EQ(decode_logic_operator("or").error(), "invalid value \"or\" for enum LogicOperator");
}

}  // namespace
}  // namespace quorvel::db::feature_vocabulary_test
