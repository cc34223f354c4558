// Building a team's evaluation snapshot (every flag of the team turned into the evaluation
// model) when the flags depend on each other in long chains, and one evaluation of the flag at
// the top of the longest chain. The flags are made in memory, as the snapshot's read hands them
// over; the database is not part of what is measured.
//
// Every flag has a stage in each of three environments; the evaluated one holds a criterion
// with one condition that the evaluation's context meets, so every flag of a chain serves true
// and the evaluation walks the whole chain.
//
// Cases (the five below by default, or the names given, of any size):
//   chain-1000     one chain of 1,000 flags
//   chain-3000     one chain of 3,000 flags
//   chain-10000    one chain of 10,000 flags
//   chains-10000   10,000 flags in chains of 33 (the deepest chain a write accepts)
//   mixed-10000    one chain of 5,000 flags and 5,000 flags in chains of 33
// Each case runs in a child process of its own, so that its peak memory is its own. Printed per
// case: the time of the build; the heap the snapshot holds once built (the flags' own stages and
// variants included, the definitions it was built from gone); the growth of the process's peak
// resident memory from before the flags were made (the definitions, the build and the snapshot);
// and the median time of one evaluation of the deepest flag (of 5).
//
// A case "patch-<n>" (not run by default) measures instead what one change costs the snapshot
// of a team of one contextual flag and n flags beside it: the median time of a patch that reads
// in that one flag (the time until the change's snapshot can be published, while its flag's
// evaluations are answered from the store read of the change), and of freeing the snapshot it
// replaced.
//
// Usage: evaluation_snapshot [case...]
#include <fmt/format.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "evaluation/model.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"

#include "lib/process_memory.hpp"

namespace {

using namespace quorvel;
using Clock = std::chrono::steady_clock;

constexpr int kWriteDepthChain = 33;

Uuid bench_flag_id(std::uint64_t n) {
  return Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n)).value();
}

