/*
 * Serves the audit log over three GET routes: a paged JSON list, a streamed file export and the
 * catalogue of event types. Each handler checks read access first; the list and the export then
 * validate their whole query before they read any audit data. The export also takes a throttle
 * slot and writes an activity record, then returns a stream that the server pulls chunk by chunk.
 * Failed reads in the handlers are answered through audit_read_failure, which logs the cause and
 * gives a plain 500.
 */
#include "rest/audit.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/log.hpp"
#include "database/activity_log.hpp"
#include "database/audit_event.hpp"
#include "database/pool.hpp"
#include "logic/activity_logger.hpp"
#include "logic/audit_catalogue.hpp"
#include "logic/audit_cursor.hpp"
#include "logic/audit_event.hpp"
#include "logic/audit_export.hpp"
#include "logic/audit_query.hpp"
#include "rest/access.hpp"

namespace quorvel::rest {
namespace {

constexpr std::string_view kAuditLogTarget = "cindral_backend::rest::audit";
constexpr std::string_view kJson = "application/json";
constexpr std::string_view kLimitMessage = "limit must be between 1 and 1000";

std::unexpected<ApiError> bad_request(std::string message) {
  return std::unexpected(ApiError::invalid_input(std::move(message)));
}

db::AuditEventRepository audit_repository(const app::AppState& state) {
  return db::AuditEventRepository(state.pool);
}

// A signed decimal (optional sign, then digits only) from 1 to 1000.
std::optional<std::int64_t> parse_limit(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  // For example, "+25" gives 25 and "0007" gives 7, while "-5" and "0" parse but fail the range
  // check at the end.
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Anything past the range is refused, so the digits need not be read on.
    if (value > 1000) return std::nullopt;
    // Cannot overflow: value is at most 1000 before this step, so at most 10009 after it. "10000"
    // therefore gets through the loop and is refused by the final check, while "99999" stops at
    // its fifth digit.
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < 1 || value > 1000) return std::nullopt;
  return value;
}

http::HandlerResult list_audit_events(http::RequestContext& ctx) {
  if (auto access = audit_read_access(ctx); !access) return std::unexpected(access.error());
  auto query = logic::AuditQuery::deserialize(ctx.request().query);
  if (!query) return bad_request(std::move(query.error()));
  auto filter = query->validate();
  if (!filter) return bad_request(std::move(filter.error()));

  // The limit arrives as text and is parsed here, apart from validate(). Without one, the filter
  // keeps the limit it already has.
  if (query->limit) {
    const auto limit = parse_limit(*query->limit);
    if (!limit) return bad_request(std::string(kLimitMessage));
    filter->limit = *limit;
  }
  auto order = logic::parse_audit_order(query->order);
  if (!order) return bad_request(std::move(order.error()));
  filter->order = *order;
  if (query->cursor) {
    auto cursor = logic::decode_audit_cursor(*query->cursor);
    if (!cursor) return bad_request(std::move(cursor.error()));
    filter->cursor = *cursor;
  }

  const auto repository = audit_repository(ctx.app());
  auto rows = repository.list_audit_rows(*filter);
  if (!rows) return std::unexpected(audit_read_failure(rows.error()));

  std::string body = "{\"items\":[";
  // Starts as the request's own cursor, so an empty page hands the same position back and the
  // client can ask again from there later. It is null only when no cursor was sent and no event
  // matched. A last page that has events still carries a cursor, so the end shows as an empty
  // page.
  std::optional<std::string> next_cursor = query->cursor;
  if (!rows->empty()) {
    // Must be taken before the loop below, which moves the rows out.
    next_cursor = logic::encode_audit_cursor(rows->back().position());
    // The source is read only for a page that has events.
    auto source = repository.installation_id();
    if (!source) return std::unexpected(audit_read_failure(source.error()));
    bool first = true;
    for (auto& row : *rows) {
      if (!first) body += ',';
      first = false;
      logic::append_audit_event_json(body,
                                     logic::audit_event_from_activity(std::move(row), *source));
    }
  }
  body += "],\"nextCursor\":";
  if (next_cursor) {
    logic::append_json_string(body, *next_cursor);
  } else {
    body += "null";
  }
  body += '}';
  return http::Response::text(200, std::move(body), std::string(kJson));
}

// The export file as the server pulls it; owns the caller's slot through the stream.
class ExportBody final : public http::BodyStream {
 public:
  explicit ExportBody(logic::AuditExportStream stream) : stream_(std::move(stream)) {}

  // The response's status is already set to 200 when chunks are pulled, so a failure can only
  // break the stream off. The cause goes to the log and the server gets a fixed text. An empty
  // optional is passed on unchanged.
  std::expected<std::optional<std::string>, std::string> next() override {
    auto chunk = stream_.next();
    if (!chunk) {
      log::get(kAuditLogTarget)->error("Audit export ended early: {}", chunk.error().debug());
      return std::unexpected(std::string("audit export failed"));
    }
    return std::move(*chunk);
  }

