/*
 * Builds the dashboard's activity page and feature growth documents by appending JSON text
 * straight to a string, without a document tree for the whole answer. Logic and database rows are
 * first converted to response records, the serializers then write those records, and
 * document_response turns the bytes or the failure into an HTTP response. The append helpers share
 * one buffer and each adds exactly one complete JSON value, so they can be nested freely.
 */
#include "rest/insight/dashboards/activity_documents.hpp"

#include <exception>
#include <string_view>
#include <utility>

#include "core/json_text.hpp"
#include "core/log.hpp"
#include "logic/audit/audit_event.hpp"

namespace quorvel::rest {
namespace {

using namespace std::string_view_literals;

// Room for a short document at once; longer ones grow the buffer as they go.
constexpr std::size_t kInitialDocumentCapacity = 128;

// Where the REST frame logs the causes of its 500 answers.
constexpr std::string_view kServerErrorLogTarget = "cindral_backend::rest::error";

// An absent text is written as null, so its member stays in the document instead of being left
// out.
void append_optional_text(std::string& out, const std::optional<std::string>& text) {
  if (text) {
    json::append_quoted(out, *text);
  } else {
    out += "null"sv;
  }
}

// nlohmann::json keeps object members in a sorted map and writes integers as integers, other
// numbers in their shortest round-trip form (100.0 for an integral one) and non-finite ones as
// null.
void append_embedded(std::string& out, const std::optional<nlohmann::json>& value) {
  // The value is embedded as JSON, not as a quoted string: {"a":1} stays an object in the
  // surrounding document.
  if (value) {
    out += logic::compact_json(*value);
  } else {
    out += "null"sv;
  }
}

// The quotes are added by hand because an RFC 3339 time holds no character that JSON would need
// escaped.
void append_time(std::string& out, Timestamp at) {
  out += '"';
  out += format_rfc3339(at, Rfc3339Style::Z, Rfc3339Fraction::Auto);
  out += '"';
}

// Without details the whole object becomes null, which differs from present details whose inner
// `details` member is null.
void append_entity_details(std::string& out,
                           const std::optional<ActivityEntityDetailsResponse>& details) {
  if (!details) {
    out += "null"sv;
    return;
  }
  out += R"({"id":)"sv;
  json::append_quoted(out, details->id);
  out += R"(,"name":)"sv;
  json::append_quoted(out, details->name);
  out += R"(,"entityType":)"sv;
  json::append_quoted(out, details->entity_type);
  out += R"(,"details":)"sv;
  append_embedded(out, details->details);
  out += '}';
}

// Each literal closes the previous value with a comma and ends in the next key's colon, so exactly
// one value must be appended between two literals. The order of the calls is the order of the
// members in the output.
void append_activity(std::string& out, const ActivityLogResponse& item) {
  out += R"({"id":)"sv;
  json::append_quoted(out, item.id);
  out += R"(,"activityType":)"sv;
  json::append_quoted(out, item.activity_type);
  out += R"(,"entityType":)"sv;
  json::append_quoted(out, item.entity_type);
  out += R"(,"entityId":)"sv;
  json::append_quoted(out, item.entity_id);
  out += R"(,"entityDetails":)"sv;
  append_entity_details(out, item.entity_details);
  out += R"(,"actorId":)"sv;
  append_optional_text(out, item.actor_id);
  out += R"(,"actorName":)"sv;
  append_optional_text(out, item.actor_name);
  out += R"(,"description":)"sv;
  json::append_quoted(out, item.description);
  out += R"(,"metadata":)"sv;
  append_embedded(out, item.metadata);
  out += R"(,"createdAt":)"sv;
  append_time(out, item.created_at);
  out += '}';
}

// Both counts are written as bare numbers, while the optional team fields may be null.
void append_growth_point(std::string& out, const FeatureGrowthResponse& point) {
  out += R"({"timeBucket":)"sv;
  append_time(out, point.time_bucket);
  out += R"(,"teamId":)"sv;
  append_optional_text(out, point.team_id);
  out += R"(,"teamName":)"sv;
  append_optional_text(out, point.team_name);
  out += R"(,"featureCount":)"sv;
  out += std::to_string(point.feature_count);
  out += R"(,"cumulativeCount":)"sv;
  out += std::to_string(point.cumulative_count);
  out += '}';
}

// Runs a writer into a fresh buffer; only an exception of the JSON library (or of memory) can
// stop it.
template <class Write>
DocumentBytes written(Write&& write) {
  // The writer may have filled part of the buffer when it throws; that text is dropped and only
  // the exception's message is returned, so a caller never receives a truncated document.
  try {
    std::string out;
    out.reserve(kInitialDocumentCapacity);
    write(out);
    return out;
  } catch (const std::exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace

// Takes the items by value so that their texts and JSON can be moved into the page rather than
// copied. The total is passed in and not derived from the items: a page of 20 items may carry a
// total of 135.
ActivityLogPageResponse activity_log_page_response(std::vector<logic::ActivityItem> items,
                                                   const PageBounds& bounds, std::int64_t total) {
  ActivityLogPageResponse page{.items = {}, .bounds = bounds, .total = total};
  page.items.reserve(items.size());
  for (auto& [record, details] : items) {
    // Ids become text here, so the serializer handles them like any other string; an item without
    // an actor keeps an empty actor_id, later written as null.
    page.items.push_back(ActivityLogResponse{
        .id = record.id.to_string(),
        .activity_type = std::move(record.activity_type),
        .entity_type = std::move(record.entity_type),
        .entity_id = std::move(record.entity_id),
        .entity_details = std::move(details),
        .actor_id = record.actor_id ? std::optional(record.actor_id->to_string()) : std::nullopt,
        .actor_name = std::move(record.actor_name),
        .description = std::move(record.description),
        .metadata = std::move(record.metadata),
        .created_at = record.created_at,
    });
  }
  return page;
}

// The rows stay with the caller, so names are copied. Every point made here has a team id, though
// the response field allows none.
std::vector<FeatureGrowthResponse> feature_growth_responses(
    const std::vector<db::FeatureGrowthRow>& rows) {
  std::vector<FeatureGrowthResponse> points;
  points.reserve(rows.size());
  for (const auto& row : rows) {
    points.push_back(FeatureGrowthResponse{.time_bucket = row.time_bucket,
                                           .team_id = row.team_id.to_string(),
                                           .team_name = row.team_name,
                                           .feature_count = row.feature_count,
                                           .cumulative_count = row.cumulative_count});
  }
  return points;
}

// The cause goes to the log alone; the client gets a fixed plain-text 500. On success the body is
// already finished JSON, so the content type has to be set by hand.
http::Response document_response(DocumentBytes document) {
  if (!document) {
    log::get(kServerErrorLogTarget)
        ->error("A dashboard document could not be written: {}", document.error());
    return http::Response::text(500, "Internal server error");
  }
  http::Response response;
  response.status = 200;
  response.headers.set("Content-Type", "application/json");
  response.body = std::move(*document);
  return response;
}

// An empty page with offset 0, limit 20 and total 0 gives
// {"items":[],"meta":{"offset":0,"limit":20,"total":0}}.
DocumentBytes serialize_activity_page(const ActivityLogPageResponse& page) {
  return written([&](std::string& out) {
    out += R"({"items":[)"sv;
    bool first = true;
    for (const auto& item : page.items) {
      // The comma goes before each item except the first, which leaves none trailing and needs no
      // look ahead.
      if (!first) out += ',';
      first = false;
      append_activity(out, item);
    }
    out += R"(],"meta":{"offset":)"sv;
    out += std::to_string(page.bounds.offset);
    out += R"(,"limit":)"sv;
    out += std::to_string(page.bounds.limit);
    out += R"(,"total":)"sv;
    out += std::to_string(page.total);
    out += "}}"sv;
  });
}

// Writes the whole list as one top-level array in the order given, with no paging data around it;
// an empty list gives [].
DocumentBytes serialize_feature_growth_point(const std::vector<FeatureGrowthResponse>& points) {
  return written([&](std::string& out) {
    out += '[';
    bool first = true;
    for (const auto& point : points) {
      if (!first) out += ',';
      first = false;
      append_growth_point(out, point);
    }
    out += ']';
  });
}

}  // namespace quorvel::rest
