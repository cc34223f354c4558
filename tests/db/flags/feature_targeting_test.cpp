// The stage targeting operations of the feature service against the real schema: contexts and
// criteria read and replaced, the stored ids of allocations, every stored operator spelling,
// bad input that writes and announces nothing, and the flag that owns a stage.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "core/text.hpp"
#include "db/feature_logic_fixture.hpp"
#include "support/log_capture.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::feature_targeting_test {
namespace {

using logic::CreateStageCriterionRequest;
using nlohmann::json;

// Each test gets a contextual flag with the variants "on" and "off", one stage, two contexts of
// the same team and a subscription to the flag announcements. Tests call the service and then
// compare its answer, the stored rows and what was announced.
class FeatureTargetingTest : public testing::FeatureLogicDatabaseTest {
 protected:
  // The flag ids announced since the last call.
  std::vector<std::string> announced() {
    std::vector<std::string> ids;
    // Takes messages until try_recv answers something other than an update, which is how an empty
    // queue ends the loop. Draining the queue matters: an announcement left behind would be
    // counted against the next call.
    for (;;) {
      auto received = updates_received_.try_recv();
      auto* update = std::get_if<cindral::FeatureUpdate>(&received);
      if (update == nullptr) break;
      ids.push_back(update->feature().id());
    }
    return ids;
  }

  // Everything a replacement could change, as text to compare before and after.
  std::string targeting_rows() {
    // Each list is sorted, so equal rows give equal text. An empty table gives a null, which
    // concat_ws leaves out along with its separator, and a criterion without a selected variant
    // likewise ends after its mode. Allocations and rule groups are shown by id, so one deleted
    // and stored again changes the text.
    return scalar(
        "SELECT concat_ws(' | ', "
        "(SELECT string_agg(context_id::text, ',' ORDER BY context_id) "
        "   FROM feature_stage_contexts), "
        "(SELECT string_agg(concat_ws(':', id, priority, variant_selection_mode, "
        "                             selected_variant_control), ',' ORDER BY id) "
        "   FROM feature_stage_criteria), "
        "(SELECT string_agg(id::text, ',' ORDER BY id) FROM variant_allocations), "
        "(SELECT string_agg(id::text, ',' ORDER BY id) FROM rule_groups))");
  }

  Uuid team_ = add_team("targeting");
  Uuid flag_ = add_feature(team_, "checkout", "active", "Contextual");
  Uuid stage_ = add_stage(flag_, add_environment(team_, "prod"), 0);
  std::string stage_text_ = stage_.to_string();
  // The entries are given as z2, z1 so that a test can tell a sorted answer from one in the order
  // of insertion.
  Uuid zebras_ = add_context(team_, "zebras", {"z2", "z1"});
  Uuid apes_ = add_context(team_, "apes");
  // Subscribed while the fixture is built, so the receiver is in place before a test makes its
  // first change.
  logic::FeatureUpdates::Receiver updates_received_ = updates_.subscribe();

  // The body runs after the members are initialised, so flag_ is already stored when the variants
  // are added to it.
  FeatureTargetingTest() {
    add_variant(flag_, "on");
    add_variant(flag_, "off", "false");
  }
};

TEST_F(FeatureTargetingTest, ContextsAreReadAndReplacedAndTheFlagAnnounced) {
  auto none = service_->get_stage_contexts(stage_text_);
  ASSERT_TRUE(none) << none.error().debug();
  EXPECT_TRUE(none->empty());

  // The contexts are passed as zebras, apes and come back as apes, zebras: the answer does not
  // follow the order of the request.
  auto set = service_->set_stage_contexts(stage_text_, {zebras_.to_string(), apes_.to_string()});
  ASSERT_TRUE(set) << set.error().debug();
  ASSERT_EQ(set->size(), 2u);
  EXPECT_EQ(
      (*set)[0],
      (logic::ContextResponse{
          .id = apes_.to_string(), .team_id = team_.to_string(), .key = "apes", .entries = {}}));
  EXPECT_EQ((*set)[1].key, "zebras");
  ASSERT_EQ((*set)[1].entries.size(), 2u);
  EXPECT_EQ((*set)[1].entries[0].value, "z1");
  EXPECT_EQ((*set)[1].entries[0].id,
            scalar("SELECT id::text FROM context_entries WHERE value = 'z1'"));
  // Replacing two contexts is one change and is announced once, with the id of the flag and not of
  // the stage.
  EXPECT_EQ(announced(), std::vector<std::string>{flag_.to_string()});

  // Any textual form of a UUID names the same stage.
  auto read = service_->get_stage_contexts("{" + text::to_upper_ascii(stage_text_) + "}");
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, *set);

