/*
 * Turns recorded flag activity into queued jobs for Jira: comments on linked issues and remote
 * links to set or delete. A pass reads the stored cursor, steps back by an overlap, and walks the
 * activity page by page up to a fixed end time. Each row is first turned into jobs using reads
 * remembered for the whole pass; then the page's jobs and the new cursor are written in one
 * transaction. A failed read ends the pass with the cursor at the last committed page, so the next
 * pass takes up the rest. Since the overlap reads rows again, each job carries a dedupe key
 * derived from its row.
 */
#include "logic/integrations/jira_writeback/jira_writeback_capture.hpp"

#include <fmt/format.h>

#include <utility>
#include <variant>

#include "core/log.hpp"
#include "core/text.hpp"
#include "database/integrations/jira_writeback_cursor.hpp"
#include "database/transaction.hpp"
#include "logic/integrations/jira_writeback/jira_writeback_jobs.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kCapturedLinkAdded = "external_link_added";
constexpr std::string_view kCapturedLinkRemoved = "external_link_removed";
constexpr std::string_view kCapturedFeatureUpdated = "feature_updated";
constexpr std::string_view kCapturedKillSwitchActivated = "kill_switch_activated";
// Stands in for the actor when the row has no actor id, or when the user cannot be read or has no
// usable name.
constexpr std::string_view kCommentFallbackActor = "Quorvel";
constexpr std::string_view kCommentFallbackEnvironment = "an environment";

// --- metadata: a member of another JSON type counts as absent ---------------------------------

const nlohmann::json* metadata_member(const std::optional<nlohmann::json>& metadata,
                                      std::string_view key) {
  // Covers both a missing column value and metadata that is a JSON array, string or null. The
  // pointer returned below refers into the caller's metadata and is valid only as long as that is.
  // A member holding JSON null is returned as found; the type checks of the callers reject it.
  if (!metadata || !metadata->is_object()) return nullptr;
  const auto found = metadata->find(key);
  return found == metadata->end() ? nullptr : &*found;
}

