#include "scheduler/jira_writeback_capture.hpp"

#include <string>
#include <utility>

namespace quorvel::scheduler {

PeriodicTask jira_writeback_capture_task(
    std::shared_ptr<const logic::JiraWritebackCapture> capture) {
  const auto period = capture->period;
  return PeriodicTask{
      .log_target = std::string(logic::kJiraWritebackCaptureLogTarget),
      .start_message = std::nullopt,
      .period = period,
      .first_delay = {},
      .late_ticks = LateTicks::Skip,
      // The task never runs two passes at once, and a pass keeps its memo to itself.
      .pass = [capture = std::move(capture)]() -> Result<void> {
        auto queued = logic::capture_jira_writeback_jobs(*capture);
        if (!queued) return std::unexpected(queued.error());
        return {};
      },
      .failure_message = "Jira write-back capture failed: {}",
      .failure_level = spdlog::level::err,
  };
}

}  // namespace quorvel::scheduler
