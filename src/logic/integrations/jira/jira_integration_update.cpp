/*
 * Applies a partial change to one integration inside the caller's transaction. The row is locked
 * and read, its team's environments are loaded, and the request becomes an update in which an
 * empty optional leaves its column alone. Values are checked before the first write, the base URL
 * a second time against the stored write-back state. After the save, a move to another origin or a
 * switch-off gives up pending jobs, and the activity record is written last, from the row as it
 * finally stands. An error can leave earlier writes in the transaction, so the caller must not
 * commit after one.
 */
#include "logic/integrations/jira/jira_integration_update.hpp"

#include <utility>

#include <nlohmann/json.hpp>

#include "database/integrations/jira_outbound_job.hpp"
#include "logic/integrations/jira/jira_integration.hpp"
#include "logic/integrations/jira/jira_integration_tx.hpp"
#include "logic/integrations/jira_writeback/jira_writeback_settings.hpp"
#include "logic/link_url.hpp"

namespace quorvel::logic {
namespace {

// The carried keys, each checked by its rule, in the request's order; the first fault wins.
Result<db::JiraIntegrationUpdate> validate_integration_update(
    const UpdateJiraIntegrationRequest& request, const TeamEnvironmentIds& environments) {
  // Starts with nothing carried. Each block below sets its field only when the request has the
  // key, so an absent key stays an empty optional.
  db::JiraIntegrationUpdate update;
  if (request.name) {
    auto name = validate_integration_name(*request.name);
    if (!name) return std::unexpected(std::move(name).error());
    update.name = std::move(*name);
  }
  if (request.jira_base_url) {
    auto base_url = validate_link_url(request.jira_base_url);
    if (!base_url) return std::unexpected(std::move(base_url).error());
    // There are two layers here: the outer optional says that the column changes, the inner one
    // holds the new value. A blank text sets the outer one around an empty inner one, which clears
    // the URL.
    update.jira_base_url.emplace(std::move(*base_url));
  }
  if (request.environment_field) {
    auto field = validate_jira_field_id("environmentField", *request.environment_field);
    if (!field) return std::unexpected(std::move(field).error());
    update.environment_field = std::move(*field);
  }
  if (request.environment_aliases) {
    auto aliases = validate_environment_aliases(*request.environment_aliases, environments);
    if (!aliases) return std::unexpected(std::move(aliases).error());
    update.environment_aliases = std::move(*aliases);
  }
  if (request.jira_approved_environment_ids) {
    // An empty list is still carried and replaces the stored one with no approved environments,
    // unlike an absent key.
    auto approved = parse_environment_ids(*request.jira_approved_environment_ids, environments,
                                          "jiraApprovedEnvironmentIds");
    if (!approved) return std::unexpected(std::move(approved).error());
    update.jira_approved_environment_ids = std::move(*approved);
  }
  // Called without a check for presence, because the validator itself sorts absent, blank and
  // filled text into Keep, Clear and Set.
  auto feature_key_field = validate_feature_key_field_update(request.feature_key_field);
  if (!feature_key_field) return std::unexpected(std::move(feature_key_field).error());
  switch (feature_key_field->kind) {
    case FeatureKeyFieldChange::Kind::Keep:
      break;
    case FeatureKeyFieldChange::Kind::Clear:
      // Assigning nullopt would empty the outer optional and so mean "keep". Emplacing it sets the
      // outer one around an empty inner one, which means "clear".
      update.feature_key_field.emplace(std::nullopt);
      break;
    case FeatureKeyFieldChange::Kind::Set:
      update.feature_key_field.emplace(std::move(feature_key_field->value));
      break;
  }
  update.enabled = request.enabled;
  return update;
}

// A new base URL (none when cleared) as the stored write-back state allows it. Every base URL is
// shown in each view and record and is the start of every link built on it, so none may carry a
// user name, a password, a query or a fragment, whatever write-back does.
Result<void> check_new_base_url(const db::JiraIntegration& stored,
                                const std::optional<std::string>& base_url,
                                bool allow_insecure_http) {
  // The stored flag decides, as this request has no key for write-back. allow_insecure_http counts
  // only on this path.
  if (stored.writeback_enabled) return validate_writeback_base_url(base_url, allow_insecure_http);
  return validate_base_url_components(base_url);
}

}  // namespace

std::vector<std::string> changed_integration_fields(const db::JiraIntegrationUpdate& update) {
  std::vector<std::string> changed;
  const auto note = [&](bool carried, std::string_view name) {
    if (carried) changed.emplace_back(name);
  };
  // These names match the keys under which the activity record shows the values, so a reader can
  // look up each changed field there.
  note(update.name.has_value(), "name");
  note(update.jira_base_url.has_value(), "jira_base_url");
  note(update.environment_field.has_value(), "environment_field");
  note(update.environment_aliases.has_value(), "environment_aliases");
  note(update.jira_approved_environment_ids.has_value(), "jira_approved_environment_ids");
  note(update.feature_key_field.has_value(), "feature_key_field");
  note(update.enabled.has_value(), "enabled");
  return changed;
}

Result<db::JiraIntegration> update_jira_integration_tx(db::Tx& tx,
                                                       const db::ActivityLogRepository& activities,
                                                       bool allow_insecure_http, const Uuid& id,
                                                       const UpdateJiraIntegrationRequest& request,
                                                       const ActingUser& actor) {
  // Locked: whether the site moves, what write-back loses and which jobs die all follow from
  // this read, and a write-back change saved meanwhile must see the new site, not the old one.
  auto stored = lock_integration_for_change(tx, id);
  if (!stored) return std::unexpected(std::move(stored).error());
  // The team comes from the stored row and not from the request, so ids are checked against the
  // team that owns the integration.
  auto environments = load_team_environment_ids(tx, stored->team_id);
  if (!environments) return std::unexpected(std::move(environments).error());
  auto update = validate_integration_update(request, *environments);
  if (!update) return std::unexpected(std::move(update).error());
  auto changed = changed_integration_fields(*update);

  bool origin_changed = false;
  if (update->jira_base_url) {
    if (auto checked = check_new_base_url(*stored, *update->jira_base_url, allow_insecure_http);
        !checked) {
      return std::unexpected(std::move(checked).error());
    }
    // Only the origins are compared: a URL that differs just in its path is no move and leaves the
    // credential and the waiting jobs alone.
    origin_changed =
        url_origin_text(*update->jira_base_url) != url_origin_text(stored->jira_base_url);
  }
  // Sending false to an integration that is already off is no switch, and neither is leaving the
  // key out.
  const bool switched_off = stored->enabled && update->enabled.has_value() && !*update->enabled;

  // From here on `stored` holds the row before the change and `saved` the row after it. The steps
  // below need both.
  auto saved = changed_integration(db::update_integration_in_tx(tx, id, *update), id);
  if (!saved) return std::unexpected(std::move(saved).error());
  if (origin_changed) {
    // The credential was given for the old site; it is not sent to another one.
    if (saved->jira_credential_enc) {
      // This update takes the write-back settings together, so those that stay are passed again
      // from the saved row while the flag goes off and the credential is emptied.
      auto dropped = changed_integration(
          db::update_writeback_in_tx(
              tx, id,
              db::JiraWritebackUpdate{.writeback_enabled = false,
                                      .writeback_comments = saved->writeback_comments,
                                      .writeback_remote_link = saved->writeback_remote_link,
                                      .jira_auth_kind = saved->jira_auth_kind,
                                      .jira_account_email = saved->jira_account_email,
                                      .jira_credential_enc = std::nullopt,
                                      .clear_paused_reason = false}),
          id);
      if (!dropped) return std::unexpected(std::move(dropped).error());
      // Replaced so that the caller gets the row as the second write left it, without the
      // credential.
      saved = std::move(dropped);
      changed.emplace_back("jira_credential");
      // Named only when write-back was on before, as writing false over false changes nothing.
      if (stored->writeback_enabled) changed.emplace_back("writeback_enabled");
    }
    // Read from `stored`, because `saved` may already have write-back switched off by the step
    // above.
    const auto reason =
        stored->writeback_enabled ? kWritebackDisabledReason : kJiraHostChangedReason;
    // Stands outside the credential check, so jobs waiting for the old site are given up even when
    // no credential was stored.
    if (auto given_up = db::mark_pending_jobs_dead(tx, id, reason); !given_up) {
      return std::unexpected(std::move(given_up).error());
    }
  }
  if (switched_off) {
    // When one request both moves the site and switches off, the jobs marked dead above are no
    // longer pending and keep the first reason.
    if (auto given_up = db::mark_pending_jobs_dead(tx, id, kIntegrationDisabledReason); !given_up) {
      return std::unexpected(std::move(given_up).error());
    }
  }

  nlohmann::json metadata = jira_integration_snapshot(*saved);
  // An update that carried nothing is recorded with an empty list.
  metadata["changed_fields"] = changed;
  if (auto recorded =
          log_jira_integration_activity(tx, activities, actor, *saved, "jira_integration_updated",
                                        "Updated Jira integration '" + saved->name + "'", metadata);
      !recorded) {
    return std::unexpected(std::move(recorded).error());
  }
  return saved;
}

}  // namespace quorvel::logic