std::optional<std::string> metadata_string(const std::optional<nlohmann::json>& metadata,
                                           std::string_view key) {
  const auto* value = metadata_member(metadata, key);
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<std::string> metadata_text(const std::optional<nlohmann::json>& metadata,
                                         std::string_view key) {
  auto value = metadata_string(metadata, key);
  // Here an empty string counts as absent too, unlike in metadata_string, so that a blank reason
  // or environment name does not leave a comment line with a gap.
  if (value && value->empty()) return std::nullopt;
  return value;
}

std::optional<Uuid> metadata_uuid(const std::optional<nlohmann::json>& metadata,
                                  std::string_view key) {
  // Text that does not parse as a UUID is treated like a missing member, not reported as an error.
  const auto value = metadata_string(metadata, key);
  if (!value) return std::nullopt;
  auto id = Uuid::parse(*value);
  if (!id) return std::nullopt;
  return *id;
}

// A positive whole number as written in the record: 15 counts, 15.0 and 0 do not.
std::optional<std::string> metadata_positive_integer(const std::optional<nlohmann::json>& metadata,
                                                     std::string_view key) {
  const auto* value = metadata_member(metadata, key);
  if (!value) return std::nullopt;
  // The unsigned test must come first, because the library's integer test also accepts unsigned
  // values, and one above the signed 64-bit maximum would be misread in the second branch. That
  // branch serves numbers stored as signed, where negatives are possible.
  if (value->is_number_unsigned()) {
    const auto number = value->get<std::uint64_t>();
    if (number > 0) return std::to_string(number);
  } else if (value->is_number_integer()) {
    const auto number = value->get<std::int64_t>();
    if (number > 0) return std::to_string(number);
  }
  return std::nullopt;
}

bool metadata_is_true(const std::optional<nlohmann::json>& metadata, std::string_view key) {
  const auto* value = metadata_member(metadata, key);
  return value && value->is_boolean() && value->get<bool>();
}

// --- comments ------------------------------------------------------------------------------------

// The headline of a type that is written back as a comment; none for the others.
std::optional<std::string> capture_comment_headline(const db::ActivityLog& row,
                                                    std::string_view actor) {
  // Worked out before the type is known; the kill switch headlines do not use it.
  const std::string env = metadata_text(row.metadata, "environment_name")
                              .value_or(std::string(kCommentFallbackEnvironment));
  const std::string_view type = row.activity_type;
  if (type == "stage_approved") return fmt::format("Approved for {} by {}", env, actor);
  if (type == "stage_rejected") return fmt::format("Rejected for {} by {}", env, actor);
  if (type == "stage_deployed") return fmt::format("Deployed to {} by {}", env, actor);
  if (type == "stage_rollbacked") return fmt::format("Rolled back in {} by {}", env, actor);
  if (type == "approval_request_cancelled") {
    return fmt::format("Approval request for {} cancelled by {}", env, actor);
  }
  if (type == kCapturedKillSwitchActivated) {
    // The delay is looked at first and wins over the scheduled mark. With 15 minutes and the actor
    // Ana the headline is "Kill switch scheduled by Ana in 15 min"; a delay of 0 counts as absent
    // and falls through to the forms below.
    if (auto minutes = metadata_positive_integer(row.metadata, "rollback_in_minutes")) {
      return fmt::format("Kill switch scheduled by {} in {} min", actor, *minutes);
    }
    if (metadata_is_true(row.metadata, "scheduled_execution")) {
      return std::string("Kill switch activated (scheduled)");
    }
    return fmt::format("Kill switch activated by {}", actor);
  }
  if (type == "kill_switch_deactivated") return fmt::format("Kill switch deactivated by {}", actor);
  return std::nullopt;
}

// Asked before the actor is looked up, so that other rows cost no user read. The set must stay in
// step with capture_comment_headline: a type present in only one of the two never yields a
// comment.
bool is_commented_type(std::string_view type) {
  static const std::unordered_set<std::string_view> types = {"stage_approved",
                                                             "stage_rejected",
                                                             "stage_deployed",
                                                             "stage_rollbacked",
                                                             "approval_request_cancelled",
                                                             "kill_switch_activated",
                                                             "kill_switch_deactivated"};
  return types.contains(type);
}

// "First Last" with each part and the whole trimmed, else the trimmed user name, else none.
std::optional<std::string> user_display_name(const db::User& user) {
  // Held in a named string because the trimmed view below points into it. With only the first name
  // "Ana" the joined text is "Ana " and the result "Ana"; with both parts blank it is a single
  // space, which trims to nothing and leads to the user name.
  const std::string joined =
      fmt::format("{} {}", text::trim(user.first_name), text::trim(user.last_name));
  const std::string_view name = text::trim(joined);
  if (!name.empty()) return std::string(name);
  const std::string_view username = text::trim(user.username);
  if (!username.empty()) return std::string(username);
  return std::nullopt;
}

// The name a comment gives the actor. A user who cannot be read is no failure: the comment
// names the system instead.
std::string comment_actor(const JiraWritebackCapture& state, const db::ActivityLog& row,
                          CaptureMemo& memo) {
  // The name recorded with the activity takes precedence over the user's present one and saves the
  // read.
  if (row.actor_name && !row.actor_name->empty()) return *row.actor_name;
  if (!row.actor_id) return std::string(kCommentFallbackActor);
  auto known = memo.display_names.find(*row.actor_id);
  if (known == memo.display_names.end()) {
    auto user = state.users.get_by_id(*row.actor_id);
    std::optional<std::string> name;
    if (user) name = user_display_name(*user);
    // A failed read and a user without a name are remembered as none as well, so each user is read
    // at most once per memo and all their comments in a pass carry the same name.
    known = memo.display_names.emplace(*row.actor_id, std::move(name)).first;
  }
  return known->second.value_or(std::string(kCommentFallbackActor));
}

std::vector<std::string> capture_comment_lines(const db::ActivityLog& row,
                                               std::string_view flag_key, std::string headline) {
  // The flag line and the headline are always there, the other two only when the record has text
  // for them. A deployment with a reason gives "Quorvel: new-cart", "Deployed to production by
  // Ana" and "Reason: ticket closed".
  std::vector<std::string> lines{fmt::format("Quorvel: {}", flag_key), std::move(headline)};
  if (auto reason = metadata_text(row.metadata, "reason")) {
    lines.push_back(fmt::format("Reason: {}", *reason));
  }
  if (auto ref = metadata_text(row.metadata, "external_ref")) {
    lines.push_back(fmt::format("Ref: {}", *ref));
  }
  return lines;
}

// --- reads through the memo ---------------------------------------------------------------------

Result<const std::optional<CaptureMemo::Flag>*> memo_flag(const JiraWritebackCapture& state,
                                                          const Uuid& feature_id,
                                                          CaptureMemo& memo) {
  // The returned pointer leads into the memo, so it must not be used after the memo is gone. Only
  // successful reads are remembered, which includes the finding that the flag does not exist; an
  // error is passed up and leaves no entry.
  if (auto known = memo.flags.find(feature_id); known != memo.flags.end()) return &known->second;
  auto team_and_key = state.links->get_feature_team_and_key(feature_id);
  if (!team_and_key) return fail(std::move(team_and_key).error());
  std::optional<CaptureMemo::Flag> flag;
  if (*team_and_key) {
    auto links = state.links->list_feature_links(feature_id);
    if (!links) return fail(std::move(links).error());
    flag = CaptureMemo::Flag{.team_id = (*team_and_key)->team_id, .key = (*team_and_key)->key};
    for (auto& link : *links) {
      // Links to other systems are dropped here, so a flag linked only elsewhere is remembered
      // with an empty issue list and leads to no jobs.
      if (link.system == db::kJiraLinkSystem) {
        flag->issue_keys.push_back(std::move(link.external_key));
      }
    }
  }
  return &memo.flags.emplace(feature_id, std::move(flag)).first->second;
}

// Paused integrations keep receiving jobs: they are sent once write-back resumes.
Result<const std::vector<CaptureMemo::Integration>*> memo_integrations(
    const JiraWritebackCapture& state, const Uuid& team_id, CaptureMemo& memo) {
  if (auto known = memo.teams.find(team_id); known != memo.teams.end()) return &known->second;
  auto listed = state.integrations->list_team_integrations(team_id);
  if (!listed) return fail(std::move(listed).error());
  std::vector<CaptureMemo::Integration> qualifying;
  for (const auto& integration : *listed) {
    // Both switches must be on. A team where no integration passes is remembered with an empty
    // list, which spares its later rows the query.
    if (!integration.enabled || !integration.writeback_enabled) continue;
    qualifying.push_back({.id = integration.id,
                          .comments = integration.writeback_comments,
                          .remote_link = integration.writeback_remote_link});
  }
  return &memo.teams.emplace(team_id, std::move(qualifying)).first->second;
}

Result<const std::unordered_set<Uuid>*> memo_shadow_users(const JiraWritebackCapture& state,
                                                          CaptureMemo& memo) {
  // The optional tells "not read yet" from "read and empty", so a site without such users is not
  // queried again for each row.
  if (!memo.shadow_users) {
    auto ids = db::list_jira_shadow_user_ids(*state.pool);
    if (!ids) return fail(std::move(ids).error());
    memo.shadow_users.emplace(ids->begin(), ids->end());
  }
  return &*memo.shadow_users;
}

// --- writing a page ------------------------------------------------------------------------------

struct CapturedRow {
  // Serves only to name the row in the warning when its jobs cannot be stored.
  Uuid activity_id;
  std::vector<db::NewJiraOutboundJob> jobs;
};

// What the warning about a skipped row says of its failure: never the database's own text.
std::string capture_skip_summary(const ServiceError& error) {
  // Other kinds of error are named only as "error", and a database failure by its SQLSTATE at
  // most: "23505" gives "database error 23505". The full text could repeat values from the row in
  // the log.
  if (error.kind() != ErrorKind::DatabaseError) return "error";
  const auto* failure = std::get_if<DatabaseFailure>(&error.payload());
  if (!failure || failure->sqlstate.empty()) return "database error";
  return "database error " + failure->sqlstate;
}

// Queues the kept rows' jobs and moves the cursor past the page, all or nothing but for the rows
// whose own jobs fail. Answers the number of jobs queued.
Result<std::uint64_t> store_capture_page(const JiraWritebackCapture& state,
                                         const std::vector<CapturedRow>& kept, Timestamp page_end) {
  auto tx = state.pool->begin();
  if (!tx) return fail(std::move(tx).error());
  std::uint64_t queued = 0;
  for (const auto& row : kept) {
    // A row without jobs has nothing to undo.
    if (row.jobs.empty()) continue;
    // One savepoint per row lets a failing row be undone alone, while the jobs of the rows before
    // it stay in the transaction.
    if (auto begun = tx->begin_savepoint(); !begun) return fail(std::move(begun).error());
    std::uint64_t row_queued = 0;
    std::optional<ServiceError> failure;
    for (const auto& job : row.jobs) {
      auto inserted = db::insert_outbound_job(*tx, job);
      if (!inserted) {
        failure = std::move(inserted).error();
        break;
      }
      // The insert answers whether it added a job; one that did not is no failure and is left out
      // of the count.
      if (*inserted) ++row_queued;
    }
    if (failure) {
      log::get(kJiraWritebackCaptureLogTarget)
          ->warn("Jira write-back capture skipped activity row {}: {}", row.activity_id,
                 capture_skip_summary(*failure));
      // Takes back the jobs this row had already inserted. If the third of three inserts fails,
      // the first two go as well, and row_queued is dropped with them, since it is added to the
      // total only after the release. Failing to undo gives up the whole page.
      if (auto undone = tx->rollback_to_savepoint(); !undone) {
        return fail(std::move(undone).error());
      }
      continue;
    }
    if (auto released = tx->release_savepoint(); !released) {
      return fail(std::move(released).error());
    }
    queued += row_queued;
  }
  // Runs even when no row had jobs; otherwise a page full of irrelevant activity would be read
  // again on every pass. Sharing the transaction with the inserts means the cursor cannot pass
  // rows whose jobs were not committed.
  if (auto moved = db::advance_writeback_cursor(*tx, page_end); !moved) {
    return fail(std::move(moved).error());
  }
  if (auto committed = tx->commit(); !committed) return fail(std::move(committed).error());
  return queued;
}

}  // namespace

