// Tells open dashboard streams that sessions ended, so each one checks its reader's session
// again at once instead of at its next periodic check.
#pragma once

#include "http/route.hpp"
#include "logic/delivery/channels.hpp"

namespace quorvel::rest {

// Sends the event on the application's SessionRevocations channel. Nobody listening is no
// failure: there is then simply no stream to close.
void publish_session_revocation(const http::RequestContext& context,
                                const logic::SessionRevocation& revocation);

}  // namespace quorvel::rest
