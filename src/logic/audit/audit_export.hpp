// The audit export: the per-caller limit of running exports, the CSV and NDJSON forms of the
// events, and the generator that reads the trail batch by batch while the file is sent.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/error.hpp"
#include "core/time.hpp"
#include "core/uuid.hpp"
#include "database/audit/audit_event.hpp"
#include "logic/audit/audit_event.hpp"

namespace quorvel::logic {

// Running audit exports per caller, at most two each. (Not the edge snapshot export's audit
// throttle of the REST layer, which only limits how often those exports are recorded.)
class ExportAuditThrottle : public std::enable_shared_from_this<ExportAuditThrottle> {
 public:
  static constexpr std::uint32_t kMaxRunning = 2;
  // The Retry-After of a refused export, in seconds.
  static constexpr std::uint64_t kRetryAfterSecs = 5;

  // One running export. Given back exactly once: by release_export_slot or by the destructor
  // of its last owner, whichever comes first. Keeps its table alive.
  class Slot {
   public:
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&& other) noexcept;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { release(); }

    const Uuid& user_id() const { return user_id_; }
    bool held() const { return table_ != nullptr; }
    void release();

   private:
    friend class ExportAuditThrottle;
    Slot(std::shared_ptr<ExportAuditThrottle> table, const Uuid& user_id)
        : table_(std::move(table)), user_id_(user_id) {}

    std::shared_ptr<ExportAuditThrottle> table_;
    Uuid user_id_;
  };

  static std::shared_ptr<ExportAuditThrottle> create();

  // None when the caller already runs kMaxRunning exports.
  std::optional<Slot> acquire_export_slot(const Uuid& user_id);

  std::uint32_t running(const Uuid& user_id) const;
  // Callers with an entry in the table (an entry goes when its count reaches 0).
  std::size_t tracked_callers() const;

 private:
  ExportAuditThrottle() = default;
  void give_back(const Uuid& user_id);

  mutable std::mutex mutex_;
  std::unordered_map<Uuid, std::uint32_t> running_;
};

// The table of this server process, created on first use.
std::shared_ptr<ExportAuditThrottle> process_export_audit_throttle();

void release_export_slot(ExportAuditThrottle::Slot& slot);

enum class ExportFormat { Csv, Ndjson };

// Absent: "format is required (csv or ndjson)"; another text than `csv` or `ndjson`: "unknown
// format " with the text quoted and ": use csv or ndjson".
std::expected<ExportFormat, std::string> parse_export_format(std::optional<std::string_view> text);

std::string_view format_word(ExportFormat format);  // "csv", "ndjson"
std::string_view export_content_type(ExportFormat format);

// "quorvel-audit-20240101T000000Z-20240201T000000Z.csv"; fractions of a second are dropped.
std::string export_file_name(Timestamp from, Timestamp to, ExportFormat format);

inline constexpr std::string_view kCsvHeader =
    "event_id,occurred_at,type,category,outcome,actor_id,actor_name,actor_kind,target_type,"
    "target_id,target_key,team_id,environment_id,description,metadata_json\n";

// One cell: a leading =, +, -, @, tab or carriage return gets an apostrophe in front (so that a
// spreadsheet does not run the cell as a formula), then a cell holding a comma, double quote,
// line feed or carriage return is quoted with its quotes doubled.
void append_csv_cell(std::string& out, std::string_view text);
void append_csv_line(std::string& out, const AuditEvent& event);
void append_ndjson_line(std::string& out, const AuditEvent& event);

// The export file, produced one chunk per call: the CSV header first, then one chunk per batch
// of at most `kBatchSize` events in audit order. The slot is held until the stream ends (its
// last call, or a failed read) or is destroyed.
class AuditExportStream {
 public:
  static constexpr std::int64_t kBatchSize = 1000;

  AuditExportStream(std::unique_ptr<db::AuditEventRepository> repository, db::AuditFilter filter,
                    db::AuditSource source, ExportFormat format,
                    std::optional<ExportAuditThrottle::Slot> slot);

  // The next chunk; nothing once the file is complete. A failed read is returned once, after
  // which the stream is finished and reads nothing more.
  Result<std::optional<std::string>> next();

  bool finished() const { return state_ == State::Finished; }

 private:
  enum class State { Header, Reading, Complete, Finished };
  void finish();

  std::unique_ptr<db::AuditEventRepository> repository_;
  db::AuditFilter filter_;
  db::AuditSource source_;
  ExportFormat format_;
  std::optional<ExportAuditThrottle::Slot> slot_;
  State state_;
};

}  // namespace quorvel::logic