// The filter for the activity query: a type missing here is never seen by capture. Seven of the
// twelve also produce comments; the other five only set or delete remote links. The list is built
// once and lives as long as the program, so the reference stays valid.
const std::vector<std::string>& jira_writeback_activity_types() {
  static const std::vector<std::string> types = {
      "stage_approved",
      "stage_rejected",
      "stage_deployed",
      "stage_rollbacked",
      "approval_request_cancelled",
      std::string(kCapturedKillSwitchActivated),
      "kill_switch_deactivated",
      "stage_change_requested",
      "approval_request_approved_externally",
      std::string(kCapturedFeatureUpdated),
      std::string(kCapturedLinkAdded),
      std::string(kCapturedLinkRemoved),
  };
  return types;
}

// All repositories share the one pool, which is also kept directly for the transactions and cursor
// reads. The lag is not set here and keeps the default of its type.
std::shared_ptr<JiraWritebackCapture> new_jira_writeback_capture(std::shared_ptr<db::Pool> pool) {
  return std::make_shared<JiraWritebackCapture>(JiraWritebackCapture{
      .activities = db::ActivityLogRepository(pool),
      .links = std::make_unique<db::ExternalLinkRepository>(pool),
      .integrations = std::make_unique<db::JiraIntegrationRepository>(pool),
      .users = db::UserRepository(pool),
      .pool = pool,
  });
}

