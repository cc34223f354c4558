// The pipelines of a team (tables `pipelines` and `pipeline_stages`) as the pipeline store
// hands them out and takes them in: a named, ordered chain of the team's environments, each
// stage at an order index, optionally under a parent stage of the same pipeline.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/uuid.hpp"

namespace quorvel::db {

struct PipelineStage {
  Uuid id;
  Uuid pipeline_id;
  Uuid environment_id;
  std::int32_t order_index = 0;
  std::optional<Uuid> parent_stage_id;
  std::string position;
  bool operator==(const PipelineStage&) const = default;
};

struct Pipeline {
  Uuid id;
  std::string name;  // unique per team, compared exactly
  bool active = false;
  Uuid team_id;
  std::vector<PipelineStage> stages;
  bool operator==(const Pipeline&) const = default;
};

// A stage to be written, with the id its caller chose. The parent is another row of the same
// list, named by its id, so that one statement writes a stage and its parent together.
struct PipelineStageRow {
  Uuid id;
  Uuid environment_id;
  std::int32_t order_index = 0;
  std::string position;
  std::optional<Uuid> parent_stage_id;
  bool operator==(const PipelineStageRow&) const = default;
};

struct NewPipeline {
  std::string name;
  Uuid team_id;
  std::vector<PipelineStageRow> stages;
};

// Absent fields keep the stored values; an empty stage list keeps the stored stages (and their
// ids), any other list replaces all of them.
struct PipelineUpdate {
  Uuid id;
  std::optional<std::string> name;
  std::optional<bool> active;
  std::vector<PipelineStageRow> stages;
};

// Each absent filter adds no condition. The name filter keeps the names that contain it without
// regard to letter case, matched literally ('%' and '_' are no wildcards).
struct PipelineFilter {
  std::optional<std::string> name;
  std::optional<bool> active;
};

// One page and the number of all pipelines that match, read in one statement; a page past the
// end carries no count and answers a total of 0.
struct PipelinePage {
  std::vector<Pipeline> pipelines;
  std::int64_t total = 0;
};

}  // namespace quorvel::db
