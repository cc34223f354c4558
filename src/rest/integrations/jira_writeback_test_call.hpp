// The check of a Jira integration's stored write-back settings against its Jira site over REST:
// one call to Jira, answered 200 with what came of it, whatever Jira said. The access policy
// decides who may call before the handler runs.
#pragma once

#include <nlohmann/json.hpp>
#include <vector>

#include "http/route.hpp"
#include "logic/integrations/jira/jira_writeback_test_call.hpp"

namespace quorvel::rest {

// `JiraWritebackTestResponse`: `ok`, `status` (null without an answer), `message`.
nlohmann::ordered_json jira_writeback_test_response(const logic::JiraWritebackTestResult& result);

// The route runs on the blocking pool like every route not marked inline: the call to Jira
// waits there, up to its 10 s, and never on an I/O thread.
std::vector<http::Route> jira_writeback_test_routes();

}  // namespace quorvel::rest