 private:
  logic::AuditExportStream stream_;
};

http::HandlerResult export_audit_events(http::RequestContext& ctx) {
  auto caller = audit_read_access(ctx);
  if (!caller) return std::unexpected(caller.error());
  auto query = logic::AuditQuery::deserialize(ctx.request().query);
  if (!query) return bad_request(std::move(query.error()));
  auto format = logic::parse_export_format(query->format);
  if (!format) return bad_request(std::move(format.error()));
  auto filter = query->validate();
  if (!filter) return bad_request(std::move(filter.error()));
  // Optional for the list but required here: both bounds are dereferenced below for the file name.
  if (!filter->from || !filter->to) {
    return bad_request(std::string("from and to are required for an export"));
  }

  // Held from here; every early return below gives it back.
  auto slot = logic::process_export_audit_throttle()->acquire_export_slot(caller->user_id);
  // Refused before the installation id is read and the activity is recorded, so a throttled
  // request leaves no "audit_exported" entry.
  if (!slot) {
    return std::unexpected(
        ApiError::too_many_requests(logic::ExportAuditThrottle::kRetryAfterSecs));
  }

  const auto repository = audit_repository(ctx.app());
  auto source = repository.installation_id();
  if (!source) return std::unexpected(audit_read_failure(source.error()));

  // A copy, because the filter is still needed for the file name and the stream.
  nlohmann::json metadata = filter->summary;
  metadata["format"] = logic::format_word(*format);
  // Uses the application's activity repository when there is one, else builds one on the same
  // pool.
  const auto activities = ctx.app().activities
                              ? ctx.app().activities
                              : std::make_shared<const db::ActivityLogRepository>(ctx.app().pool);
  // Recorded before any data is handed out: if this write fails, the export fails too. The entry
  // therefore shows that an export was started, not that it was completed.
  auto written = logic::log_activity(
      *activities, "audit_exported", "audit", "export", caller->user_id, caller->username,
      fmt::format("Audit log exported ({})", logic::format_word(*format)), std::move(metadata));
  if (!written) return std::unexpected(audit_read_failure(written.error()));

  http::Response response;
  response.status = 200;
  response.headers.set("Content-Type", std::string(logic::export_content_type(*format)));
  // Keeps browsers and proxies from storing the exported events.
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("Content-Disposition",
                       fmt::format("attachment; filename=\"{}\"",
                                   logic::export_file_name(*filter->from, *filter->to, *format)));
  // The last use of filter, source and slot, which move into the stream; the file name above had
  // to be built first. The stream gets a clone of the repository because the local one ends with
  // this function. The slot lives as long as the stream does.
  response.stream = std::make_shared<ExportBody>(logic::AuditExportStream(
      repository.clone_box(), std::move(*filter), std::move(*source), *format, std::move(slot)));
  return response;
}

http::HandlerResult audit_schema(http::RequestContext& ctx) {
  if (auto access = audit_read_access(ctx); !access) return std::unexpected(access.error());
  std::string body = "{\"schemaVersion\":";
  body += std::to_string(logic::kAuditSchemaVersion);
  body += ",\"types\":[";
  bool first = true;
  for (const auto& row : logic::audit_catalogue()) {
    // The comma goes before each entry but the first, so an empty catalogue would still give a
    // valid "types":[].
    if (!first) body += ',';
    first = false;
    body += "{\"type\":";
    logic::append_json_string(body, row.type);
    body += ",\"category\":";
    logic::append_json_string(body, logic::category_name(row.category));
    body += ",\"outcome\":";
    logic::append_json_string(body, logic::outcome_name(row.outcome));
    body += ",\"description\":";
    logic::append_json_string(body, row.description);
    body += '}';
  }
  body += "]}";
  return http::Response::text(200, std::move(body), std::string(kJson));
}

}  // namespace

// Judged without a team, since the request names none. The returned user is what the export uses
// for its throttle slot and its activity record.
std::expected<logic::AuthenticatedUser, ApiError> audit_read_access(
    const http::RequestContext& context) {
  return authorize_caller(context, logic::PolicyAction::ReadAudit, logic::ResourceKind::Audit,
                          std::nullopt);
}

// The answer carries no detail of the error; that is found only in the log.
ApiError audit_read_failure(const ServiceError& error) {
  log::get(kAuditLogTarget)->error("Audit log read failed: {}", error.debug());
  return ApiError::internal();
}

// The handlers are local to this source file, so this table is the only way to reach them.
std::vector<http::Route> audit_routes() {
  return {
      {.method = "GET",
       .pattern = "/api/v1/audit/events",
       .operation = "list_audit_events",
       .handler = list_audit_events},
      {.method = "GET",
       .pattern = "/api/v1/audit/export",
       .operation = "export_audit_events",
       .handler = export_audit_events},
      {.method = "GET",
       .pattern = "/api/v1/audit/schema",
       .operation = "audit_schema",
       .handler = audit_schema},
  };
}

}  // namespace quorvel::rest
