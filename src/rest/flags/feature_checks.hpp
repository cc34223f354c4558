// Checks the flag and pipeline handlers run on a request before anything is written.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "rest/error.hpp"

namespace quorvel::rest {

// An id as the request carried it, before it is known to name anything.
struct ID {
  std::string value;
  bool operator==(const ID&) const = default;
};

// What validate_unique_stages needs of a checked stage of a request.
struct StageSlot {
  ID environment_id;
  std::int32_t order_index = 0;
};

// Any textual UUID form (simple, hyphenated, braced, urn:uuid:, either letter case) written
// hyphenated in lower case; anything else is InvalidInput "invalid dependency id".
std::expected<std::string, ApiError> parse_dependency_id(std::string_view text);

// Stages form a tree, so n stages need exactly n - 1 relationships; the message otherwise.
std::optional<std::string> require_nonempty_list(std::size_t stage_count,
                                                 std::size_t relationship_count);

// The first stage (in list order) that repeats an earlier stage's environment or, failing
// that, its order index; a stage repeating both counts as repeating its environment.
struct RepeatedStage {
  const StageSlot* stage = nullptr;
  bool environment = false;  // else the order index
};
std::optional<RepeatedStage> find_repeated_stage(std::span<const StageSlot> stages);

// "Stages should not have the same order_index: '<index>'".
std::string repeated_order_index_message(std::int32_t order_index);

// The first stage (in list order) that repeats an earlier stage's environment, else order
// index, named in a message (the environment in the ID("...") form).
std::optional<std::string> validate_unique_stages(std::span<const StageSlot> stages);

}  // namespace quorvel::rest
