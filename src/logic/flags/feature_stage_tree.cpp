/*
 * Turns stage requests into records with parsed or new ids, then sets the parent of each linked
 * record. build_stage_tree makes the records without parents and hands them to link_stage_parents,
 * which passes their order indexes to stage_parent_positions and writes the returned list
 * positions back as parent ids. Parents stay plain positions until the loop check has passed, so
 * rejected relationships leave the records untouched.
 */
#include "logic/flags/feature_stage_tree.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <unordered_map>
#include <utility>

#include "core/uuid.hpp"
#include "logic/flags/feature_id_text.hpp"

namespace quorvel::logic {
namespace {

// Whether following parents from some stage comes back to a stage already on the way (a stage
// that is its own parent included). Each stage is walked once.
bool stage_parents_loop(const std::vector<std::optional<std::size_t>>& parent_of) {
  enum class Mark : std::uint8_t { Unvisited, OnWalk, Done };
  std::vector<Mark> marks(parent_of.size(), Mark::Unvisited);
  std::vector<std::size_t> walk;
  for (std::size_t start = 0; start < parent_of.size(); ++start) {
    if (marks[start] != Mark::Unvisited) continue;
    walk.clear();
    std::size_t at = start;
    while (true) {
      marks[at] = Mark::OnWalk;
      walk.push_back(at);
      const auto parent = parent_of[at];
      // A walk ends well at a root or at a stage an earlier walk finished. For parents {none, 0,
      // 1} the walks from 1 and 2 stop at once, while {1, 2, 0} goes 0, 1, 2 and meets 0 still
      // OnWalk, which is a loop.
      if (!parent || marks[*parent] == Mark::Done) break;
      if (marks[*parent] == Mark::OnWalk) return true;
      at = *parent;
    }
    // Without this step a later walk joining this chain would find OnWalk and report a loop that
    // isn't there.
    for (const std::size_t stage : walk) marks[stage] = Mark::Done;
  }
  return false;
}

}  // namespace

Result<std::vector<db::NewFeatureStage>> build_stage_tree(
    std::span<const CreateFeatureStageRequest> requests,
    std::span<const CreateRelationshipRequest> relationships) {
  std::vector<db::NewFeatureStage> stages;
  stages.reserve(requests.size());
  for (const auto& request : requests) {
    Uuid id = Uuid::v4();
    if (request.id) {
      auto parsed = parse_feature_id_text(*request.id);
      if (!parsed) return fail(std::move(parsed).error());
      id = *parsed;
    }
    auto environment = parse_feature_id_text(request.environment_id);
    if (!environment) return fail(std::move(environment).error());
    stages.push_back(db::NewFeatureStage{.position = request.position,
                                         .id = id,
                                         .environment_id = *environment,
                                         .order_index = request.order_index});
  }
  if (auto linked = link_stage_parents(stages, relationships); !linked) {
    return fail(std::move(linked).error());
  }
  return stages;
}

Result<std::vector<std::optional<std::size_t>>> stage_parent_positions(
    std::span<const std::int32_t> order_indexes,
    std::span<const CreateRelationshipRequest> relationships) {
  std::vector<std::optional<std::size_t>> parent_of(order_indexes.size());
  if (relationships.empty()) return parent_of;
  // Order indexes name stages; the first stage with an index is the one it names.
  std::unordered_map<std::int32_t, std::size_t> first_with_index;
  // emplace keeps an entry that already exists, so indexes {5, 5, 7} map 5 to position 0 and 7 to
  // position 2.
  for (std::size_t i = 0; i < order_indexes.size(); ++i)
    first_with_index.emplace(order_indexes[i], i);

  for (const auto& relationship : relationships) {
    const auto source = first_with_index.find(relationship.source_id);
    if (source == first_with_index.end()) continue;
    const auto target = first_with_index.find(relationship.target_id);
    if (target == first_with_index.end()) continue;
    // Overwriting leaves each stage at most one parent, so a loop is the only way to fail. The
    // check runs after all links are in, so a link replaced by a later one cannot cause a failure.
    parent_of[target->second] = source->second;
  }
  if (stage_parents_loop(parent_of)) {
    return fail(ServiceError::invalid_input(std::string(kStageTreeNotATree)));
  }
  return parent_of;
}

Result<void> link_stage_parents(std::vector<db::NewFeatureStage>& stages,
                                std::span<const CreateRelationshipRequest> relationships) {
  if (relationships.empty()) return {};
  std::vector<std::int32_t> order_indexes;
  order_indexes.reserve(stages.size());
  for (const auto& stage : stages) order_indexes.push_back(stage.order_index);
  auto parent_of = stage_parent_positions(order_indexes, relationships);
  if (!parent_of) return fail(std::move(parent_of).error());
  // Each record needs its final id before this loop, because a parent may sit later in the list
  // than its child.
  for (std::size_t i = 0; i < stages.size(); ++i) {
    if ((*parent_of)[i]) stages[i].parent_id = stages[*(*parent_of)[i]].id;
  }
  return {};
}

}  // namespace quorvel::logic
