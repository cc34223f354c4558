// Storing one accepted code-reference upload: the repository and branch upserts, the keys
// resolved to the team's flags, the branch's references swapped for the uploaded ones, the
// last-seen marks of a default-branch scan, and which unknown keys belonged to recently deleted
// flags, all on the caller's transaction. An upload writes no activity record.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"
#include "database/insight/code_refs/upload_statements.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/insight/code_refs/upload_request.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

class PolicyLookups;

// Unknown keys of flags deleted within this many days are named as deleted.
inline constexpr std::int32_t kRecentlyDeletedDays = 90;

inline constexpr std::string_view kTooManyReferences = "too many references";

struct UploadCodeRefsOutcome {
  Uuid repository_id;
  std::string branch;
  std::uint64_t ref_count = 0;
  std::uint64_t features_referenced = 0;
  std::vector<std::string> unknown_keys;  // distinct, ascending byte order
  std::vector<std::string> deleted_keys;  // the unknown keys of recently deleted flags, same order
};

// The context lines kept for a reference: none with `max_context_lines` 0; otherwise the lines
// within that distance of the reference's line, the first of each line number, in upload order,
// their texts cut to 200 characters, as the JSON text of a list of objects with "line" and
// "text"; none when no line is kept.
std::optional<std::string> kept_context(const UploadReferenceRequest& reference,
                                        std::uint32_t max_context_lines);

// The caller as the uploader of a scan: a system client when its id is one's, else a user
// (looked up in `lookups` when given, which the guard has warmed, else on the pool).
Result<db::CodeRefUploader> resolve_code_ref_uploader(db::Pool& pool,
                                                      const AuthenticatedUser& caller,
                                                      const PolicyLookups* lookups = nullptr);

// Stores a normalised, validated upload for the team on `tx`. A reference count beyond the
// 32-bit range is refused ("too many references"); the deleted keys are read on the same
// transaction, so an answer never reports an error for a stored scan. The references' texts
// move into the rows they become, so an upload is not held twice.
Result<UploadCodeRefsOutcome> store_code_ref_upload_tx(db::Executor& tx, const Uuid& team_id,
                                                       UploadCodeRefsRequest&& request,
                                                       const db::CodeRefUploader& uploader,
                                                       std::uint32_t max_context_lines);

}  // namespace quorvel::logic
