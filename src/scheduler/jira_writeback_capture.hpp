// The Jira write-back capture task: every 5 seconds one capture pass (see
// logic/integrations/jira_writeback/jira_writeback_capture.hpp) queues the write-back jobs of the
// activity recorded since the last one.
#pragma once

#include <memory>

#include "logic/integrations/jira_writeback/jira_writeback_capture.hpp"
#include "scheduler/periodic_task.hpp"

namespace quorvel::scheduler {

// The first pass at once, then one per period; a pass that outlasts the period drops the ticks
// it missed. A successful pass logs nothing of its own; a failed one is logged at error level as
// "Jira write-back capture failed: ..." and the next tick tries again.
PeriodicTask jira_writeback_capture_task(
    std::shared_ptr<const logic::JiraWritebackCapture> capture);

}  // namespace quorvel::scheduler
