// The Jira write-back sender task: every 5 seconds one pass (see
// logic/integrations/jira_writeback/jira_writeback_sender.hpp) sends the due write-back jobs to
// Jira.
#pragma once

#include <memory>

#include "logic/integrations/jira_writeback/jira_writeback_sender.hpp"
#include "scheduler/periodic_task.hpp"

namespace quorvel::scheduler {

// The first pass at once, then one per period; a pass that outlasts the period (Jira answers
// slowly) drops the ticks it missed. A pass runs on the blocking pool and logs its own failures.
PeriodicTask jira_writeback_sender_task(std::shared_ptr<const logic::JiraWritebackSender> sender);

}  // namespace quorvel::scheduler
