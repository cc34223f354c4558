// The inbound Jira webhook and the event log of an integration over REST.
//
// The webhook path is public: no access token is read, and each delivery proves itself with its
// integration's secret or Jira's native signature. Every refusal before the body is read, of an
// unknown id, a switched-off integration or a wrong proof, is the same 401, and requests that
// name no usable integration share one rate-limit bucket, so that the answers tell nobody which
// integrations exist. A delivery that fails its proof counts against its sender's address; the
// integration's own rate limit is spent only by deliveries that proved themselves, so wrong
// secrets never hold up the right one.
//
// The event log is read by whoever the access policy lets manage the integration's team.
#pragma once

#include <vector>

#include "http/route.hpp"

namespace quorvel::rest {

std::vector<http::Route> jira_event_routes();

}  // namespace quorvel::rest
