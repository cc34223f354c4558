// Tells open dashboard streams that sessions ended, so each one checks its reader's session
// again at once instead of at its next periodic check.
#pragma once

#include "app/channels.hpp"
#include "http/route.hpp"

namespace quorvel::rest {

// Sends the event on the application's SessionRevocations channel. Nobody listening is no
// failure: there is then simply no stream to close.
void publish_session_revocation(const http::RequestContext& context,
                                const app::SessionRevocation& revocation);

}  // namespace quorvel::rest
