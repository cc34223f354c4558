/*
 * Serves audit reads by running each request through the same gate: audit_read_access first, then
 * the query string where one is taken, and only then the pool or the catalogue. The event list and
 * the schema append their JSON to one string, while the export returns a stream whose chunks are
 * pulled through ExportBody. Faults in the request go back through bad_request with their own
 * text. A failed read or export start goes through audit_read_failure, which logs the detail and
 * answers a generic error.
 */
#include "rest/audit/audit.hpp"

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "app/app_state.hpp"
#include "core/json_text.hpp"
#include "core/log.hpp"
#include "logic/audit/audit_catalogue.hpp"
#include "logic/audit/audit_cursor.hpp"
#include "logic/audit/audit_event.hpp"
#include "logic/audit/audit_export.hpp"
#include "logic/audit/audit_query.hpp"
#include "logic/audit/audit_trail.hpp"
#include "rest/access/access.hpp"

namespace quorvel::rest {
namespace {

// Shared by audit_read_failure and ExportBody::next, so failures before and during an export are
// logged under one name.
constexpr std::string_view kAuditLogTarget = "cindral_backend::rest::audit";
constexpr std::string_view kJson = "application/json";
// States the range that parse_limit enforces; the two must change together.
constexpr std::string_view kLimitMessage = "limit must be between 1 and 1000";

// Yields the bare std::unexpected, so a handler can return it directly whatever value type its own
// result holds.
std::unexpected<ApiError> bad_request(std::string message) {
  return std::unexpected(ApiError::invalid_input(std::move(message)));
}

// A signed decimal (optional sign, then digits only) from 1 to 1000.
std::optional<std::int64_t> parse_limit(std::string_view text) {
  // The sign is kept aside and applied after the digits: "+5" gives 5, while "-5" becomes -5 and
  // fails the lower bound.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Catches both an empty value and a lone sign.
  if (text.empty()) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    // Anything past the range is refused, so the digits need not be read on.
    if (value > 1000) return std::nullopt;
    // The check above lets a value of at most 1000 through, so the result here is at most 10009
    // and cannot overflow. "12345" stops at the 5, when value is 1234.
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  // Still needed after the loop, because the check inside it runs before each digit is added:
  // "1001" ends the loop with value 1001 and is refused only here. Zero is refused here too.
  if (value < 1 || value > 1000) return std::nullopt;
  return value;
}

// The first fault found decides the answer, in the order access, query, filter, limit, order,
// cursor, so a caller without access learns nothing about its query. The database is read only
// once all of them have passed.
http::HandlerResult list_audit_events(http::RequestContext& ctx) {
  if (auto access = audit_read_access(ctx); !access) return std::unexpected(access.error());
  auto query = logic::AuditQuery::deserialize(ctx.request().query);
  if (!query) return bad_request(std::move(query.error()));
  auto filter = query->validate();
  if (!filter) return bad_request(std::move(filter.error()));

  // Without a limit in the query, the filter keeps the one validate() gave it.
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

  auto page = logic::read_audit_page(ctx.app().pool, *filter);
  if (!page) return std::unexpected(audit_read_failure(page.error()));

  std::string body = "{\"items\":[";
  // Starts from the caller's own cursor, so an empty page hands the same position back and a later
  // request can resume there. It is null only when the page is empty and no cursor was sent; a
  // cursor in the answer is therefore no promise of further rows.
  std::optional<std::string> next_cursor = query->cursor;
  if (!page->rows.empty()) {
    // Must come before the loop, which moves the rows out. The last row's position marks where the
    // next page takes up.
    next_cursor = logic::encode_audit_cursor(page->rows.back().position());
    bool first = true;
    for (auto& row : page->rows) {
      if (!first) body += ',';
      first = false;
      logic::append_audit_event_json(
          body, logic::audit_event_from_activity(std::move(row), *page->source));
    }
  }
  body += "],\"nextCursor\":";
  if (next_cursor) {
    json::append_quoted(body, *next_cursor);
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

  // An optional without a chunk is passed on just like one with text. On failure the detail stays
  // in the log and the server gets only a fixed message.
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

// The slot is asked for only after access, format, filter and both dates have passed, so a refused
// request never takes one up. The format is checked before the filter and is reported first when
// both are wrong. Limit, order and cursor are not parsed here, unlike in the event list.
http::HandlerResult export_audit_events(http::RequestContext& ctx) {
  auto caller = audit_read_access(ctx);
  if (!caller) return std::unexpected(caller.error());
  auto query = logic::AuditQuery::deserialize(ctx.request().query);
  if (!query) return bad_request(std::move(query.error()));
  auto format = logic::parse_export_format(query->format);
  if (!format) return bad_request(std::move(format.error()));
  auto filter = query->validate();
  if (!filter) return bad_request(std::move(filter.error()));
  // Both ends are dereferenced for the file name below, so this check must stay ahead of it.
  if (!filter->from || !filter->to) {
    return bad_request(std::string("from and to are required for an export"));
  }

  // Held from here; every early return below gives it back.
  auto slot = logic::process_export_audit_throttle()->acquire_export_slot(caller->user_id);
  // Slots are counted against the user id, and the refusal carries the number of seconds to wait
  // before trying again.
  if (!slot) {
    return std::unexpected(
        ApiError::too_many_requests(logic::ExportAuditThrottle::kRetryAfterSecs));
  }

  // Named before the filter goes to the stream.
  const auto file_name = logic::export_file_name(*filter->from, *filter->to, *format);
  auto stream = logic::start_audit_export(ctx.app().pool, ctx.app().activities, *caller,
                                          std::move(*filter), *format, std::move(slot));
  // A failure to start can still be answered as an error. Once the response below is returned with
  // status 200, a failure shows only through ExportBody::next.
  if (!stream) return std::unexpected(audit_read_failure(stream.error()));

  http::Response response;
  response.status = 200;
  response.headers.set("Content-Type", std::string(logic::export_content_type(*format)));
  response.headers.set("Cache-Control", "no-store");
  response.headers.set("Content-Disposition",
                       fmt::format("attachment; filename=\"{}\"", file_name));
  // Moves the stream, and the slot inside it, into the response, so the slot outlives this handler
  // and lasts as long as the body is held.
  response.stream = std::make_shared<ExportBody>(std::move(*stream));
  return response;
}

// Takes no query and reads no database; the answer is built from the catalogue in its own order,
// with the schema version ahead of it.
http::HandlerResult audit_schema(http::RequestContext& ctx) {
  if (auto access = audit_read_access(ctx); !access) return std::unexpected(access.error());
  std::string body = "{\"schemaVersion\":";
  body += std::to_string(logic::kAuditSchemaVersion);
  body += ",\"types\":[";
  bool first = true;
  for (const auto& row : logic::audit_catalogue()) {
    if (!first) body += ',';
    first = false;
    body += "{\"type\":";
    json::append_quoted(body, row.type);
    body += ",\"category\":";
    json::append_quoted(body, logic::category_name(row.category));
    body += ",\"outcome\":";
    json::append_quoted(body, logic::outcome_name(row.outcome));
    body += ",\"description\":";
    json::append_quoted(body, row.description);
    body += '}';
  }
  body += "]}";
  return http::Response::text(200, std::move(body), std::string(kJson));
}

}  // namespace

std::expected<logic::AuthenticatedUser, ApiError> audit_read_access(
    const http::RequestContext& context) {
  return authorize_caller(context, logic::PolicyAction::ReadAudit, logic::ResourceKind::Audit,
                          std::nullopt);
}

ApiError audit_read_failure(const ServiceError& error) {
  log::get(kAuditLogTarget)->error("Audit log read failed: {}", error.debug());
  return ApiError::internal();
}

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