// Rules a row out step by step: no flag id, no known flag, no Jira issue, no qualifying
// integration. Each gives an empty list, while an error means a read failed. What remains is one
// pass over issues times integrations: a deployment of a flag with two issues, in a team with one
// integration that has comments and remote links on, gives four jobs, or two if a shadow user did
// it.
Result<std::vector<db::NewJiraOutboundJob>> jobs_for_activity(const JiraWritebackCapture& state,
                                                              const db::ActivityLog& row,
                                                              CaptureMemo& memo) {
  std::vector<db::NewJiraOutboundJob> jobs;
  const auto feature_id = metadata_uuid(row.metadata, "feature_id");
  if (!feature_id) return jobs;

  const bool link_row =
      row.activity_type == kCapturedLinkAdded || row.activity_type == kCapturedLinkRemoved;
  const bool unlink_row = row.activity_type == kCapturedLinkRemoved;

  auto flag = memo_flag(state, *feature_id, memo);
  if (!flag) return fail(std::move(flag).error());
  Uuid team_id;
  std::string flag_key;
  const std::vector<std::string>* flag_issues = nullptr;
  // The outer star opens the optional behind the memo's pointer: true means the flag still exists.
  if (**flag) {
    team_id = (**flag)->team_id;
    flag_key = (**flag)->key;
    flag_issues = &(**flag)->issue_keys;
  } else {
    // A removed link may outlive its flag: the record names the team and key itself.
    if (!unlink_row) return jobs;
    const auto metadata_team = metadata_uuid(row.metadata, "team_id");
    auto metadata_key = metadata_string(row.metadata, "feature_key");
    if (!metadata_team || !metadata_key) return jobs;
    team_id = *metadata_team;
    flag_key = std::move(*metadata_key);
  }

  std::vector<std::string> issue_keys;
  // A link row concerns just the issue it names, not the others the flag is linked to, and that
  // issue may no longer be among the flag's links. Without a Jira system and a key in the record,
  // nothing is queued.
  if (link_row) {
    if (metadata_string(row.metadata, "system") == db::kJiraLinkSystem) {
      if (auto key = metadata_text(row.metadata, "external_key")) issue_keys.push_back(*key);
    }
  } else if (flag_issues) {
    issue_keys = *flag_issues;
  }
  if (issue_keys.empty()) return jobs;

  auto integrations = memo_integrations(state, team_id, memo);
  if (!integrations) return fail(std::move(integrations).error());
  if ((*integrations)->empty()) return jobs;

  auto shadow_users = memo_shadow_users(state, memo);
  if (!shadow_users) return fail(std::move(shadow_users).error());

  // Changes made on behalf of Jira are not told back to it as comments.
  std::optional<std::vector<std::string>> lines;
  // Only the comment is withheld for shadow users; the loop below still refreshes the remote link
  // for their changes.
  if (is_commented_type(row.activity_type) &&
      !(row.actor_id && (*shadow_users)->contains(*row.actor_id))) {
    const std::string actor = comment_actor(state, row, memo);
    if (auto headline = capture_comment_headline(row, actor)) {
      lines = capture_comment_lines(row, flag_key, std::move(*headline));
    }
  }

  for (const auto& issue_key : issue_keys) {
    for (const auto& integration : **integrations) {
      if (unlink_row) {
        if (!integration.remote_link) continue;
        // The flag may be gone by now, so its id travels in the payload and the job's own
        // feature_id stays empty. The dedupe key needs no issue key, because a link row names at
        // most one issue.
        jobs.push_back({.integration_id = integration.id,
                        .issue_key = issue_key,
                        .feature_id = std::nullopt,
                        .kind = db::JiraOutboundJobKind::RemoteLinkDelete,
                        .payload = to_json(JiraUnlinkPayload{.feature_id = *feature_id}),
                        .dedupe_key = activity_unlink_dedupe_key(row.id, integration.id)});
        continue;
      }
      if (lines && integration.comments) {
        // The issue key is part of the dedupe key because one row can comment on several issues
        // through the same integration; without it their keys would be equal.
        jobs.push_back(
            {.integration_id = integration.id,
             .issue_key = issue_key,
             .feature_id = *feature_id,
             .kind = db::JiraOutboundJobKind::Comment,
             .payload = to_json(JiraCommentPayload{.lines = *lines}),
             .dedupe_key = activity_comment_dedupe_key(row.id, integration.id, issue_key)});
      }
      // Independent of the comment above: a row can yield both jobs, either one or none, depending
      // on the integration's switches.
      if (integration.remote_link) {
        jobs.push_back({.integration_id = integration.id,
                        .issue_key = issue_key,
                        .feature_id = *feature_id,
                        .kind = db::JiraOutboundJobKind::RemoteLink,
                        .payload = remote_link_payload(),
                        .dedupe_key = activity_remote_link_dedupe_key(integration.id, issue_key,
                                                                      *feature_id, row.id)});
      }
    }
  }
  return jobs;
}

