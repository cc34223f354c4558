// What the audit endpoints read from the trail and write beside it: one page of the event list,
// and the start of an export (the installation that produced the events, and the export's own
// activity record) before the file is streamed.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "core/error.hpp"
#include "database/audit/activity_log.hpp"
#include "database/audit/audit_event.hpp"
#include "logic/access/authenticated_user.hpp"
#include "logic/audit/audit_export.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

struct AuditPage {
  std::vector<db::AuditRow> rows;
  // Read only for a page that has rows.
  std::optional<db::AuditSource> source;
};

// The rows the filter selects, then the installation when there are any; a failed read fails
// the page.
Result<AuditPage> read_audit_page(const std::shared_ptr<db::Pool>& pool,
                                  const db::AuditFilter& filter);

// Reads the installation, records `audit_exported` for the caller ("Audit log exported
// (<format>)", the accepted filters and the format in the metadata) and hands back the stream
// that reads the trail, holding `slot`. A failed read or record fails the start, and the slot
// goes back with it. Without `activities` the record goes through a log of its own on the pool.
Result<AuditExportStream> start_audit_export(
    const std::shared_ptr<db::Pool>& pool,
    const std::shared_ptr<const db::ActivityLogRepository>& activities,
    const AuthenticatedUser& caller, db::AuditFilter filter, ExportFormat format,
    std::optional<ExportAuditThrottle::Slot> slot);

}  // namespace quorvel::logic
