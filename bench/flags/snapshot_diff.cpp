// Version snapshots of about 1 MB (a flag with 20 stages, each with 8 criteria of 5 rule groups
// of 8 conditions): the time to read one back into its records (parse_feature_config_snapshot)
// and to diff two of them (diff_json_snapshots) as a version's change summary does. Each
// should stay under 10 ms in a Release build.
//
// Diff cases: two equal images (the whole walk, no entry), a kill-switch change (a handful of
// entries), a targeting edit (one condition value in every group changed, one stage removed),
// and a rewrite that gave every condition a new id (an entry per condition).
//
// Usage: snapshot_diff [Google Benchmark flags, e.g. --benchmark_repetitions=5]
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "database/flags/feature_snapshot.hpp"
#include "logic/targeting/snapshot_diff.hpp"

namespace {

using namespace quorvel;
using json::Json;

// Multiplied out, the four counts give 160 criteria, 800 rule groups and 6,400 conditions, so
// raising one of them scales the image and the times of all cases.
constexpr int kStages = 20;
constexpr int kCriteriaPerStage = 8;
constexpr int kGroupsPerCriterion = 5;
constexpr int kConditionsPerGroup = 8;

// Ids that differ from run to run would not change the sizes; fixed ones keep runs alike.
Uuid bench_id(std::uint64_t n) {
  // The number fills the last group as twelve hex digits, so 100 ends in 000000000064. It must
  // stay below 2^48: a larger one prints more digits and the text is no longer a UUID.
  return Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n)).value();
}

