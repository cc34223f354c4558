// What one evaluation of the delivery benchmarks' flags costs the engine alone: the flags of
// bench/lib/evaluation_flags.sql (checkout-layout for REST, checkout-express for gRPC, each
// depending on checkout-enabled) built in memory as a snapshot builds them, then evaluated
// `calls` times with the benchmarks' context. Prints the heap allocations per evaluation, counted
// by this program's operator new; run it under valgrind's callgrind with 0 calls and with N calls
// for the instructions per evaluation, which do not move with the machine's load:
//
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null build/bench/evaluation_calls 0
//   valgrind --tool=callgrind --callgrind-out-file=/dev/null build/bench/evaluation_calls 10000
//
// Usage: evaluation_calls [calls=10000] [layout|express|both=both]
#include <fmt/format.h>

// The counting operator new takes its memory from malloc, so its delete frees it there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <atomic>
#include <cstdlib>
#include <iostream>
#include <string_view>
#include <new>
#include <string>

#include "core/uuid.hpp"
#include "evaluation/model.hpp"

namespace {

std::atomic<std::uint64_t> allocations{0};

}  // namespace

void* operator new(std::size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) { return operator new(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }

namespace {

using namespace quorvel;
using evaluation::Json;

const std::string kEnvironment = "e7a1b2c3-0000-4000-8000-0000000000e0";

Uuid id_of(int n) { return Uuid::parse(fmt::format("e7a1b2c3-0000-4000-8000-{:012}", n)).value(); }

// checkout-layout's and checkout-express's stage: a specific variant behind an OR group, then a
// weighted split behind an AND group of two conditions.
evaluation::EvaluationStage contextual_stage(const std::string& specific,
                                             std::vector<evaluation::EvaluationAllocation> split) {
  evaluation::EvaluationCriterion first;
  first.variant_selection_mode = db::VariantSelectionMode::SpecificVariant;
  first.selected_variant_control = specific;
  first.rule_groups = {{{{"plan", Json("enterprise"), db::RuleOperator::Equals},
                         {"email", Json("@example.org"), db::RuleOperator::EndsWith}},
                        db::LogicOperator::Or}};
  evaluation::EvaluationCriterion second;
  second.priority = 1;
  second.variant_selection_mode = db::VariantSelectionMode::WeightedSplit;
  second.allocations = std::move(split);
  second.rule_groups = {
      {{{"country", Json::array({"de", "fr", "nl"}), db::RuleOperator::In},
        {"version", Json("1.2.0"), db::RuleOperator::SemverGreaterThan}},
       db::LogicOperator::And}};
  evaluation::EvaluationStage stage;
  stage.environment_id = kEnvironment;
  stage.enabled = true;
  stage.criteria.push_back(std::move(first));
  stage.criteria.push_back(std::move(second));
  return stage;
}

evaluation::FlagDefinitions definitions() {
  evaluation::FlagDefinitions flags;
  evaluation::FlagDefinition layout;
  layout.id = id_of(1).to_string();
  layout.key = "checkout-layout";
  layout.feature_type = db::FeatureType::Contextual;
  layout.dependency_ids = {id_of(2)};
  layout.stages.push_back(contextual_stage("control", {{"control", 50}, {"treatment", 50}}));
  layout.variants = {{"control", Json::parse(R"({"columns": 2})")},
                     {"treatment", Json::parse(R"({"columns": 3})")}};
  layout.enabled = layout.is_on = true;

  evaluation::FlagDefinition enabled;
  enabled.id = id_of(2).to_string();
  enabled.key = "checkout-enabled";
  evaluation::EvaluationStage plain;
  plain.environment_id = kEnvironment;
  plain.enabled = true;
  enabled.stages.push_back(std::move(plain));
  enabled.enabled = enabled.is_on = true;

  evaluation::FlagDefinition express = layout;
  express.id = id_of(3).to_string();
  express.key = "checkout-express";
  express.stages = {contextual_stage("off", {{"off", 30}, {"on", 70}})};
  express.variants = {{"off", false}, {"on", true}};

  flags.emplace(id_of(1), std::move(layout));
  flags.emplace(id_of(2), std::move(enabled));
  flags.emplace(id_of(3), std::move(express));
  return flags;
}

evaluation::EvaluationInput input_for(std::string flag_key) {
  return {.flag_key = std::move(flag_key),
          .targeting_key = "user-4711",
          .environment_id = kEnvironment,
          .attributes = {{"plan", "pro"},
                         {"email", "ann@example.com"},
                         {"country", "de"},
                         {"version", "1.4.2"}}};
}

}  // namespace

int main(int argc, char** argv) {
  const long calls = argc > 1 ? std::atol(argv[1]) : 10000;
  const std::string which = argc > 2 ? argv[2] : "both";
  const evaluation::EvaluationModel model(definitions());
  const evaluation::EvaluationFlag& layout = *model.find(id_of(1));
  const evaluation::EvaluationFlag& express = *model.find(id_of(3));
  const auto layout_input = input_for("checkout-layout");
  const auto express_input = input_for("checkout-express");

  // One warm-up call of each, so that the counted calls find the thread's caches filled.
  const std::string layout_answer =
      evaluation::evaluation_answer_text(evaluate_feature_with_dependencies(layout_input, layout));
  const std::string express_answer = evaluation::evaluation_answer_text(
      evaluate_feature_with_dependencies(express_input, express));

  // The answers the REST benchmark checks, and their boolean twin's: another answer (a missing
  // flag, a stage in no environment) may be a cheaper one and would not measure the evaluation.
  constexpr std::string_view kLayoutAnswer =
      R"({"flagKey":"checkout-layout","value":{"columns":2},"variant":"control",)"
      R"("reason":"TARGETING_MATCH","errorCode":null})";
  constexpr std::string_view kExpressAnswer =
      R"({"flagKey":"checkout-express","value":true,"variant":"on",)"
      R"("reason":"TARGETING_MATCH","errorCode":null})";
  if (layout_answer != kLayoutAnswer || express_answer != kExpressAnswer) {
    std::cerr << "unexpected answers; no figure\nlayout:  " << layout_answer
              << "\nexpress: " << express_answer << "\n";
    return 1;
  }

  const std::uint64_t before = allocations.load();
  std::size_t mismatches = 0;
  long evaluations = 0;
  for (long i = 0; i < calls; ++i) {
    if (which != "express") {
      const auto result = evaluate_feature_with_dependencies(layout_input, layout);
      mismatches += result.variant != "control";
      ++evaluations;
    }
    if (which != "layout") {
      const auto result = evaluate_feature_with_dependencies(express_input, express);
      mismatches += result.variant != "on";
      ++evaluations;
    }
  }
  const std::uint64_t counted = allocations.load() - before;
  std::cout << "layout:  " << layout_answer << "\nexpress: " << express_answer << "\n";
  if (mismatches != 0) {
    // A wrong answer may be a cheaper one: its counts would not measure the evaluation.
    std::cerr << mismatches << " of " << evaluations << " evaluations answered wrong; no figure\n";
    return 1;
  }
  std::cout << fmt::format("{} evaluations, {} allocations ({:.2f} per evaluation)\n",
                           evaluations, counted,
                           evaluations ? static_cast<double>(counted) / evaluations : 0.0);
  return 0;
}
