// A team's snapshot patched change after change answers as the team built whole, and patching it
// leaves the snapshot it was made from (which shares most of its index) as it was.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "evaluation/model.hpp"
#include "logic/delivery/evaluation_snapshot.hpp"

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::team_evaluation_flags_test {
namespace {

using logic::TeamEvaluationFlags;

Uuid flag_id(int n) {
  return Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012x}", n)).value();
}

// The team as the store holds it: what a whole build reads, and what a patch reads for the
// flags it names.
using Team = std::map<Uuid, evaluation::FlagDefinition>;

evaluation::FlagDefinitions definitions_of(const Team& team, const std::set<Uuid>* only = nullptr) {
  evaluation::FlagDefinitions definitions;
  for (const auto& [id, definition] : team) {
    if (only == nullptr || only->contains(id)) definitions.emplace(id, definition);
  }
  return definitions;
}

// What the snapshot answers for the key: no flag, or the flag's id with its failure for a missing
// dependency or its answer, and the keys its node links to.
std::string answer_of(const TeamEvaluationFlags& flags, const std::string& key) {
  const TeamEvaluationFlags::Flag* flag = flags.find(key);
  if (flag == nullptr) return "no flag";
  std::string answer = flag->id.to_string() + " " + flag->model->key;
  if (flag->missing_dependency) {
    // Of two missing ids equally near, either may be named (a whole build takes the one its
    // walk meets first); an id that names a flag of the team never is.
    answer +=
        flags.contains(*flag->missing_dependency) ? " missing a flag of the team" : " missing";
  } else {
    const evaluation::EvaluationInput input{.flag_key = key, .targeting_key = "user-1"};
    answer += " " + evaluation::evaluation_answer_text(
                        evaluation::evaluate_feature_with_dependencies(input, *flag->model));
  }
  for (const evaluation::EvaluationFlag* dependency : flag->model->dependencies) {
    answer += " -> " + dependency->key;
  }
  return answer;
}

// Every answer of `flags` against those of the team built whole, for every key either knows
// (and the keys of `gone`); and its flags walked and in key order.
void expect_as_whole(const TeamEvaluationFlags& flags, const Team& team,
                     const std::set<std::string>& gone) {
  const TeamEvaluationFlags whole(definitions_of(team));
  ASSERT_EQ(flags.size(), whole.size());
  std::set<std::string> keys = gone;
  for (const auto& [id, definition] : team) {
    keys.insert(definition.key);
    EXPECT_TRUE(flags.contains(id));
  }
  for (const std::string& key : keys) {
    EXPECT_EQ(answer_of(flags, key), answer_of(whole, key)) << key;
  }
  std::set<Uuid> walked;
  flags.for_each_flag([&](const TeamEvaluationFlags::Flag& flag) { walked.insert(flag.id); });
  std::set<Uuid> ids;
  for (const auto& [id, definition] : team) ids.insert(id);
  EXPECT_EQ(walked, ids);
  std::vector<std::string> in_order;
  for (const TeamEvaluationFlags::Flag* flag : flags.in_key_order()) {
    in_order.push_back(flag->model->key);
  }
  std::vector<std::string> whole_order;
  for (const TeamEvaluationFlags::Flag* flag : whole.in_key_order()) {
    whole_order.push_back(flag->model->key);
  }
  EXPECT_EQ(in_order, whole_order);
}

TEST(TeamEvaluationFlagsTest, PatchAfterPatchAnswersAsTheTeamBuiltWhole) {
  // Enough flags that every shard of the index holds several, linked at random (cycles
  // included), some to ids that name no flag of the team.
  std::mt19937 random(20261230);
  const auto pick = [&](int below) {
    return std::uniform_int_distribution<int>(0, below - 1)(random);
  };
  int next_flag = 1;
  int next_key = 1;
  const auto new_key = [&] { return fmt::format("key-{:05}", next_key++); };
  std::vector<Uuid> missing = {flag_id(900'001), flag_id(900'002)};
  Team team;
  const auto random_links = [&](const Uuid& self) {
    std::vector<Uuid> links;
    for (int count = pick(3); count > 0; --count) {
      if (pick(20) == 0) {
        links.push_back(missing[pick(static_cast<int>(missing.size()))]);
      } else {
        auto other = team.begin();
        std::advance(other, pick(static_cast<int>(team.size())));
        if (other->first != self) links.push_back(other->first);
      }
    }
    return links;
  };
  const auto add_flag = [&](const Uuid& id) {
    evaluation::FlagDefinition& flag = team[id];
    flag.id = id.to_string();
    flag.key = new_key();
    flag.enabled = true;
    flag.is_on = pick(4) != 0;
  };
  for (int i = 0; i < 400; ++i) add_flag(flag_id(next_flag++));
  for (auto& [id, definition] : team) definition.dependency_ids = random_links(id);

  auto held = std::make_shared<const TeamEvaluationFlags>(definitions_of(team));
  Team held_team = team;
  std::set<std::string> gone;
  bool copied_whole = false;
  for (int round = 0; round < 60; ++round) {
    SCOPED_TRACE(fmt::format("round {}", round));
    std::set<Uuid> changed;
    const auto any_flag = [&] {
      auto flag = team.begin();
      std::advance(flag, pick(static_cast<int>(team.size())));
      return flag;
    };
    for (int count = 1 + pick(3); count > 0; --count) {
      auto flag = any_flag();
      switch (pick(7)) {
        case 0:
          gone.insert(flag->second.key);
          flag->second.key = new_key();
          break;
        case 1: {
          auto other = any_flag();
          std::swap(flag->second.key, other->second.key);
          changed.insert(other->first);
          break;
        }
        case 2:
          flag->second.is_on = !flag->second.is_on;
          break;
        case 3:
          flag->second.dependency_ids = random_links(flag->first);
          break;
        case 4:
          gone.insert(flag->second.key);
          missing.push_back(flag->first);  // its dependents now depend on a missing id
          changed.insert(flag->first);
          team.erase(flag);
          continue;
        case 5: {
          // A missing id becomes a flag of the team, or a new flag is added.
          Uuid id = flag_id(next_flag++);
          if (pick(2) == 0 && missing.size() > 2) {
            id = missing.back();
            missing.pop_back();
          }
          add_flag(id);
          team[id].dependency_ids = random_links(id);
          changed.insert(id);
          continue;
        }
        default:
          flag->second.dependency_ids.push_back(missing[pick(static_cast<int>(missing.size()))]);
          break;
      }
      changed.insert(flag->first);
    }
    const std::vector<Uuid> named(changed.begin(), changed.end());
    auto patched = TeamEvaluationFlags::patched(*held, named, definitions_of(team, &changed));
    copied_whole = copied_whole || patched->nodes_held() < held->nodes_held();
    expect_as_whole(*patched, team, gone);
    // The snapshot patched shares the shards the patch did not write: they answer as before.
    expect_as_whole(*held, held_team, gone);
    EXPECT_NE(patched->version(), held->version());
    if (HasFailure()) return;
    held = std::move(patched);
    held_team = team;
  }
  EXPECT_TRUE(copied_whole);
}

TEST(TeamEvaluationFlagsTest, ThreadsAskingForTheKeyOrderAtOnceGetOneOrder) {
  Team team;
  for (int i = 1; i <= 300; ++i) {
    evaluation::FlagDefinition& flag = team[flag_id(i)];
    flag.id = flag_id(i).to_string();
    flag.key = fmt::format("key-{:05}", 1000 - i);
  }
  const TeamEvaluationFlags flags(definitions_of(team));
  std::vector<const std::vector<const TeamEvaluationFlags::Flag*>*> seen(4);
  std::vector<std::thread> threads;
  for (auto& place : seen) threads.emplace_back([&] { place = &flags.in_key_order(); });
  for (auto& thread : threads) thread.join();
  for (const auto* order : seen) EXPECT_EQ(order, seen.front());
  const auto& order = *seen.front();
  ASSERT_EQ(order.size(), 300U);
  EXPECT_TRUE(std::ranges::is_sorted(
      order, {}, [](const auto* flag) -> std::string_view { return flag->model->key; }));
}

}  // namespace
}  // namespace quorvel::team_evaluation_flags_test
