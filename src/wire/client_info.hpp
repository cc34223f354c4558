// The answer of GetClientInfo, also carried by the edge snapshot: an SDK client's own record.
// The API key and its digest are never part of it.
#pragma once

#include "database/delivery/client_records.hpp"
#include "proto/cindral.pb.h"

namespace quorvel::wire {

// Ids as hyphenated lower-case text, no description and no origins as empty, the type as "Web"
// or "Backend", the origins in ascending order.
cindral::ClientInfoReply to_client_info(const db::SdkClient& client);

}  // namespace quorvel::wire
