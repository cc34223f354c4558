/*
 * Checks a settings request and applies it to one repository. The two are separate steps:
 * change_repository_settings does not validate, so the caller runs validate_repository_settings
 * first. The change itself locks the row, lays the request over the locked values, updates and
 * then records both states. An error at any step returns at once and leaves the rollback to the
 * caller.
 */
#include "logic/insight/code_refs/repository_settings.hpp"

#include <fmt/format.h>

#include <utility>

#include "database/error_mapping.hpp"
#include "database/insight/code_refs/settings_statements.hpp"
#include "logic/insight/code_refs/upload_request.hpp"

namespace quorvel::logic {

Result<void> validate_repository_settings(const UpdateCodeRefRepositoryRequest& request) {
  // `pinned` is tested for presence and not for its value, so a request that sends nothing but
  // `pinned` = false still counts as a change.
  if (!request.default_branch && request.browse_url_template.is_absent() && !request.pinned) {
    return fail(ServiceError::invalid_input(std::string(kNothingToChange)));
  }
  if (request.default_branch) {
    if (auto valid =
            validate_text_field("defaultBranch", *request.default_branch, kBranchNameMaxChars);
        !valid) {
      return valid;
    }
  }
  if (request.browse_url_template.has_value()) {
    return validate_browse_url_template("browseUrlTemplate", request.browse_url_template.value());
  }
  return {};
}

// Used for both sides of the record, so `before` and `after` have the same members and can be
// compared one by one.
nlohmann::ordered_json repository_settings_json(const db::CodeRefRepositoryRow& row) {
  nlohmann::ordered_json out;
  out["defaultBranch"] = row.default_branch;
  out["browseUrlTemplate"] = quorvel::json::or_null(row.browse_url_template);
  out["pinned"] = row.settings_pinned;
  return out;
}

Result<db::CodeRefRepositoryRow> change_repository_settings(
    db::Executor& tx, const db::ActivityLogRepository& activities, const Uuid& team_id,
    const Uuid& repository_id, const UpdateCodeRefRepositoryRequest& request,
    const std::optional<RepositoryActor>& actor) {
  // The lock comes before the merge, so that of two concurrent changes the second builds on what
  // the first committed and does not write back old values for members it did not send.
  auto locked = db::lock_repository(tx, repository_id, team_id);
  if (!locked) return std::unexpected(std::move(locked).error());
  if (!*locked) return fail(ServiceError::not_found(repository_id));
  // Refers into `locked`, which has to stay unmoved until the `before` metadata is built below.
  const auto& before = **locked;

  const std::string default_branch = request.default_branch.value_or(before.default_branch);
  // Starts from the stored template, so an absent member, which matches neither test below, keeps
  // it. The value_or used for the default branch would not do here, as it has no way to tell null
  // (clear) from absent (keep).
  std::optional<std::string> browse_url_template = before.browse_url_template;
  if (request.browse_url_template.is_null()) browse_url_template.reset();
  if (request.browse_url_template.has_value()) {
    browse_url_template = request.browse_url_template.value();
  }
  // Without `pinned` the request changed a default branch or a template, which an upload must
  // not undo.
  const bool pinned = request.pinned.value_or(true);

  // The row handed back is used from here on, so the record and the answer show what was stored
  // and not what was asked for.
  auto after = db::update_repository_settings(tx, repository_id, default_branch,
                                              browse_url_template, pinned);
  if (!after) return std::unexpected(std::move(after).error());

  nlohmann::json metadata;
  metadata["team_id"] = team_id.to_string();
  metadata["repository_id"] = repository_id.to_string();
  metadata["repository"] = after->name;
  // The conversion to plain json drops the insertion order: its objects sort by key, so the record
  // holds browseUrlTemplate, defaultBranch, pinned.
  metadata["before"] = nlohmann::json(repository_settings_json(before));
  metadata["after"] = nlohmann::json(repository_settings_json(*after));
  if (auto logged = log_repository_activity(
          tx, activities, kCodeRefRepositoryUpdated, repository_id,
          fmt::format("Updated code reference settings of repository '{}'", after->name), actor,
          std::move(metadata));
      !logged) {
    return std::unexpected(std::move(logged).error());
  }
  return std::move(*after);
}

Result<db::CodeRefRepositoryWithBranches> change_repository_settings_for_answer(
    db::Executor& tx, const db::ActivityLogRepository& activities, const Uuid& team_id,
    const Uuid& repository_id, const UpdateCodeRefRepositoryRequest& request,
    const std::optional<RepositoryActor>& actor) {
  auto changed = change_repository_settings(tx, activities, team_id, repository_id, request, actor);
  if (!changed) return std::unexpected(std::move(changed).error());
  // Read on the transaction that still holds the row's lock: the answer is the change as it
  // commits, and a committed change never answers an error.
  auto entry = db::read_repository_with_branches(tx, repository_id);
  if (!entry) return std::unexpected(std::move(entry).error());
  if (!*entry) return fail(db::no_row_error(repository_id));
  return std::move(**entry);
}

}  // namespace quorvel::logic
