/*
 * Passes the revocation to the session_revocations channel of the application state and reports
 * nothing about its delivery.
 */
#include "rest/identity/session_revocation.hpp"

#include "app/app_state.hpp"

namespace quorvel::rest {

void publish_session_revocation(const http::RequestContext& context,
                                const logic::SessionRevocation& revocation) {
  context.app().channels.session_revocations.send(revocation);
}

}  // namespace quorvel::rest
