/*
 * Carries a device login through its stored row: start inserts a pending one, poll maps the row's
 * state to an answer, and release_approved turns an approval into the user a session is issued
 * for. The object holds no login state of its own; the calls share only the row, found by the
 * digest of the device code and later by its id. An approval is consumed before its user is read,
 * so a caller that then fails to issue the session has to call restore_approval.
 */
#include "logic/identity/device_login_service.hpp"

#include <utility>

#include "core/log.hpp"
#include "crypto/hash.hpp"
#include "database/pool.hpp"

namespace quorvel::logic {
namespace {

// The target of the device-login endpoints, under which these lines have always been logged.
constexpr std::string_view kDeviceAuthLogTarget = "cindral_backend::rest::device_auth";

}  // namespace

DeviceLoginLogic::DeviceLoginLogic(const std::shared_ptr<db::Pool>& pool)
    : logins_(pool), users_(pool) {}

Result<std::optional<StartedDeviceLogin>> DeviceLoginLogic::start() const {
  const std::string device_code = generate_device_code();
  // Taken once, before the loop, so that drawing another user code does not extend the lifetime.
  const Timestamp expires_at = now() + kDeviceLoginLifetime;
  for (int attempt = 1; attempt <= kUserCodeAttempts; ++attempt) {
    auto inserted = logins_.insert(db::NewCliDeviceAuthorization{
        .device_code_hash = crypto::sha256_hex(device_code),
        .user_code = generate_user_code(),
        .expires_at = expires_at,
        .interval_secs = kDevicePollIntervalSecs,
    });
    if (inserted) {
      return StartedDeviceLogin{.device_code = device_code,
                                .user_code = std::move(inserted->user_code)};
    }
    // Only a unique violation is worth another draw; any other database error ends the start at
    // once.
    if (!db::is_unique_violation(inserted.error())) return fail(std::move(inserted.error()));
  }
  return std::nullopt;
}

Result<DevicePoll> DeviceLoginLogic::poll(std::string_view device_code) const {
  auto found = logins_.find_by_device_code_hash(crypto::sha256_hex(device_code));
  if (!found) return fail(std::move(found.error()));
  if (!*found) return DevicePoll{};
  const db::CliDeviceAuthorization& login = **found;

  // Expiry comes before the status: after its lifetime every login is simply gone.
  const Timestamp polled_at = now();
  // The end is exclusive: a login that expires at 12:10:00 is still usable at 12:09:59 and gone at
  // 12:10:00.
  if (polled_at >= login.expires_at) return DevicePoll{.login_id = login.id};

  if (login.status == db::kDeviceLoginDenied) {
    return DevicePoll{.state = DevicePollState::Denied, .login_id = login.id};
  }
  if (login.status == db::kDeviceLoginPending) {
    // Judged on the row as it was read, which still holds the previous poll's time. With an
    // interval of 5, a poll 4.9 seconds later rounds down to 4 and is too fast; one 5.0 seconds
    // later is not.
    const bool too_fast = polled_too_fast(login.last_polled_at, polled_at, login.interval_secs);
    if (auto recorded = logins_.record_poll(login.id, polled_at); !recorded) {
      return fail(std::move(recorded.error()));
    }
    return DevicePoll{.state = too_fast ? DevicePollState::TooFast : DevicePollState::Pending,
                      .login_id = login.id};
  }
  if (login.status == db::kDeviceLoginApproved) {
    return DevicePoll{.state = DevicePollState::Approved, .login_id = login.id};
  }
  // Any other status, consumed included, keeps the default state Expired but still names the
  // login.
  return DevicePoll{.login_id = login.id};
}

Result<std::optional<ReleasedDeviceLogin>> DeviceLoginLogic::release_approved(
    const Uuid& login_id) const {
  auto consumed = logins_.consume_approved(login_id);
  if (!consumed) return fail(std::move(consumed.error()));
  if (!*consumed) return std::nullopt;
  const db::CliDeviceAuthorization& login = **consumed;
  if (!login.user_id) return std::nullopt;

  auto row = users_.get_by_id(*login.user_id);
  if (!row) {
    // Trying again cannot help when the user is gone, so the approval stays consumed; any other
    // error may pass, so the approval is given back first.
    if (row.error().kind() == ErrorKind::NotFound) return std::nullopt;
    restore_approval(login.id);
    return fail(std::move(row.error()));
  }
  if (!row->enabled || !login.approver_session_started_at) return std::nullopt;
  return ReleasedDeviceLogin{.login_id = login.id,
                             .user = to_user(*row),
                             .session_started_at = *login.approver_session_started_at};
}

void DeviceLoginLogic::restore_approval(const Uuid& login_id) const {
  if (auto restore = logins_.restore_approved(login_id); !restore) {
    log::get(kDeviceAuthLogTarget)
        ->error(
            "could not restore CLI device login {} after a failed session "
            "issue: {}",
            login_id, restore.error().message());
  }
}

}  // namespace quorvel::logic