std::string environment_text(int n) { return bench_flag_id(1'000'000'000 + n).to_string(); }

evaluation::FlagDefinition bench_flag(std::uint64_t n) {
  evaluation::FlagDefinition flag;
  flag.id = bench_flag_id(n).to_string();
  flag.key = fmt::format("flag-{:05}", n);
  flag.feature_type = db::FeatureType::Contextual;
  flag.enabled = true;
  flag.is_on = true;
  for (int environment = 0; environment < 3; ++environment) {
    evaluation::EvaluationCriterion criterion;
    criterion.variant_selection_mode = db::VariantSelectionMode::SpecificVariant;
    criterion.selected_variant_control = "on";
    criterion.rule_groups = {
        {{{"plan", evaluation::Json("pro"), db::RuleOperator::Equals}}, db::LogicOperator::And}};
    flag.stages.push_back({environment_text(environment), {std::move(criterion)}, true});
  }
  flag.variants = {{"off", false}, {"on", true}};
  return flag;
}

// Flags numbered from `first`, in chains of `length` (each flag depends on the next of its
// chain), `count` flags in all.
void add_chains(evaluation::FlagDefinitions& definitions, std::uint64_t first, int count,
                int length) {
  for (int i = 0; i < count; ++i) {
    const std::uint64_t n = first + static_cast<std::uint64_t>(i);
    evaluation::FlagDefinition flag = bench_flag(n);
    const bool last_of_chain = (i + 1) % length == 0 || i + 1 == count;
    if (!last_of_chain) flag.dependency_ids.push_back(bench_flag_id(n + 1));
    definitions.emplace(bench_flag_id(n), std::move(flag));
  }
}

// "chain-<n>": one chain of n flags; "chains-<n>": n flags in chains of the deepest a write
// accepts; "mixed-<n>": one chain of n / 2 flags and n / 2 flags in chains of that depth.
evaluation::FlagDefinitions team_of(const std::string& name) {
  evaluation::FlagDefinitions definitions;
  const auto dash = name.find('-');
  const int flags = dash == std::string::npos ? 0 : std::atoi(name.c_str() + dash + 1);
  const std::string shape = name.substr(0, dash);
  if (flags <= 0) return definitions;
  if (shape == "chain") add_chains(definitions, 1, flags, flags);
  if (shape == "chains") add_chains(definitions, 1, flags, kWriteDepthChain);
  if (shape == "mixed") {
    add_chains(definitions, 1, flags / 2, flags / 2);
    add_chains(definitions, static_cast<std::uint64_t>(flags / 2) + 1, flags - flags / 2,
               kWriteDepthChain);
  }
  return definitions;
}

// Resident and peak resident memory of this process, in KiB.
std::pair<long, long> memory_kib() {
  const auto memory = quorvel::bench::process_memory();
  return {memory.resident_kib, memory.peak_kib};
}

double millis_since(Clock::time_point started) {
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

// "patch-<n>": the time a patch of one flag's rule group takes in a team of one contextual flag
// and n flags beside it, and the time the snapshot it replaced takes to free (medians of 21).
int run_patch_case(int others) {
  evaluation::FlagDefinitions definitions;
  add_chains(definitions, 1, others + 1, 1);
  auto held = std::make_shared<const logic::TeamEvaluationFlags>(std::move(definitions));
  std::vector<double> patches;
  std::vector<double> frees;
  const std::vector<Uuid> changed{bench_flag_id(1)};
  for (int round = 0; round < 21; ++round) {
    evaluation::FlagDefinitions read;
    read.emplace(bench_flag_id(1), bench_flag(1));
    const auto started = Clock::now();
    auto patched = logic::TeamEvaluationFlags::patched(*held, changed, std::move(read));
    patches.push_back(millis_since(started));
    const auto freeing = Clock::now();
    held = std::move(patched);
    frees.push_back(millis_since(freeing));
  }
  std::ranges::sort(patches);
  std::ranges::sort(frees);
  std::cout << fmt::format("patch-{:<7} {:>6} patch {:>8.3f} ms  free {:>8.3f} ms\n", others,
                           held->size(), patches[10], frees[10]);
  return 0;
}

int run_case(const std::string& name) {
  if (name.starts_with("patch-")) return run_patch_case(std::atoi(name.c_str() + 6));
  const std::size_t heap_before = mallinfo2().uordblks;
  const long rss_before = memory_kib().first;
  auto definitions = std::make_unique<evaluation::FlagDefinitions>(team_of(name));
  if (definitions->empty()) {
    std::cerr << "unknown case " << name << "\n";
    return 2;
  }
  const std::size_t flags = definitions->size();

  const auto started = Clock::now();
  auto snapshot = std::make_shared<const logic::TeamEvaluationFlags>(std::move(*definitions));
  const double build_ms = millis_since(started);
  definitions.reset();
  const std::size_t heap_after = mallinfo2().uordblks;
  const long peak_after = memory_kib().second;

  // The head of the first chain is the deepest flag of every case.
  const logic::TeamEvaluationFlags::Flag* deepest = snapshot->find("flag-00001");
  if (deepest == nullptr || deepest->missing_dependency) {
    std::cerr << "the deepest flag is not evaluable\n";
    return 1;
  }
  const evaluation::EvaluationInput input{.flag_key = "flag-00001",
                                          .targeting_key = "user-1",
                                          .environment_id = environment_text(0),
                                          .attributes = {{"plan", "pro"}}};
  std::vector<double> evaluations;
  for (int round = 0; round < 5; ++round) {
    const auto evaluation_started = Clock::now();
    const auto result = evaluation::evaluate_feature_with_dependencies(input, *deepest->model);
    evaluations.push_back(millis_since(evaluation_started));
    if (result.value != true) {
      std::cerr << "the deepest flag answered " << evaluation::evaluation_answer_text(result)
                << "\n";
      return 1;
    }
  }
  std::sort(evaluations.begin(), evaluations.end());

  std::cout << fmt::format("{:<13} {:>6} {:>10.1f} {:>11.1f} {:>11.1f} {:>9.3f}\n", name, flags,
                           build_ms, static_cast<double>(heap_after - heap_before) / 1048576.0,
                           static_cast<double>(peak_after - rss_before) / 1024.0,
                           evaluations[evaluations.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> cases(argv + 1, argv + argc);
  if (cases.empty()) {
    cases = {"chain-1000", "chain-3000", "chain-10000", "chains-10000", "mixed-10000"};
  }
  std::cout << "case           flags   build ms  held (MiB)  peak (MiB)  eval ms\n";
  int status = 0;
  for (const std::string& name : cases) {
    std::cout.flush();
    const pid_t child = fork();
    if (child == 0) {
      const int code = run_case(name);
      std::cout.flush();
      std::cerr.flush();
      std::_Exit(code);
    }
    int child_status = 0;
    waitpid(child, &child_status, 0);
    if (!WIFEXITED(child_status) || WEXITSTATUS(child_status) != 0) {
      std::cout << fmt::format("{:<13} failed\n", name);
      status = 1;
    }
  }
  return status;
}
