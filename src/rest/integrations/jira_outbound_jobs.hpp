// The write-back outbox of a Jira integration over REST: its jobs listed newest first, by
// status if asked, and a dead job put back in the queue. Who may call them is the access
// policy's decision, made before a handler runs; neither reads the caller.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "database/integrations/jira_outbound_job_records.hpp"
#include "http/route.hpp"

namespace quorvel::rest {

// `JiraOutboundJobResponse`: every key always present, absent values as null; neither the
// payload, the dedupe key nor the integration id.
nlohmann::ordered_json jira_outbound_job_response(const db::JiraOutboundJob& job);

std::vector<http::Route> jira_outbound_job_routes();

}  // namespace quorvel::rest
