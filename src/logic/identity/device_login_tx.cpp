/*
 * Settles a pending device login in three steps on the caller's transaction: it looks up the start
 * of the caller's session, writes the decision, then logs an activity built from the decided row.
 * The first two steps can end early with an outcome that is not an error. A database failure at
 * any step is returned as an error, and the caller must then let the transaction roll back.
 */
#include "logic/identity/device_login_tx.hpp"

#include <nlohmann/json.hpp>
#include <utility>

#include "database/identity/cli_device_authorization.hpp"
#include "database/identity/jwt_token.hpp"

namespace quorvel::logic {
namespace {

db::NewActivity decision_activity(const AuthenticatedUser& caller,
                                  const db::CliDeviceAuthorization& login) {
  // Read from the decided row and not from the request, so the record tells what was stored; any
  // status other than approved is recorded as a denial.
  const bool approved = login.status == db::kDeviceLoginApproved;
  nlohmann::json metadata = nlohmann::json::object();
  metadata["userCode"] = login.user_code;
  return db::NewActivity{
      .activity_type = approved ? "cli_login_approved" : "cli_login_denied",
      .entity_type = "user",
      .entity_id = caller.user_id.to_string(),
      .actor_id = caller.user_id,
      .actor_name = caller.username,
      .description = caller.username + (approved ? " approved" : " denied") + " a CLI login (" +
                     login.user_code + ")",
      .metadata = std::move(metadata),
  };
}

}  // namespace

Result<DeviceDecision> decide_device_login_tx(db::Tx& tx,
                                              const db::ActivityLogRepository& activities,
                                              const AuthenticatedUser& caller,
                                              const std::string& user_code, bool approve) {
  // Looked up first because the decision below carries this start; when no session is found,
  // nothing has been written yet.
  auto session_start = db::session_start_of_token_in(tx, caller.token_hash);
  if (!session_start) return fail(std::move(session_start.error()));
  if (!*session_start) return DeviceDecision{.outcome = DeviceDecisionOutcome::UnknownSession};

  auto decided = db::decide_device_login_in(tx, db::DeviceLoginDecision{
                                                    .user_code = user_code,
                                                    .user_id = caller.user_id,
                                                    .approve = approve,
                                                    .session_started_at = **session_start,
                                                    .token_hash = caller.token_hash,
                                                });
  if (!decided) return fail(std::move(decided.error()));
  if (!*decided) return DeviceDecision{.outcome = DeviceDecisionOutcome::NoPendingLogin};

  // The row must still be whole here: its status chooses the activity's type and wording, and is
  // moved out only in the return below.
  if (auto logged = activities.log_activity_in(tx, decision_activity(caller, **decided)); !logged) {
    return fail(std::move(logged.error()));
  }
  return DeviceDecision{.outcome = DeviceDecisionOutcome::Decided,
                        .status = std::move((*decided)->status)};
}

}  // namespace quorvel::logic