Timestamp bench_time(std::int64_t seconds) {
  // Microseconds counted from a fixed instant, 1,700,000,000 s after the Unix epoch;
  // bench_time(60) is one minute later.
  return from_unix_micros(1'700'000'000'000'000 + seconds * 1'000'000);
}

// Ids come from ranges that must not overlap: 1 and 2 for the flag and team, 100 to 119 for
// dependencies, 500 to 519 for environments, 10,000 to 10,979 for stages, criteria and groups, and
// 6,400 from condition_id_base up. Two calls with the same base give equal snapshots.
db::FeatureConfigSnapshot large_snapshot(std::uint64_t condition_id_base = 1'000'000) {
  db::FeatureConfigSnapshot s;
  s.feature.id = bench_id(1);
  s.feature.team_id = bench_id(2);
  s.feature.key = "checkout-redesign";
  s.feature.description = "The new checkout, rolled out region by region";
  s.feature.feature_type = "Contextual";
  s.feature.created_at = bench_time(0);
  s.feature.lifecycle_stage = "active";
  s.feature.owner = "payments";
  s.feature.tags = {"checkout", "payments", "q3"};
  for (int d = 0; d < 20; ++d) s.dependencies.push_back(bench_id(100 + d));
  for (int v = 0; v < 4; ++v) {
    s.variants.push_back({.control = fmt::format("variant-{}", v),
                          .value = Json{{"layout", fmt::format("layout-{}", v)}, {"steps", v + 2}},
                          .value_type = "json",
                          .description = "A checkout layout"});
  }
  std::uint64_t next = 10'000;
  // Conditions count on their own, so another base moves their ids and leaves those of stages,
  // criteria and groups alone.
  std::uint64_t next_condition = condition_id_base;
  for (int st = 0; st < kStages; ++st) {
    const Uuid stage = bench_id(next++);
    // The argument is built before the push, so back() is still the previous stage and the stages
    // form a chain. Stage 0 has no parent and must not call back() on the empty vector.
    s.stages.push_back({.id = stage,
                        .environment_id = bench_id(500 + st),
                        .order_index = st,
                        .parent_stage_id = st == 0 ? std::nullopt
                                                   : std::optional<Uuid>(s.stages.back().id),
                        .position = fmt::format("stage-{}", st),
                        .status = st < 4 ? "DEPLOYED" : "NOT_DEPLOYED",
                        .enabled = st < 4});
    for (int c = 0; c < kCriteriaPerStage; ++c) {
      db::StageCriterionSnapshot criterion{.id = bench_id(next++),
                                           .stage_id = stage,
                                           .priority = c,
                                           .variant_selection_mode = "WEIGHTED_SPLIT",
                                           .selected_variant_control = std::nullopt,
                                           .variant_allocations = {},
                                           .rule_groups = {}};
      // Four shares of 25 make 100, for the same four controls as the variants above.
      for (int v = 0; v < 4; ++v)
        criterion.variant_allocations.push_back({fmt::format("variant-{}", v), 25});
      for (int g = 0; g < kGroupsPerCriterion; ++g) {
        db::RuleGroupSnapshot group{.id = bench_id(next++), .logic_operator = "AND",
                                    .conditions = {}};
        for (int k = 0; k < kConditionsPerGroup; ++k) {
          // Even positions hold an array of three strings, odd ones a single string such as
          // value-2-3, so both shapes of value are parsed and compared.
          group.conditions.push_back(
              {.id = bench_id(next_condition++),
               .context_key = fmt::format("attribute_{}", k),
               .op = k % 2 == 0 ? "IN" : "EQUALS",
               .value = k % 2 == 0 ? Json{"region-eu", "region-us", "region-apac"}
                                   : Json(fmt::format("value-{}-{}", g, k)),
               .order_index = k});
        }
        criterion.rule_groups.push_back(std::move(group));
      }
      s.criteria.push_back(std::move(criterion));
    }
  }
  return s;
}

// The member initializers run before the constructor body, so base, equal and new_ids are complete
// first, while kill_switch and targeting are null until the body assigns them.
struct Images {
  Json base = db::write_feature_config_snapshot(large_snapshot());
  Json equal = db::write_feature_config_snapshot(large_snapshot());
  Json kill_switch;
  Json targeting;
  Json new_ids = db::write_feature_config_snapshot(large_snapshot(5'000'000));

  Images() {
    auto engaged = large_snapshot();
    engaged.feature.enabled = false;
    engaged.feature.kill_switch_enabled = false;
    engaged.feature.kill_switch_activated_at = bench_time(60);
    engaged.feature.emergency_override_reason = "incident 7";
    engaged.feature.emergency_override_applied_at = bench_time(60);
    kill_switch = db::write_feature_config_snapshot(std::move(engaged));

    auto edited = large_snapshot();
    // Position 1 is an EQUALS condition, so one string replaces another, 800 times in all. Fewer
    // than two conditions per group would make this index run past the end.
    for (auto& criterion : edited.criteria)
      for (auto& group : criterion.rule_groups) group.conditions[1].value = "changed";
    // The last stage is no other stage's parent, so the chain stays whole. Its eight criteria
    // remain in the list and keep its id.
    edited.stages.pop_back();
    targeting = db::write_feature_config_snapshot(std::move(edited));
  }
};

const Images& images() {
  // Built on the first call and kept until exit. The benchmarks call this before their timing
  // loops, so building the images is not measured.
  static const Images instance;
  return instance;
}

void report_size(benchmark::State& state, const Json& image) {
  // Dumps the whole image just to count its bytes, which is why the callers do it after their
  // loop.
  state.counters["snapshot_bytes"] = static_cast<double>(image.dump().size());
}

void BM_ParseFeatureConfigSnapshot(benchmark::State& state) {
  const Json& image = images().base;
  for (auto _ : state) {
    // The result lives for one iteration, so the time includes freeing the records as well as
    // building them.
    auto parsed = db::parse_feature_config_snapshot(image);
    if (!parsed) state.SkipWithError(parsed.error().message().c_str());
    benchmark::DoNotOptimize(parsed);
  }
  report_size(state, image);
}

void diff_images(benchmark::State& state, const Json& before, const Json& after) {
  // Declared outside the loop so that the last iteration's count survives it; the images do not
  // change, so one count stands for the run.
  std::size_t entries = 0;
  for (auto _ : state) {
    // A new vector per iteration starts empty, and its growth and release are part of the measured
    // time.
    std::vector<logic::FeatureVersionDiffEntry> out;
    logic::diff_json_snapshots("", before, after, out);
    entries = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["entries"] = static_cast<double>(entries);
  report_size(state, before);
}

void BM_DiffEqualSnapshots(benchmark::State& state) {
  diff_images(state, images().base, images().equal);
}
void BM_DiffKillSwitchChange(benchmark::State& state) {
  diff_images(state, images().base, images().kill_switch);
}
void BM_DiffTargetingEdit(benchmark::State& state) {
  diff_images(state, images().base, images().targeting);
}
void BM_DiffEveryConditionNewId(benchmark::State& state) {
  diff_images(state, images().base, images().new_ids);
}

BENCHMARK(BM_ParseFeatureConfigSnapshot)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffEqualSnapshots)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffKillSwitchChange)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffTargetingEdit)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiffEveryConditionNewId)->Unit(benchmark::kMillisecond);

}  // namespace

// Defines main, so it has to stand outside the unnamed namespace.
BENCHMARK_MAIN();
