// PushUserAssignments: an SDK streams which of its users are assigned which flag in which
// environment, then closes the stream; the server authenticates it with the first message's
// credentials, stores the assignments in batches of 500 as they come and answers once, after
// the last batch is stored, with a fresh acknowledgement id.
//
// The call's state lives in a UserAssignmentPush, which knows nothing of the transport: the
// reactor feeds it messages, runs the steps that touch the store off the I/O threads and reads
// no further message while one runs.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/uuid.hpp"
#include "grpc/client_credentials.hpp"
#include "logic/delivery/user_flag.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::rpc {

inline constexpr std::size_t kAssignmentBatchSize = 500;
inline constexpr std::chrono::seconds kAssignmentReauthentication{60};

// The status of a stream that failed while being read.
RpcStatus assignment_stream_error(std::string_view text);

// A refused batch as the call answers it.
RpcStatus assignment_batch_status(const logic::UserFlagError& error);

class UserAssignmentPush {
 public:
  using Clock = std::chrono::steady_clock;

  UserAssignmentPush(const logic::UserFlagLogic& assignments,
                     Clock::duration reauthentication = kAssignmentReauthentication,
                     std::function<Clock::time_point()> clock = &Clock::now);

  // Takes the next message. True when a step that touches the store is due: the first
  // message's authentication, or a full batch. Run it with run_due before reading on.
  bool take(const cindral::UserFlagAssignment& message);

  // The due step; a status ends the call. Batches stored before stay stored.
  std::optional<RpcStatus> run_due();

  // The stream ended: stores what is buffered and makes the answer. A stream without a message
  // is InvalidArgument "empty stream".
  RpcResult<cindral::PushUserAssignmentsReply> finish();

 private:
  std::optional<RpcStatus> authenticate();
  std::optional<RpcStatus> store_batch();

  const logic::UserFlagLogic& assignments_;
  Clock::duration reauthentication_;
  std::function<Clock::time_point()> clock_;

  bool started_ = false;
  bool authenticated_ = false;
  std::string client_id_;
  std::string client_secret_;
  Uuid team_id_;
  Clock::time_point authenticated_at_;
  std::vector<logic::UserFlagAssignmentInput> buffer_;
};

}  // namespace quorvel::rpc
