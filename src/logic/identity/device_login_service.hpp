// The service behind the command-line tool's device login before and after the decision: the
// start of a login, the tool's polls, and the release of an approved login's one session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/identity/cli_device_authorization.hpp"
#include "database/identity/user.hpp"
#include "logic/identity/device_login.hpp"
#include "logic/identity/user.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

// A login just started: the device code in clear (its only copy; the store keeps its digest)
// and the user code a person types in the web UI.
struct StartedDeviceLogin {
  std::string device_code;
  std::string user_code;
};

// What a poll found, decided in this order: an unknown login or one past its lifetime is
// Expired whatever its status; then the status.
enum class DevicePollState {
  Expired,   // unknown, past its lifetime, consumed, or in no state a poll can use
  Denied,    // the person refused it
  Pending,   // not decided yet; the poll was recorded
  TooFast,   // not decided yet, and polled sooner than the interval; the poll was recorded too
  Approved,  // ready to be released (release_approved)
};

struct DevicePoll {
  DevicePollState state = DevicePollState::Expired;
  Uuid login_id;  // the login polled; nil when there is none
};

// An approval consumed: the approving user and the start of the approving session, which the
// released session continues.
struct ReleasedDeviceLogin {
  Uuid login_id;
  User user;
  Timestamp session_started_at;
};

class DeviceLoginLogic {
 public:
  explicit DeviceLoginLogic(const std::shared_ptr<db::Pool>& pool);

  // A pending login that lives kDeviceLoginLifetime and asks for polls every
  // kDevicePollIntervalSecs. The device code stays the same across attempts; only the user
  // code is drawn again when it collides with one in use, up to kUserCodeAttempts draws.
  // Nothing when every draw collided.
  Result<std::optional<StartedDeviceLogin>> start() const;

  // The tool's poll with `device_code`. A poll of a pending login is recorded, and one that
  // comes too soon still counts as the latest, so a tool that keeps hurrying keeps being told
  // to slow down.
  Result<DevicePoll> poll(std::string_view device_code) const;

  // Consumes the approval of `login_id` and answers its approving user. Nothing, with the
  // login consumed, when it can no longer be released: taken by a racing poll, expired, its
  // approving token gone or revoked, the user gone or disabled, or no approving session start
  // recorded. A failed read of the user gives the approval back (restore_approval) before the
  // failure is answered.
  Result<std::optional<ReleasedDeviceLogin>> release_approved(const Uuid& login_id) const;

  // Gives a consumed login its approval back after the session issue failed, so that the next
  // poll can try again. A failure here is only logged: the answer is the original failure.
  void restore_approval(const Uuid& login_id) const;

 private:
  db::CliDeviceAuthorizationRepository logins_;
  db::UserRepository users_;
};

}  // namespace quorvel::logic
