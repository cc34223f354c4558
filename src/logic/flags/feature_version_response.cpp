#include "logic/flags/feature_version_response.hpp"

#include <algorithm>
#include <exception>
#include <utility>

#include "core/json.hpp"
#include "logic/flags/feature.hpp"

namespace quorvel::logic {

std::vector<FeatureVersionDiffEntry> stored_change_summary(const json::Json& change_summary) {
  auto entries = read_diff_entries(change_summary);
  if (!entries) return {};
  return std::move(*entries);
}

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

nlohmann::ordered_json to_json(const FeatureVersionDiffEntry& entry) {
  nlohmann::ordered_json out;
  out["path"] = entry.path;
  out["changeType"] = entry.change_type;
  out["before"] = json::or_null(entry.before);
  out["after"] = json::or_null(entry.after);
  return out;
}

nlohmann::ordered_json to_json(const std::vector<FeatureVersionDiffEntry>& entries) {
  auto out = nlohmann::ordered_json::array();
  for (const auto& entry : entries) out.push_back(to_json(entry));
  return out;
}

nlohmann::ordered_json version_diff_json(const FeatureVersionResponse& version) {
  nlohmann::ordered_json out;
  out["versionId"] = version.id;
  out["versionNumber"] = version.version_number;
  out["entries"] = to_json(version.change_summary);
  return out;
}

namespace {

// As the HTTP frame writes a JSON answer: compact, text that is not UTF-8 replaced.
template <class Json>
void append_compact(std::string& out, const Json& value) {
  out += value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<void> append_feature_version_json(std::string& out,
                                         const db::StoredFeatureVersion& version) {
  json::Json snapshot;
  try {
    snapshot = json::Json::parse(version.snapshot);
  } catch (const std::exception& error) {
    return fail(ServiceError::database(
        DatabaseFailure{std::string("unreadable version snapshot: ") + error.what(), "", ""}));
  }
  out += R"({"id":)";
  append_compact(out, json::Json(version.id.to_string()));
  out += R"(,"featureId":)";
  append_compact(out, json::Json(version.feature_id.to_string()));
  out += R"(,"versionNumber":)";
  out += std::to_string(version.version_number);
  out += R"(,"snapshot":)";
  append_compact(out, snapshot);
  snapshot = json::Json();
  out += R"(,"changeSummary":)";
  append_compact(out, to_json(stored_change_summary(version.change_summary)));
  out += R"(,"actorId":)";
  append_compact(out, version.actor_id ? json::Json(version.actor_id->to_string()) : json::Json());
  out += R"(,"actorName":)";
  append_compact(out, json::or_null(version.actor_name));
  out += R"(,"source":)";
  append_compact(out, json::Json(version.source));
  out += R"(,"createdAt":)";
  append_compact(out, json::Json(format_rfc3339(version.created_at, Rfc3339Style::Z,
                                                 Rfc3339Fraction::Auto)));
  out += '}';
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
    const std::size_t end = std::min(numbers.size(), position_ + rows_per_read_);
    auto rows =
        features_->read_stored_feature_versions(feature_id_, numbers[position_], numbers[end - 1]);
    if (!rows) {
      finished_ = true;
      return fail(std::move(rows).error());
    }
    std::size_t stored_bytes = 0;
    for (const auto& row : *rows) {
      stored_bytes += row.snapshot.size();
      if (wrote_item_) piece += ',';
      wrote_item_ = true;
      if (auto written = append_feature_version_json(piece, row); !written) {
        finished_ = true;
        return fail(std::move(written).error());
      }
    }
    // Rows of a flag deleted meanwhile are simply missing; the page holds what was read.
    position_ = end;
    if (!rows->empty()) {
      const std::size_t row_bytes = std::max<std::size_t>(1, stored_bytes / rows->size());
      rows_per_read_ = std::clamp<std::size_t>(kPieceBytes / row_bytes, 1, numbers.size());
    }
    if (position_ < numbers.size()) return piece;
  }
  piece += R"(],"meta":)";
  append_compact(piece, nlohmann::ordered_json{
                            {"offset", offset_}, {"limit", limit_}, {"total", window_.total}});
  piece += '}';
  finished_ = true;
  return piece;
}

}  // namespace quorvel::logic
