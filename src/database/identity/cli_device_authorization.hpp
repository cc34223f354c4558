// Device-code logins of the command-line tool (table `cli_device_authorizations`). The tool
// holds a long device code and polls with it; only its digest is stored. A signed-in user
// decides the short user code in the web UI, and the first poll after an approval consumes the
// login and receives a session.
//
// The decisions, the consumption and the restore are single conditional UPDATEs, so the
// database's row locking makes each of them atomic: of two racing decisions or two racing polls
// exactly one gets the row. An approval is released only while the access token that gave it is
// still recorded for the approving user and unrevoked, so signing out (or any revocation of that
// token) voids an approval the tool has not picked up yet.
//
// Failures come back as the DatabaseError they are, constraint names untranslated: the authorize
// endpoint must tell a unique violation of a freshly drawn user code from other failures.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/executor.hpp"

namespace quorvel::db {

class Pool;

inline constexpr std::string_view kDeviceLoginPending = "pending";
inline constexpr std::string_view kDeviceLoginApproved = "approved";
inline constexpr std::string_view kDeviceLoginDenied = "denied";
inline constexpr std::string_view kDeviceLoginConsumed = "consumed";

struct CliDeviceAuthorization {
  Uuid id;
  std::string device_code_hash;
  std::string user_code;
  std::string status;           // pending, approved, denied or consumed
  std::optional<Uuid> user_id;  // the deciding user; absent while pending
  std::int32_t interval_secs = 0;
  std::optional<Timestamp> last_polled_at;
  Timestamp expires_at;
  Timestamp created_at;
  // The start of the deciding session; absent while pending and on approvals older than the
  // column, which can therefore never be consumed.
  std::optional<Timestamp> approver_session_started_at;
  bool operator==(const CliDeviceAuthorization&) const = default;
};

struct NewCliDeviceAuthorization {
  std::string device_code_hash;
  std::string user_code;
  Timestamp expires_at;
  std::int32_t interval_secs = 0;
};

// What a signed-in user decides about one user code, with the session and token that decided.
struct DeviceLoginDecision {
  std::string user_code;
  Uuid user_id;
  bool approve = false;
  Timestamp session_started_at;
  std::string token_hash;  // digest of the deciding access token
};

// True for a DatabaseError that is a unique violation (of either unique column of an insert).
bool is_unique_violation(const ServiceError& error);

// The decision on the caller's connection or transaction: changes only the pending, unexpired
// row of that user code and returns it; nothing when there is none (unknown code, already
// decided, or expired).
Result<std::optional<CliDeviceAuthorization>> decide_device_login_in(
    Executor& executor, const DeviceLoginDecision& decision);

class CliDeviceAuthorizationRepository {
 public:
  explicit CliDeviceAuthorizationRepository(std::shared_ptr<Pool> pool);

  // A new pending login under a fresh random id.
  Result<CliDeviceAuthorization> insert(const NewCliDeviceAuthorization& login) const;

  Result<std::optional<CliDeviceAuthorization>> find_by_device_code_hash(
      std::string_view device_code_hash) const;

  // `polled_at` is the caller's clock reading. An unknown id is no error.
  Result<void> record_poll(const Uuid& id, Timestamp polled_at) const;

  Result<std::optional<CliDeviceAuthorization>> decide(const DeviceLoginDecision& decision) const;
  Result<std::optional<CliDeviceAuthorization>> decide_in(
      Executor& executor, const DeviceLoginDecision& decision) const {
    return decide_device_login_in(executor, decision);
  }

  // Turns an approved, unexpired login whose approving token is still recorded for the approving
  // user and unrevoked into a consumed one and returns it; nothing otherwise.
  Result<std::optional<CliDeviceAuthorization>> consume_approved(const Uuid& id) const;

  // Gives a consumed login back its approval, after the session issue failed. Rows in any other
  // state are left alone.
  Result<void> restore_approved(const Uuid& id) const;

  // Deletes every login whose `expires_at` is at or before the database's now; answers how many.
  Result<std::uint64_t> purge_expired() const;

 private:
  std::shared_ptr<Pool> pool_;
};

}  // namespace quorvel::db