// Returns how many jobs were queued. On an error partway, pages already committed stay committed
// and their count is not reported.
Result<std::uint64_t> capture_jira_writeback_jobs(const JiraWritebackCapture& state) {
  std::optional<Timestamp> cursor;
  {
    // The inner block gives the connection up before the pass goes on, as the steps below take
    // their own from the pool.
    auto connection = state.pool->acquire();
    if (!connection) return fail(std::move(connection).error());
    auto stored = db::read_writeback_cursor(*connection);
    if (!stored) return fail(std::move(stored).error());
    if (!*stored) {
      // The first pass only marks where capture begins: older activity is never written back.
      if (auto created = db::create_writeback_cursor(*connection); !created) {
        return fail(std::move(created).error());
      }
      return 0;
    }
    cursor = *stored;
  }

  // Starting a little before the cursor picks up rows that became visible late with an earlier
  // time. If the subtraction would leave the range of the time type, the cursor itself is the
  // start.
  const Timestamp from =
      checked_add(*cursor, -std::chrono::microseconds(kJiraWritebackCaptureOverlap))
          .value_or(*cursor);
  // Taken once from the database's clock, less the lag, so that rows still arriving during the
  // pass cannot keep the loop going and the newest ones wait for a later pass.
  auto to = db::database_time_before(*state.pool, state.lag);
  if (!to) return fail(std::move(to).error());

  // Lives for this pass only, so changed links, names and switches are picked up by the next one.
  CaptureMemo memo;
  std::optional<db::ActivityPosition> after;
  std::uint64_t queued = 0;
  for (;;) {
    auto page = state.activities.list_activities_range(jira_writeback_activity_types(), from, *to,
                                                       after, kJiraWritebackCapturePageSize);
    if (!page) return fail(std::move(page).error());
    if (page->empty()) break;

    // Every read of the page before its transaction begins, so that the transaction is short.
    std::vector<CapturedRow> kept;
    kept.reserve(page->size());
    for (const auto& row : *page) {
      // Only a rollback to an earlier version changes the flag as its remote link shows it.
      if (row.activity_type == kCapturedFeatureUpdated &&
          !metadata_text(row.metadata, "target_version_id")) {
        continue;
      }
      auto jobs = jobs_for_activity(state, row, memo);
      // Leaves before this page's transaction, so the cursor does not move past a row that could
      // not be evaluated.
      if (!jobs) return fail(std::move(jobs).error());
      kept.push_back({.activity_id = row.id, .jobs = std::move(*jobs)});
    }

    // The end comes from the page, not from the kept rows, so the cursor also moves past rows that
    // were filtered out.
    auto stored = store_capture_page(state, kept, page->back().created_at);
    if (!stored) return fail(std::move(stored).error());
    queued += *stored;

    // A page that is not full is the last one, which saves a further query; a full one may have
    // more behind it.
    if (static_cast<std::int64_t>(page->size()) < kJiraWritebackCapturePageSize) break;
    // Time and id together mark the position, since several rows can share a time and the time
    // alone could not tell which of them were already read.
    after = db::ActivityPosition{.created_at = page->back().created_at, .id = page->back().id};
  }
  return queued;
}

}  // namespace quorvel::logic
