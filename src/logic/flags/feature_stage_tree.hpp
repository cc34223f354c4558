// A flag's stage tree as the store writes it, built from the stage requests of a create or an
// update: ids parsed (or made), and parents linked from relationships that name stages by
// order index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "database/flags/feature_records.hpp"
#include "logic/flags/feature_request.hpp"

namespace quorvel::logic {

inline constexpr std::string_view kStageTreeNotATree = "Stage relationships must form a tree";

// One record per request, in request order: a given id or a new random one, the environment,
// position and order index; parents as the relationships say. A stage id or environment id that
// is not a UUID fails the whole tree with InvalidInput "Invalid UUID format"; parents that do
// not form a tree fail as link_stage_parents says.
Result<std::vector<db::NewFeatureStage>> build_stage_tree(
    std::span<const CreateFeatureStageRequest> requests,
    std::span<const CreateRelationshipRequest> relationships);

// Where each stage's parent sits in the list, for stages named by their order indexes (in list
// order): each relationship whose source order index names a stage makes that stage (the first
// with the index) the parent of the first stage with the target index; a relationship naming
// an index no stage has changes nothing, and of several relationships to one target the last
// wins. A stage that would become its own ancestor fails with InvalidInput "Stage relationships
// must form a tree". Shared by the stage trees of flags and pipelines.
Result<std::vector<std::optional<std::size_t>>> stage_parent_positions(
    std::span<const std::int32_t> order_indexes,
    std::span<const CreateRelationshipRequest> relationships);

// Each relationship whose source order index names a stage makes that stage (the first with
// the index) the parent of the first stage with the target index; a target that names no
// stage changes nothing, and of several relationships to one target the last wins. A stage
// that would become its own parent, or parents that would go round in a circle, fail with
// InvalidInput "Stage relationships must form a tree" (the stages are then left as they
// were): the store would otherwise keep a loop that no walk from a root ever reaches.
Result<void> link_stage_parents(std::vector<db::NewFeatureStage>& stages,
                                std::span<const CreateRelationshipRequest> relationships);

}  // namespace quorvel::logic
