/*
 * Limits the running exports of each caller and renders audit events chunk by chunk as a CSV or
 * NDJSON file. A Slot from ExportAuditThrottle stands for one counted export, and
 * AuditExportStream carries it together with the repository through a small state machine. Each
 * batch read moves the filter's cursor forward, and its rows pass through
 * audit_event_from_activity and one of the two line writers. The throttle's counts are guarded by
 * a mutex; the stream has no lock, so calls to next on one stream must not overlap.
 */
#include "logic/audit/audit_export.hpp"

#include <fmt/format.h>

#include <chrono>
#include <utility>

#include "core/text.hpp"

namespace quorvel::logic {

// --- ExportAuditThrottle ---------------------------------------------------------------------

ExportAuditThrottle::Slot::Slot(Slot&& other) noexcept
    : table_(std::move(other.table_)), user_id_(other.user_id_) {
  // The source has to end up without a table, or its destructor would give the same count back a
  // second time.
  other.table_.reset();
}

ExportAuditThrottle::Slot& ExportAuditThrottle::Slot::operator=(Slot&& other) noexcept {
  if (this != &other) {
    // Gives back the slot held so far while user_id_ still names its caller, so this must precede
    // the assignments. The self-check above keeps a slot from releasing itself here.
    release();
    table_ = std::move(other.table_);
    other.table_.reset();
    user_id_ = other.user_id_;
  }
  return *this;
}

void ExportAuditThrottle::Slot::release() {
  // Emptying table_ first makes a second release do nothing, and the local pointer keeps the
  // throttle and its mutex alive until give_back has returned.
  auto table = std::exchange(table_, nullptr);
  if (table) table->give_back(user_id_);
}

std::shared_ptr<ExportAuditThrottle> ExportAuditThrottle::create() {
  // The constructor is private, so make_shared cannot reach it. Ownership by a shared_ptr is
  // required, because acquire_export_slot calls shared_from_this.
  return std::shared_ptr<ExportAuditThrottle>(new ExportAuditThrottle());
}

std::optional<ExportAuditThrottle::Slot> ExportAuditThrottle::acquire_export_slot(
    const Uuid& user_id) {
  std::lock_guard lock(mutex_);
  // A new caller starts at 0, so two calls raise the count to 1 and 2 and the third is refused. A
  // refusal needs a count of 2 already there, so it leaves no entry with a count of zero behind.
  auto& count = running_[user_id];
  if (count >= kMaxRunning) return std::nullopt;
  ++count;
  return Slot(shared_from_this(), user_id);
}

void ExportAuditThrottle::give_back(const Uuid& user_id) {
  std::lock_guard lock(mutex_);
  const auto found = running_.find(user_id);
  if (found == running_.end()) return;
  // The last running export removes the entry, so the table holds only callers with exports under
  // way.
  if (found->second <= 1) {
    running_.erase(found);
  } else {
    --found->second;
  }
}

std::uint32_t ExportAuditThrottle::running(const Uuid& user_id) const {
  std::lock_guard lock(mutex_);
  const auto found = running_.find(user_id);
  return found == running_.end() ? 0 : found->second;
}

std::size_t ExportAuditThrottle::tracked_callers() const {
  std::lock_guard lock(mutex_);
  return running_.size();
}

std::shared_ptr<ExportAuditThrottle> process_export_audit_throttle() {
  // Initialisation of a local static is thread-safe, so concurrent first calls still share one
  // table.
  static const auto table = ExportAuditThrottle::create();
  return table;
}

void release_export_slot(ExportAuditThrottle::Slot& slot) { slot.release(); }

// --- Formats ---------------------------------------------------------------------------------

std::expected<ExportFormat, std::string> parse_export_format(std::optional<std::string_view> text) {
  if (!text) return std::unexpected(std::string("format is required (csv or ndjson)"));
  // The match is exact and case-sensitive: "CSV" or an empty text is an unknown format, not a
  // missing one.
  if (*text == "csv") return ExportFormat::Csv;
  if (*text == "ndjson") return ExportFormat::Ndjson;
  return std::unexpected("unknown format " + text::debug_quote(*text) + ": use csv or ndjson");
}

std::string_view format_word(ExportFormat format) {
  return format == ExportFormat::Csv ? "csv" : "ndjson";
}

std::string_view export_content_type(ExportFormat format) {
  return format == ExportFormat::Csv ? "text/csv; charset=utf-8" : "application/x-ndjson";
}

namespace {

std::string compact_time(Timestamp at) {
  using namespace std::chrono;
  // floor rounds towards the past even before 1970, so the time of day left after subtracting the
  // day is never negative.
  const auto seconds = floor<std::chrono::seconds>(at);
  const auto day = floor<days>(seconds);
  const year_month_day date{day};
  const hh_mm_ss time{seconds - day};
  return fmt::format("{:04}{:02}{:02}T{:02}{:02}{:02}Z", static_cast<int>(date.year()),
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                     time.hours().count(), time.minutes().count(), time.seconds().count());
}

std::string uuid_text(const std::optional<Uuid>& id) { return id ? id->to_string() : ""; }

}  // namespace

std::string export_file_name(Timestamp from, Timestamp to, ExportFormat format) {
  return fmt::format("quorvel-audit-{}-{}.{}", compact_time(from), compact_time(to),
                     format_word(format));
}

// The apostrophe goes inside the quotes: `=A1,B1` becomes `"'=A1,B1"`, while `-5` becomes `'-5`
// without quotes.
void append_csv_cell(std::string& out, std::string_view text) {
  const bool guard =
      !text.empty() && (text.front() == '=' || text.front() == '+' || text.front() == '-' ||
                        text.front() == '@' || text.front() == '\t' || text.front() == '\r');
  const bool quote = text.find_first_of(",\"\n\r") != std::string_view::npos;
  if (!quote) {
    if (guard) out += '\'';
    out += text;
    return;
  }
  out += '"';
  if (guard) out += '\'';
  for (const char c : text) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

void append_csv_line(std::string& out, const AuditEvent& event) {
  // The cells must stay in the column order of kCsvHeader, as nothing checks the two against each
  // other. An absent name, key or id becomes an empty cell, so CSV cannot tell an absent name from
  // an empty one, whereas the JSON form writes null.
  const std::string cells[] = {
      event.event_id.to_string(),
      event.occurred_at,
      event.type,
      std::string(category_name(event.category)),
      std::string(outcome_name(event.outcome)),
      uuid_text(event.actor.id),
      event.actor.name.value_or(""),
      event.actor.kind,
      event.target.type,
      event.target.id,
      event.target.key.value_or(""),
      uuid_text(event.team_id),
      uuid_text(event.environment_id),
      event.description,
      compact_json(event.metadata),
  };
  bool first = true;
  for (const auto& cell : cells) {
    if (!first) out += ',';
    first = false;
    append_csv_cell(out, cell);
  }
  out += '\n';
}

void append_ndjson_line(std::string& out, const AuditEvent& event) {
  append_audit_event_json(out, event);
  out += '\n';
}

// --- AuditExportStream -----------------------------------------------------------------------

AuditExportStream::AuditExportStream(std::unique_ptr<db::AuditEventRepository> repository,
                                     db::AuditFilter filter, db::AuditSource source,
                                     ExportFormat format,
                                     std::optional<ExportAuditThrottle::Slot> slot)
    : repository_(std::move(repository)),
      filter_(std::move(filter)),
      source_(std::move(source)),
      format_(format),
      slot_(std::move(slot)),
      state_(format == ExportFormat::Csv ? State::Header : State::Reading) {
  // Overrides whatever paging the filter came with: the export starts at the oldest matching event
  // and reads in its own batch size.
  filter_.limit = kBatchSize;
  filter_.order = db::AuditOrder::Ascending;
  filter_.cursor = std::nullopt;
}

// After this repository_ is null, so next must test for Finished before it reads. The slot is
// given back here without waiting for the stream to be destroyed.
void AuditExportStream::finish() {
  state_ = State::Finished;
  if (slot_) release_export_slot(*slot_);
  repository_.reset();
}

Result<std::optional<std::string>> AuditExportStream::next() {
  switch (state_) {
    case State::Finished:
      return std::nullopt;
    case State::Complete:
      // The final chunk went out on the previous call, and the slot stayed held until the reader
      // came back for more.
      finish();
      return std::nullopt;
    case State::Header:
      state_ = State::Reading;
      return std::string(kCsvHeader);
    case State::Reading:
      break;
  }
  // Each call reads until it has a chunk or the end: a full batch always gives lines.
  auto rows = repository_->list_audit_rows(filter_);
  if (!rows) {
    finish();
    return fail(std::move(rows.error()));
  }
  // A short batch proves the end. With 1500 events the second read returns 500 and is the last;
  // with 2000 the second is full, so a third read is needed and comes back empty.
  const bool last = static_cast<std::int64_t>(rows->size()) < filter_.limit;
  // Must be taken before the loop below moves the rows away.
  if (!rows->empty()) filter_.cursor = rows->back().position();

  std::string chunk;
  for (auto& row : *rows) {
    const auto event = audit_event_from_activity(std::move(row), source_);
    if (format_ == ExportFormat::Csv) {
      append_csv_line(chunk, event);
    } else {
      append_ndjson_line(chunk, event);
    }
  }
  rows->clear();
  if (last) {
    // Nothing is left to send, so the stream ends at once instead of handing out an empty chunk.
    if (chunk.empty()) {
      finish();
      return std::nullopt;
    }
    state_ = State::Complete;
  }
  return chunk;
}

}  // namespace quorvel::logic
