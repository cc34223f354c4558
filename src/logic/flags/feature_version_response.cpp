/*
 * Turns stored version rows into what the REST API answers, in two ways. One builds a
 * FeatureVersionResponse in memory, from which version_diff_text writes just the differences; the
 * other appends a stored row straight to a text as JSON. FeatureVersionPageWriter uses the second
 * way to produce a page in pieces, carrying its position, its comma state and its batch size from
 * one next() call to the following one. Both ways share the reading and writing of the change
 * summary.
 */
#include "logic/flags/feature_version_response.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "logic/flags/feature.hpp"

namespace quorvel::logic {

std::vector<FeatureVersionDiffEntry> stored_change_summary(const json::Json& change_summary) {
  auto entries = read_diff_entries(change_summary);
  if (!entries) return {};
  return std::move(*entries);
}

// Takes the row by value so that the snapshot, a whole flag, can be moved out instead of copied.
FeatureVersionResponse feature_version_response(db::FeatureVersionRow row) {
  FeatureVersionResponse version{.id = row.id.to_string(),
                                 .feature_id = row.feature_id.to_string(),
                                 .version_number = row.version_number,
                                 .snapshot = std::move(row.snapshot),
                                 .change_summary = stored_change_summary(row.change_summary),
                                 .actor_name = std::move(row.actor_name),
                                 .source = std::move(row.source),
                                 .created_at = row.created_at};
  if (row.actor_id) version.actor_id = row.actor_id->to_string();
  return version;
}

void write_diff_entries(json::Writer& out, const std::vector<FeatureVersionDiffEntry>& entries) {
  // Writes the bare array, so inside an object the caller has to write the key first.
  out.begin_array();
  for (const auto& entry : entries) {
    out.begin_object();
    out.member("path", entry.path);
    out.member("changeType", entry.change_type);
    out.member("before", entry.before);
    out.member("after", entry.after);
    out.end_object();
  }
  out.end_array();
}

std::string version_diff_text(const FeatureVersionResponse& version) {
  std::string text;
  json::Writer out(text);
  out.begin_object();
  out.member("versionId", version.id);
  out.member("versionNumber", version.version_number);
  out.key("entries");
  write_diff_entries(out, version.change_summary);
  out.end_object();
  return text;
}

Result<void> append_feature_version_json(std::string& text,
                                         const db::StoredFeatureVersion& version) {
  // Parsed before the writer touches `text`, so an unreadable snapshot appends nothing of this
  // item.
  json::Json snapshot;
  try {
    snapshot = json::Json::parse(version.snapshot);
  } catch (const std::exception& error) {
    return fail(ServiceError::database(
        DatabaseFailure{std::string("unreadable version snapshot: ") + error.what(), "", ""}));
  }
  json::Writer out(text);
  out.begin_object();
  out.member("id", version.id.to_string());
  out.member("featureId", version.feature_id.to_string());
  out.member("versionNumber", version.version_number);
  out.member("snapshot", snapshot);
  // Releases the parsed tree, already written out, before the change summary is read into entries
  // of its own.
  snapshot = json::Json();
  out.key("changeSummary");
  write_diff_entries(out, stored_change_summary(version.change_summary));
  out.key("actorId");
  if (version.actor_id) {
    out.string(version.actor_id->to_string());
  } else {
    out.null();
  }
  out.member("actorName", version.actor_name);
  out.member("source", version.source);
  out.member("createdAt",
             format_rfc3339(version.created_at, Rfc3339Style::Z, Rfc3339Fraction::Auto));
  out.end_object();
  return {};
}

FeatureVersionPageWriter::FeatureVersionPageWriter(std::shared_ptr<const FeatureLogic> features,
                                                   Uuid feature_id,
                                                   db::FeatureVersionWindow window,
                                                   std::int64_t offset, std::int64_t limit)
    : features_(std::move(features)),
      feature_id_(feature_id),
      window_(std::move(window)),
      offset_(offset),
      limit_(limit) {}

Result<std::optional<std::string>> FeatureVersionPageWriter::next() {
  if (finished_) return std::nullopt;
  std::string piece;
  if (!opened_) {
    piece = R"({"items":[)";
    opened_ = true;
  }
  const auto& numbers = window_.numbers;
  if (position_ < numbers.size()) {
    // The end is exclusive and cut to the list: with 10 numbers and 8 rows per read, the first
    // call covers indexes 0 to 7 and a next read of 8 would cover 8 and 9.
    const std::size_t end = std::min(numbers.size(), position_ + rows_per_read_);
    auto rows =
        features_->read_stored_feature_versions(feature_id_, numbers[position_], numbers[end - 1]);
    if (!rows) {
      // Finishing before the error is returned makes the next call answer nothing instead of
      // reading the batch again.
      finished_ = true;
      return fail(std::move(rows).error());
    }
    std::size_t stored_bytes = 0;
    for (const auto& row : *rows) {
      stored_bytes += row.snapshot.size();
      // The flag lives in the object, not in the call, so the comma between the last item of one
      // piece and the first of the next is written too.
      if (wrote_item_) piece += ',';
      wrote_item_ = true;
      if (auto written = append_feature_version_json(piece, row); !written) {
        finished_ = true;
        return fail(std::move(written).error());
      }
    }
    // Rows of a flag deleted meanwhile are simply missing; the page holds what was read.
    position_ = end;
    // An empty batch says nothing about row size and would divide by zero, so the previous batch
    // size stays.
    if (!rows->empty()) {
      // Eight rows of 2 MiB together average 256 KiB, so the next read takes 16 for a 4 MiB piece.
      // Rows averaging 6 MiB give 0, raised to 1 so that the page still advances; the inner
      // maximum of 1 keeps the division valid.
      const std::size_t row_bytes = std::max<std::size_t>(1, stored_bytes / rows->size());
      rows_per_read_ = std::clamp<std::size_t>(kPieceBytes / row_bytes, 1, numbers.size());
    }
    // The last batch falls through, so its items and the closing text share one piece. An empty
    // window skips the read and gets the whole page, with no items, from the first call.
    if (position_ < numbers.size()) return piece;
  }
  piece += R"(],"meta":)";
  json::Writer(piece)
      .begin_object()
      .member("offset", offset_)
      .member("limit", limit_)
      .member("total", window_.total)
      .end_object();
  // The outer object was opened as plain text, not through the writer, so it is closed by hand.
  piece += '}';
  finished_ = true;
  return piece;
}

}  // namespace quorvel::logic
