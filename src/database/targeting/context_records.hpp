// A targeting context of a team with its entries, as the stores that read contexts answer it.
#pragma once

#include <string>
#include <vector>

#include "core/uuid.hpp"

namespace quorvel::db {

struct ContextEntryRow {
  Uuid id;
  std::string value;  // non-empty, unique within its context
  bool operator==(const ContextEntryRow&) const = default;
};

struct ContextRow {
  Uuid id;
  Uuid team_id;
  std::string key;  // unique within its team
  std::vector<ContextEntryRow> entries;  // by value
  bool operator==(const ContextRow&) const = default;
};

}  // namespace quorvel::db
