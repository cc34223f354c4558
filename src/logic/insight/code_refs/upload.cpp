/*
 * Stores one branch scan with its references and works out what the uploader is told about its
 * keys. Each step feeds the next: the repository row gives the id for the branch scan, the
 * distinct keys are resolved to flags, and the references are written under the branch's id. All
 * statements run on the caller's executor and the first error returns at once, so the caller must
 * roll back to leave no partial upload.
 */
#include "logic/insight/code_refs/upload.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>

#include "core/json_text.hpp"
#include "core/text.hpp"
#include "logic/access/request_actor.hpp"

namespace quorvel::logic {
std::optional<std::string> kept_context(const UploadReferenceRequest& reference,
                                        std::uint32_t max_context_lines) {
  if (max_context_lines == 0 || !reference.context) return std::nullopt;
  // Written as text, which the row stores: a document built for each of many references only
  // to be written out would cost more than the rest of the row.
  std::string kept;
  // Only lines near the reference are kept, a few at most (the setting is bounded), so a list
  // searched costs less than a set built for every reference of a large upload.
  std::vector<std::int32_t> taken;
  for (const auto& line : *reference.context) {
    // Subtracted as long long, because the distance between two extreme 32-bit line numbers does
    // not fit in 32 bits.
    const auto distance = std::llabs(static_cast<long long>(line.line) - reference.line);
    if (distance > static_cast<long long>(max_context_lines)) continue;
    if (std::ranges::find(taken, line.line) != taken.end()) continue;
    taken.push_back(line.line);
    // The line was pushed just above, so a size of 1 means the first kept line, which opens the
    // array; later ones start with a comma.
    kept += taken.size() == 1 ? "[{\"line\":" : ",{\"line\":";
    kept += std::to_string(line.line);
    kept += ",\"text\":";
    // Cut before quoting, so that the limit counts the line's own characters and the cut cannot
    // fall inside an escape sequence.
    json::append_quoted(kept, text::first_chars(line.text, kContextTextMaxChars));
    kept += '}';
  }
  // With no line kept the opening bracket was never written, so closing the array here would give
  // broken JSON. The row then has no context at all, not an empty list.
  if (taken.empty()) return std::nullopt;
  kept += ']';
  return kept;
}

Result<db::CodeRefUploader> resolve_code_ref_uploader(db::Pool& pool,
                                                      const AuthenticatedUser& caller,
                                                      const PolicyLookups* lookups) {
  auto actor = build_policy_actor(pool, caller, lookups);
  if (!actor) return std::unexpected(std::move(actor).error());
  // Exactly one of the two ids is set. Both take caller.user_id; the actor's kind decides which
  // one holds it.
  if (actor->kind == ActorKind::SystemClient)
    return db::CodeRefUploader{.system_client_id = caller.user_id};
  return db::CodeRefUploader{.user_id = caller.user_id};
}

Result<UploadCodeRefsOutcome> store_code_ref_upload_tx(db::Executor& tx, const Uuid& team_id,
                                                       UploadCodeRefsRequest&& request,
                                                       const db::CodeRefUploader& uploader,
                                                       std::uint32_t max_context_lines) {
  // Checked before the first write, because the count is narrowed to 32 bits for the branch scan
  // below.
  if (request.references.size() >
      static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    return fail(ServiceError::invalid_input(std::string(kTooManyReferences)));
  }
  auto repository = db::upsert_code_ref_repository(
      tx, team_id, request.repository.name, request.repository.browse_url_template,
      request.repository.default_branch, request.branch);
  if (!repository) return std::unexpected(std::move(repository).error());

  auto branch = db::upsert_code_ref_branch(
      tx, db::CodeRefBranchScan{
              .repository_id = repository->id,
              .name = request.branch,
              .commit_sha = request.commit_sha,
              .uploader = uploader,
              .scanner_version = request.scanner_version,
              .files_scanned = request.files_scanned,
              .ref_count = static_cast<std::int32_t>(request.references.size()),
              .keys_searched = request.keys_searched,
              .truncated_count = request.truncated_count,
          });
  if (!branch) return std::unexpected(std::move(branch).error());

  // The set holds views into the request's references, so the keys are copied out and the set is
  // gone before the loop below moves those strings away.
  std::vector<std::string> keys;
  {
    // std::string orders by byte (char_traits compares as unsigned char).
    std::set<std::string_view> distinct_keys;
    for (const auto& reference : request.references) distinct_keys.insert(reference.key);
    keys.assign(distinct_keys.begin(), distinct_keys.end());
  }
  auto feature_ids = db::resolve_feature_ids(tx, team_id, keys);
  if (!feature_ids) return std::unexpected(std::move(feature_ids).error());

  UploadCodeRefsOutcome outcome{.repository_id = repository->id, .branch = branch->name};
  // Walks the sorted distinct keys, so unknown_keys is sorted and without duplicates, and so is
  // deleted_keys, which filters it in order.
  for (const auto& key : keys) {
    if (!feature_ids->contains(key)) outcome.unknown_keys.push_back(key);
  }

  std::vector<db::NewCodeReference> references;
  references.reserve(request.references.size());
  for (auto& reference : request.references) {
    // Looked up before the key is moved. A reference whose key matches no flag is stored all the
    // same, with its key but no feature id.
    const auto found = feature_ids->find(reference.key);
    // kept_context still reads the reference after these moves, which works because it uses just
    // the line and the context, and neither is moved from.
    references.push_back(db::NewCodeReference{
        .feature_id =
            found == feature_ids->end() ? std::nullopt : std::optional<Uuid>(found->second),
        .feature_key = std::move(reference.key),
        .path = std::move(reference.path),
        .line = reference.line,
        .kind = std::move(reference.kind),
        .alias = std::move(reference.alias),
        .project = std::move(reference.project),
        .is_test = reference.is_test,
        .context = kept_context(reference, max_context_lines),
    });
  }
  auto inserted = db::replace_branch_references(tx, branch->id, references);
  if (!inserted) return std::unexpected(std::move(inserted).error());
  outcome.ref_count = *inserted;
  // clear alone keeps the vector's capacity; shrink_to_fit asks for that memory back before the
  // remaining statements run.
  references.clear();
  references.shrink_to_fit();

  std::vector<Uuid> referenced;
  referenced.reserve(feature_ids->size());
  for (const auto& [key, id] : *feature_ids) referenced.push_back(id);
  // unique drops equal neighbours only, so the ids are sorted first. A flag reached through two
  // keys then counts once.
  std::ranges::sort(referenced);
  referenced.erase(std::unique(referenced.begin(), referenced.end()), referenced.end());
  outcome.features_referenced = referenced.size();

  // The stored row's default branch decides, not the one in the request, as the two can differ
  // when the settings are pinned. A scan of another branch stores its references but marks no flag
  // as seen.
  if (branch->name == repository->default_branch) {
    if (auto marked =
            db::mark_features_last_seen(tx, referenced, repository->id, branch->commit_sha);
        !marked) {
      return std::unexpected(std::move(marked).error());
    }
  }

  // The deleted keys are read just when some key matched no flag, so an upload with known keys
  // alone skips the query.
  if (!outcome.unknown_keys.empty()) {
    auto deleted = db::list_deleted_feature_keys(tx, team_id, kRecentlyDeletedDays);
    if (!deleted) return std::unexpected(std::move(deleted).error());
    std::unordered_set<std::string_view> deleted_keys;
    for (const auto& key : *deleted) deleted_keys.insert(key.key);
    for (const auto& key : outcome.unknown_keys) {
      if (deleted_keys.contains(key)) outcome.deleted_keys.push_back(key);
    }
  }
  return outcome;
}

}  // namespace quorvel::logic