  // An empty list is a valid replacement that removes the links. It is announced like the first
  // one, and that one was already drained, so exactly one id is expected again.
  auto cleared = service_->set_stage_contexts(stage_text_, {});
  ASSERT_TRUE(cleared) << cleared.error().debug();
  EXPECT_TRUE(cleared->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_contexts"), 0);
  EXPECT_EQ(announced(), std::vector<std::string>{flag_.to_string()});

  // Reading the contexts of an unknown stage gives an empty list, while reading its criteria,
  // tested below, is a not-found error.
  auto of_no_stage = service_->get_stage_contexts(Uuid::v4().to_string());
  ASSERT_TRUE(of_no_stage);
  EXPECT_TRUE(of_no_stage->empty());
}

TEST_F(FeatureTargetingTest, CriteriaReadBackWithTheStoredIdsOfTheirAllocations) {
  // The criterion with priority 7 is stored before the one with priority 1, so the order expected
  // below can only come from the priority.
  const Uuid later = add_criterion(stage_, 7, "on", "SPECIFIC_VARIANT");
  const Uuid first = add_criterion(stage_, 1);
  // "on" is stored first but "off" is listed first below, so the allocations are not returned in
  // the order of insertion.
  const Uuid on = add_allocation(first, "on", 30);
  const Uuid off = add_allocation(first, "off", 70);
  const Uuid group = add_rule_group(first, "OR");
  // The value is stored as JSON text and must come back parsed, as an array holding "free". The
  // order index 2 is kept as stored, although this is the only condition of its group and could
  // have been numbered 0.
  const Uuid condition = add_condition(group, "plan", "NOT_IN", R"(["free"])", 2);

  auto criteria = service_->get_stage_criteria(stage_text_);
  ASSERT_TRUE(criteria) << criteria.error().debug();
  ASSERT_EQ(criteria->size(), 2u);
  const logic::StageCriterionResponse& head = (*criteria)[0];
  EXPECT_EQ(head.id, first.to_string());
  EXPECT_EQ(head.stage_id, stage_text_);
  EXPECT_EQ(head.variant_selection_mode, db::VariantSelectionMode::WeightedSplit);
  ASSERT_EQ(head.variant_allocations.size(), 2u);
  EXPECT_EQ(head.variant_allocations[0],
            (logic::VariantAllocationResponse{.id = off.to_string(),
                                              .criteria_id = first.to_string(),
                                              .variant_control = "off",
                                              .weight = 70}));
  EXPECT_EQ(head.variant_allocations[1].id, on.to_string());
  ASSERT_EQ(head.rule_groups.size(), 1u);
  EXPECT_EQ(head.rule_groups[0].id, group.to_string());
  EXPECT_EQ(head.rule_groups[0].logic_operator, db::LogicOperator::Or);
  EXPECT_EQ(head.rule_groups[0].conditions,
            (std::vector<logic::CompoundRuleConditionResponse>{{.id = condition.to_string(),
                                                                .context_key = "plan",
                                                                .value = json::array({"free"}),
                                                                .order_index = 2,
                                                                .op = db::RuleOperator::NotIn}}));
  EXPECT_EQ((*criteria)[1].id, later.to_string());
  EXPECT_EQ((*criteria)[1].selected_variant_control, "on");
  EXPECT_EQ((*criteria)[1].variant_selection_mode, db::VariantSelectionMode::SpecificVariant);

  // A second read answers the same ids throughout, allocations included.
  EXPECT_EQ(service_->get_stage_criteria(stage_text_).value(), *criteria);
  // Nothing but reads has gone through the service so far, and reads must not announce a change.
  EXPECT_TRUE(announced().empty());

  const Uuid missing = Uuid::v4();
  // The error carries the id that was asked for, so the caller learns which stage is missing.
  EXPECT_EQ(service_->get_stage_criteria(missing.to_string()).error(),
            ServiceError::not_found(missing));
}

TEST_F(FeatureTargetingTest, ReplacingCriteriaStoresTheCriteriaOnly) {
  // The old criterion has an allocation and a rule group of its own. The zero counts below
  // therefore show two things: the old children went with their criterion, and those in the
  // request were not stored.
  const Uuid old = add_criterion(stage_, 0);
  add_allocation(old, "on", 100);
  add_rule_group(old);

  CreateStageCriterionRequest with_rules{
      .priority = 5,
      .variant_allocations = std::vector<logic::CreateVariantAllocationRequest>{{"on", 100}},
      .rule_groups =
          std::vector<logic::InlineRuleGroupRequest>{
              {.logic_operator = db::LogicOperator::And,
               .conditions = {{.context_key = "plan", .op = db::RuleOperator::In, .value = "x"}}},
              {.logic_operator = db::LogicOperator::Or, .conditions = {}}},
      .variant_selection_mode = db::VariantSelectionMode::WeightedSplit,
      .selected_variant_control = std::nullopt};
  // A negative priority is accepted and sorts before the others. The control has to name a variant
  // of the flag, which "off" does.
  const CreateStageCriterionRequest specific{
      .priority = -1,
      .variant_selection_mode = db::VariantSelectionMode::SpecificVariant,
      .selected_variant_control = "off"};
  // With no mode given, the criterion is stored as a weighted split, as the third answer below
  // shows.
  const CreateStageCriterionRequest no_mode{.priority = 9};

  // The request has priorities 5, -1 and 9 and the answer is sorted: -1, 5, 9. The indexes in the
  // checks below follow the sorted order.
  auto replaced = service_->set_stage_criteria(stage_text_, {with_rules, specific, no_mode});
  ASSERT_TRUE(replaced) << replaced.error().debug();
  ASSERT_EQ(replaced->size(), 3u);
  EXPECT_EQ((*replaced)[0].priority, -1);
  EXPECT_EQ((*replaced)[0].variant_selection_mode, db::VariantSelectionMode::SpecificVariant);
  EXPECT_EQ((*replaced)[0].selected_variant_control, "off");
  EXPECT_EQ((*replaced)[1].priority, 5);
  EXPECT_EQ((*replaced)[2].variant_selection_mode, db::VariantSelectionMode::WeightedSplit);
  for (const auto& criterion : *replaced) {
    // Replacing means new rows: the old criterion's id must not live on in one of the new ones.
    EXPECT_NE(criterion.id, old.to_string());
    EXPECT_TRUE(criterion.rule_groups.empty());
    EXPECT_TRUE(criterion.variant_allocations.empty());
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM variant_allocations"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM rule_groups"), 0);
  // Reads the modes straight from the table, so the defaulted one is known to be stored and not
  // just filled in for the answer.
  EXPECT_EQ(scalar("SELECT string_agg(variant_selection_mode::text, ',' ORDER BY priority) "
                   "FROM feature_stage_criteria"),
            "SPECIFIC_VARIANT,WEIGHTED_SPLIT,WEIGHTED_SPLIT");
  // Three criteria written in one call make one announcement, not three.
  EXPECT_EQ(announced(), std::vector<std::string>{flag_.to_string()});

