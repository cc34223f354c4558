#include "scheduler/jira_writeback_sender.hpp"

#include <string>
#include <utility>

namespace quorvel::scheduler {

PeriodicTask jira_writeback_sender_task(std::shared_ptr<const logic::JiraWritebackSender> sender) {
  const auto period = sender->period;
  return PeriodicTask{
      .log_target = std::string(logic::kJiraWritebackSenderLogTarget),
      .start_message = std::nullopt,
      .period = period,
      .first_delay = {},
      .late_ticks = LateTicks::Skip,
      // One pass at a time, one request at a time: the per-issue order needs nothing more.
      .pass = [sender = std::move(sender)]() -> Result<void> {
        logic::send_jira_writeback_jobs(*sender);
        return {};
      },
      // Only what escapes a pass (it catches every failure it knows of) reaches this line.
      .failure_message = "Jira write-back sender failed: {}",
      .failure_level = spdlog::level::warn,
  };
}

}  // namespace quorvel::scheduler
