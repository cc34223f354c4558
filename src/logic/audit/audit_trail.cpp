/*
 * Reads one page of audit rows, or prepares an export by recording it and building its stream.
 * Both functions work through a repository on the given pool and pass the first error on to the
 * caller. No events are read while an export starts; that happens later in
 * AuditExportStream::next.
 */
#include "logic/audit/audit_trail.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "database/pool.hpp"
#include "logic/audit/activity_logger.hpp"

namespace quorvel::logic {

Result<AuditPage> read_audit_page(const std::shared_ptr<db::Pool>& pool,
                                  const db::AuditFilter& filter) {
  const db::AuditEventRepository repository(pool);
  auto rows = repository.list_audit_rows(filter);
  if (!rows) return fail(std::move(rows.error()));
  AuditPage page{.rows = std::move(*rows), .source = std::nullopt};
  // An empty page has no event to attach a source to, so the second read is spared.
  if (!page.rows.empty()) {
    auto source = repository.installation_id();
    if (!source) return fail(std::move(source.error()));
    page.source = std::move(*source);
  }
  return page;
}

Result<AuditExportStream> start_audit_export(
    const std::shared_ptr<db::Pool>& pool,
    const std::shared_ptr<const db::ActivityLogRepository>& activities,
    const AuthenticatedUser& caller, db::AuditFilter filter, ExportFormat format,
    std::optional<ExportAuditThrottle::Slot> slot) {
  const db::AuditEventRepository repository(pool);
  auto source = repository.installation_id();
  // Checked before the record is written, so a failure here leaves no trace of an export that
  // never began.
  if (!source) return fail(std::move(source.error()));

  // A copy, since the filter itself still has to move into the stream.
  nlohmann::json metadata = filter.summary;
  metadata["format"] = format_word(format);
  const auto log =
      activities ? activities : std::make_shared<const db::ActivityLogRepository>(pool);
  auto written = log_activity(
      *log, "audit_exported", "audit", "export", caller.user_id, caller.username,
      fmt::format("Audit log exported ({})", format_word(format)), std::move(metadata));
  if (!written) return fail(std::move(written.error()));

  // The local repository ends with this function while the stream goes on reading, so the stream
  // gets a clone of its own.
  return AuditExportStream(repository.clone_box(), std::move(filter), std::move(*source), format,
                           std::move(slot));
}

}  // namespace quorvel::logic