  // An empty list is not refused: it removes the three criteria and is announced as a change.
  auto emptied = service_->set_stage_criteria(stage_text_, {});
  ASSERT_TRUE(emptied) << emptied.error().debug();
  EXPECT_TRUE(emptied->empty());
  EXPECT_EQ(count("SELECT COUNT(*) FROM feature_stage_criteria"), 0);
  EXPECT_EQ(announced(), std::vector<std::string>{flag_.to_string()});
}

TEST_F(FeatureTargetingTest, BadInputIsRefusedWithNothingWrittenOrAnnounced) {
  // One row goes into each table that targeting_rows reads. With empty tables, a call that deleted
  // the old rows before refusing its input would go unnoticed.
  link_context(stage_, apes_);
  const Uuid kept = add_criterion(stage_, 0, "on");
  add_allocation(kept, "on", 50);
  add_rule_group(kept);
  // The context exists and is well formed; only its team is wrong.
  const Uuid foreign = add_context(add_team("other"), "theirs", {"x"});
  const Uuid missing = Uuid::v4();
  const std::string apes = apes_.to_string();
  const auto invalid_uuid = ServiceError::invalid_input("Invalid UUID format");
  const CreateStageCriterionRequest valid{.priority = 1};
  const CreateStageCriterionRequest ghost{.priority = 2, .selected_variant_control = "ghost"};
  const CreateStageCriterionRequest unnamed{
      .priority = 3, .variant_selection_mode = db::VariantSelectionMode::SpecificVariant};

  // The call is stored as a function so that it runs inside the loop below, after the state to
  // compare with has been read.
  struct Case {
    const char* name;
    std::function<std::optional<ServiceError>()> call;
    ServiceError expected;
  };
  // Generic because the service methods return results with different value types. A call that
  // succeeds gives nullopt, which the loop then reports as a failure of that case.
  const auto error_of = [](const auto& result) -> std::optional<ServiceError> {
    if (result) return std::nullopt;
    return result.error();
  };
  const std::vector<Case> cases = {
      {"contexts of a malformed stage id",
       [&] { return error_of(service_->set_stage_contexts("stage-1", {apes})); }, invalid_uuid},
      {"second context id malformed",
       [&] {
         // The first id is good and only the second is malformed, so this also checks that the
         // first is not linked on its own.
         return error_of(service_->set_stage_contexts(stage_text_, {apes, "zebras"}));
       },
       invalid_uuid},
      {"context of another team",
       [&] { return error_of(service_->set_stage_contexts(stage_text_, {foreign.to_string()})); },
       ServiceError::invalid_input(
           "Stage contexts must belong to the same team as the feature stage")},
      {"unknown context",
       [&] {
         // An unknown context gets the same answer as one of another team, so the message does not
         // reveal which of the two it was.
         return error_of(service_->set_stage_contexts(stage_text_, {Uuid::v4().to_string()}));
       },
       ServiceError::invalid_input(
           "Stage contexts must belong to the same team as the feature stage")},
      {"the same context twice",
       [&] {
         // A repeated id is refused, not merged into one. The stage was linked to this same
         // context beforehand, and that link has to survive the refused replacement.
         return error_of(service_->set_stage_contexts(stage_text_, {apes, apes}));
       },
       ServiceError::already_exists("record")},
      {"contexts of no stage",
       [&] { return error_of(service_->set_stage_contexts(missing.to_string(), {apes})); },
       ServiceError::not_found(missing)},
      {"criteria of a malformed stage id",
       [&] { return error_of(service_->set_stage_criteria("", {valid})); }, invalid_uuid},
      {"a criterion naming a variant the flag lacks",
       [&] {
         // The valid criterion comes first, so a version that stored criteria one by one before
         // checking the next would leave it behind and change the compared text.
         return error_of(service_->set_stage_criteria(stage_text_, {valid, ghost}));
       },
       ServiceError::invalid_input("Selected variant must exist for the feature")},
      {"a specific variant without its control",
       [&] { return error_of(service_->set_stage_criteria(stage_text_, {unnamed})); },
       ServiceError::invalid_input(
           "A criterion with SPECIFIC_VARIANT selection must name its selected variant")},
      {"criteria of no stage",
       [&] { return error_of(service_->set_stage_criteria(missing.to_string(), {valid})); },
       ServiceError::not_found(missing)},
      {"reading contexts of a malformed id",
       [&] { return error_of(service_->get_stage_contexts("x")); }, invalid_uuid},
      {"reading criteria of a malformed id",
       [&] { return error_of(service_->get_stage_criteria("x")); }, invalid_uuid},
      {"owner of a malformed id", [&] { return error_of(service_->get_stage_feature_id("x")); },
       invalid_uuid},
  };

  // Read once for the whole loop: as no case may change a row, the same text serves as the
  // expected state after each of them.
  const std::string before = targeting_rows();
  for (const auto& c : cases) {
    const auto error = c.call();
    ASSERT_TRUE(error) << c.name;
    EXPECT_EQ(*error, c.expected) << c.name << ": " << error->debug();
    EXPECT_EQ(targeting_rows(), before) << c.name;
    // announced() empties the queue, so a stray message is reported under the case that sent it.
    EXPECT_TRUE(announced().empty()) << c.name;
  }
}

