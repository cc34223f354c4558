// A flag's versions as the REST API writes them: the stored rows reshaped field by field, their
// change summaries read back as difference entries. The snapshot passes through as stored.
//
// A page of versions can hold hundreds of whole-flag snapshots, so it is written as text, a
// few rows at a time (FeatureVersionPageWriter): never the page's parsed snapshots, its JSON
// tree and its text all at once.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "core/time.hpp"
#include "database/flags/feature_versions.hpp"
#include "logic/targeting/snapshot_diff.hpp"

namespace quorvel::logic {

struct FeatureVersionResponse {
  std::string id;
  std::string feature_id;
  std::int32_t version_number = 0;
  json::Json snapshot;
  std::vector<FeatureVersionDiffEntry> change_summary;
  std::optional<std::string> actor_id;
  std::optional<std::string> actor_name;
  std::string source;
  Timestamp created_at{};
};

// A summary that cannot be read back (NULL, not an array, one malformed entry) is answered as no
// entries: the history stays readable whatever an old writer stored.
std::vector<FeatureVersionDiffEntry> stored_change_summary(const json::Json& change_summary);

FeatureVersionResponse feature_version_response(db::FeatureVersionRow row);

// [{"path", "changeType", "before", "after"}, ...]; an absent side is null.
void write_diff_entries(json::Writer& out, const std::vector<FeatureVersionDiffEntry>& entries);
// {"versionId", "versionNumber", "entries"}, as text.
std::string version_diff_text(const FeatureVersionResponse& version);

// Appends one item of the history page: {"id", "featureId", "versionNumber", "snapshot",
// "changeSummary", "actorId", "actorName", "source", "createdAt"}, compact. The stored snapshot
// text is read and written back compact with its keys in byte order, as the parsed value would
// be written, so the page does not depend on how the database spells its JSON. A snapshot that
// does not read is a DatabaseError.
Result<void> append_feature_version_json(std::string& out,
                                         const db::StoredFeatureVersion& version);

class FeatureLogic;

// The answer of one page of a flag's versions ({"items": [...], "meta": {"offset", "limit",
// "total"}}), produced piece by piece: each call reads the next few rows (as many as make about
// kPieceBytes, judged by the rows read before) and answers their text. The first piece opens the
// page, the last closes it; then nothing. Rows are read by version number, so versions recorded
// meanwhile do not shift the page. A failed read is returned once, then the page is finished.
class FeatureVersionPageWriter {
 public:
  static constexpr std::size_t kPieceBytes = 4 * 1024 * 1024;
  static constexpr std::size_t kFirstReadRows = 8;

  FeatureVersionPageWriter(std::shared_ptr<const FeatureLogic> features, Uuid feature_id,
                           db::FeatureVersionWindow window, std::int64_t offset,
                           std::int64_t limit);

  Result<std::optional<std::string>> next();

 private:
  std::shared_ptr<const FeatureLogic> features_;
  Uuid feature_id_;
  db::FeatureVersionWindow window_;
  std::int64_t offset_ = 0;
  std::int64_t limit_ = 0;
  std::size_t position_ = 0;  // into window_.numbers
  std::size_t rows_per_read_ = kFirstReadRows;
  bool opened_ = false;
  bool wrote_item_ = false;
  bool finished_ = false;
};

}  // namespace quorvel::logic
