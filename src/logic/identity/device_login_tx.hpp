// A signed-in person's decision about a device login, on a transaction the caller began: the
// decision and its activity record commit together or not at all. Nothing here commits.
#pragma once

#include <string>

#include "core/error.hpp"
#include "database/audit/activity_log.hpp"
#include "database/transaction.hpp"
#include "logic/access/authenticated_user.hpp"

namespace quorvel::logic {

enum class DeviceDecisionOutcome {
  Decided,
  UnknownSession,  // no session is recorded for the caller's access token
  NoPendingLogin,  // no pending, unexpired login has this user code (unknown, decided, expired)
};

struct DeviceDecision {
  DeviceDecisionOutcome outcome = DeviceDecisionOutcome::Decided;
  std::string status;  // the login's status once decided: "approved" or "denied"
};

// Approves or denies the pending login of `user_code` (in its stored form) for `caller`,
// bound to the caller's session and access token, and records "cli_login_approved" or
// "cli_login_denied". Writes nothing unless Decided.
Result<DeviceDecision> decide_device_login_tx(db::Tx& tx,
                                              const db::ActivityLogRepository& activities,
                                              const AuthenticatedUser& caller,
                                              const std::string& user_code, bool approve);

}  // namespace quorvel::logic