TEST_F(FeatureTargetingTest, StoredOperatorsReadInEveryAcceptedFormAndAnUnknownOneIsAFault) {
  // Rows written before the column admitted only the canonical spellings.
  run("ALTER TABLE rule_conditions DROP CONSTRAINT valid_operator");
  const Uuid criterion = add_criterion(stage_, 0);
  const Uuid group = add_rule_group(criterion);
  // The spellings differ from the canonical ones in case and underscores, so "notin" and "Not_In"
  // both have to read as NotIn.
  const std::vector<std::pair<std::string, db::RuleOperator>> forms = {
      {"notin", db::RuleOperator::NotIn},
      {"Not_In", db::RuleOperator::NotIn},
      {"starts_with", db::RuleOperator::StartsWith},
      {"SEMVERLESSTHAN", db::RuleOperator::SemverLessThan},
      {"greaterThanOrEqual", db::RuleOperator::GreaterThanOrEqual},
      {"in", db::RuleOperator::In},
  };
  // The index doubles as the order index, which lets the answer at position i be compared with
  // forms[i].
  for (std::size_t i = 0; i < forms.size(); ++i) {
    add_condition(group, "k", forms[i].first, "1", static_cast<int>(i));
  }

  auto criteria = service_->get_stage_criteria(stage_text_);
  ASSERT_TRUE(criteria) << criteria.error().debug();
  const auto& conditions = (*criteria)[0].rule_groups[0].conditions;
  ASSERT_EQ(conditions.size(), forms.size());
  for (std::size_t i = 0; i < forms.size(); ++i) {
    EXPECT_EQ(conditions[i].op, forms[i].second) << forms[i].first;
  }

  // A single unreadable operator fails the read of the whole stage. The six readable conditions
  // are not returned without it, as that would quietly change the rule.
  const Uuid unknown = add_condition(group, "k", "", "1", 99);
  // The capture has to exist before the call, or the line it logs would be missed.
  testing::LogCapture log;
  auto refused = service_->get_stage_criteria(stage_text_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ErrorKind::DatabaseError);
  // The log line names the condition's id, so the bad row can be found among the others of the
  // stage.
  EXPECT_TRUE(log.contains(spdlog::level::err, "Database error: rule condition " +
                                                   unknown.to_string() +
                                                   ": invalid value \"\" for enum RuleOperator"));
}

TEST_F(FeatureTargetingTest, TheOwnerOfAStageIsItsFlag) {
  EXPECT_EQ(service_->get_stage_feature_id(stage_text_).value(), flag_);
  // An unknown stage is a successful answer without an owner. Only a malformed id is an error
  // here, as the bad input cases above check.
  EXPECT_EQ(service_->get_stage_feature_id(Uuid::v4().to_string()).value(), std::nullopt);
}

}  // namespace
}  // namespace quorvel::feature_targeting_test
