// The code references that CI scans upload (tables code_ref_repositories, code_ref_branches,
// code_references), as the flag screens read them. Every operation sends its statement straight
// to the pool: no transaction, no row lock.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <unordered_map>

#include "core/error.hpp"
#include "core/uuid.hpp"

namespace quorvel::db {

class Pool;

// References per flag id; a flag without any has no entry.
using CodeRefCounts = std::unordered_map<Uuid, std::int64_t>;

class CodeRefRepository {
 public:
  explicit CodeRefRepository(std::shared_ptr<Pool> pool);

  // How often each of the flags is referenced on the default branch of one of the team's
  // repositories; none when the team has no repository at all (nothing was ever scanned, which
  // differs from "scanned and not found"). One statement whatever the number of flags; an
  // empty list answers an empty map (or none).
  Result<std::optional<CodeRefCounts>> count_feature_references(
      const Uuid& team_id, std::span<const Uuid> feature_ids) const;

  std::unique_ptr<CodeRefRepository> clone_box() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
