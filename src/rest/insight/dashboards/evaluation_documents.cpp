/*
 * Turns evaluation figures into response structures and writes those as JSON text, field by field,
 * without building a JSON tree. The conversion functions near the end round rates and format
 * bucket times; the serialize functions then run an append function on a fresh buffer through
 * whole_document. DocumentWriter does the appending and remembers a failed value until result() is
 * asked. A failed append leaves a partial document in its buffer, so whoever owns the buffer has
 * to discard it.
 */
#include "rest/insight/dashboards/evaluation_documents.hpp"

#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/json_text.hpp"
#include "core/text.hpp"
#include "evaluation/number_text.hpp"

namespace quorvel::rest {
namespace {

// A starting reservation that spares small documents some reallocations. It is no limit, as the
// string grows when a page or series needs more.
constexpr std::size_t kInitialCapacity = 128;

// Writes one document into the buffer: keys come from the caller as literals with their
// separators, so only values need work here.
class DocumentWriter {
 public:
  // Holds a reference to the caller's buffer, which must outlive the writer. Several writers may
  // append to the same buffer one after another, as the items of a list do.
  explicit DocumentWriter(std::string& out) : out_(out) {}

  // Appends the text unescaped, so it suits only fixed JSON fragments. Values that come from data
  // belong in string().
  DocumentWriter& raw(std::string_view text) {
    out_ += text;
    return *this;
  }

  // The longest 64-bit value, the negative minimum, takes 20 characters, so the 24-byte array
  // always has room and the error code of to_chars needs no check.
  DocumentWriter& integer(std::int64_t value) {
    char digits[24];
    const auto written = std::to_chars(digits, digits + sizeof digits, value);
    out_.append(digits, written.ptr);
    return *this;
  }

  DocumentWriter& number(double value) {
    evaluation::NumberTextBuffer buffer;
    // The text may point into the local buffer, so it is appended before the function returns. A
    // value that has no JSON number text is written as null, which keeps the key and the document
    // well formed.
    const auto text = evaluation::json_number_text(json::Json(value), buffer);
    out_ += text ? *text : std::string_view("null");
    return *this;
  }

  // Text that is not UTF-8 is not appended at all; the failure is recorded and the chain goes on,
  // leaving a key without a value in the buffer. That broken text goes no further as long as the
  // caller checks result().
  DocumentWriter& string(std::string_view text) {
    if (!text::is_valid_utf8(text)) {
      failure_ = SerializationFailure{"a text value is not UTF-8"};
      return *this;
    }
    json::append_quoted(out_, text);
    return *this;
  }

  DocumentWriter& optional_string(const std::optional<std::string>& text) {
    if (!text) return raw("null");
    return string(*text);
  }

  // Goes through string(), which adds the quotes around the formatted instant.
  DocumentWriter& instant_z(Timestamp at) {
    return string(format_rfc3339(at, Rfc3339Style::Z, Rfc3339Fraction::Auto));
  }

  // Has to be asked after the last value, since the chained calls themselves report nothing. A
  // failure stays recorded even if later values are written without trouble.
  SerializationStep result() const {
    if (failure_) return std::unexpected(*failure_);
    return {};
  }

 private:
  std::string& out_;
  std::optional<SerializationFailure> failure_;
};

SerializationStep append_rate_bucket(std::string& out, const EvaluationRateResponse& bucket) {
  DocumentWriter writer(out);
  writer.raw(R"({"timeBucket":)")
      .string(bucket.time_bucket)
      .raw(R"(,"evaluationCount":)")
      .integer(bucket.evaluation_count)
      .raw(R"(,"successCount":)")
      .integer(bucket.success_count)
      .raw(R"(,"priorAssignmentCount":)")
      .integer(bucket.prior_assignment_count)
      .raw(R"(,"successRate":)")
      .number(bucket.success_rate)
      .raw(R"(,"cacheHitRate":)")
      .number(bucket.cache_hit_rate)
      .raw("}");
  return writer.result();
}

SerializationStep append_by_feature_item(std::string& out,
                                         const EvaluationByFeatureResponse& item) {
  DocumentWriter writer(out);
  writer.raw(R"({"featureKey":)")
      .string(item.feature_key)
      .raw(R"(,"totalEvaluations":)")
      .integer(item.total_evaluations)
      .raw(R"(,"successfulEvaluations":)")
      .integer(item.successful_evaluations)
      .raw(R"(,"cachedEvaluations":)")
      .integer(item.cached_evaluations)
      .raw(R"(,"uniqueUsers":)")
      .integer(item.unique_users)
      .raw(R"(,"lastEvaluatedAt":)")
      .instant_z(item.last_evaluated_at)
      .raw("}");
  return writer.result();
}

// Runs `append` on a fresh buffer and hands the buffer over.
template <class Append>
SerializedDocument whole_document(Append&& append) {
  // The buffer is local, so when append fails the half-written text is dropped with it and the
  // caller gets only the reason.
  std::string out;
  out.reserve(kInitialCapacity);
  if (auto written = append(out); !written) return std::unexpected(std::move(written.error()));
  return out;
}

// count ÷ total as a rounded percentage; 0.0 when there is nothing to divide by.
double bucket_rate(std::int64_t count, std::int64_t total) {
  if (total <= 0) return 0.0;
  // The cast to double comes before the division because integer division would turn 2 of 3 into
  // 0. As written, 2 of 3 gives 66.666…, rounded to 66.67.
  return round_rate(static_cast<double>(count) / static_cast<double>(total) * 100.0);
}

}  // namespace

// Appends to a buffer the caller owns, so the summary can also be embedded in a larger document.
// On failure the buffer keeps the part already written.
SerializationStep append_evaluation_summary(std::string& out,
                                            const EvaluationSummaryResponse& summary) {
  DocumentWriter writer(out);
  writer.raw(R"({"totalEvaluations":)")
      .integer(summary.total_evaluations)
      .raw(R"(,"successfulEvaluations":)")
      .integer(summary.successful_evaluations)
      .raw(R"(,"cachedEvaluations":)")
      .integer(summary.cached_evaluations)
      .raw(R"(,"uniqueUsers":)")
      .integer(summary.unique_users)
      .raw(R"(,"topFeatureKey":)")
      .optional_string(summary.top_feature_key)
      .raw(R"(,"successRate":)")
      .number(summary.success_rate)
      .raw(R"(,"cacheHitRate":)")
      .number(summary.cache_hit_rate)
      .raw("}");
  return writer.result();
}

// Writes the buckets as one array in the order given, "[]" when there are none. The first bucket
// that fails ends the loop, leaving the array unclosed in the caller's buffer.
SerializationStep append_evaluation_rate_series(std::string& out,
                                                const std::vector<EvaluationRateResponse>& rates) {
  out += '[';
  bool first = true;
  for (const EvaluationRateResponse& bucket : rates) {
    if (!first) out += ',';
    first = false;
    if (auto written = append_rate_bucket(out, bucket); !written) return written;
  }
  out += ']';
  return {};
}

SerializedDocument serialize_system_metrics(const SystemMetricsResponse& metrics) {
  return whole_document([&](std::string& out) {
    DocumentWriter writer(out);
    // The order of this chain is the order of the keys in the document, and each fragment carries
    // the comma before its key.
    writer.raw(R"({"totalFeatures":)")
        .integer(metrics.total_features)
        .raw(R"(,"activeClients":)")
        .integer(metrics.active_clients)
        .raw(R"(,"totalClients":)")
        .integer(metrics.total_clients)
        .raw(R"(,"evaluationsToday":)")
        .integer(metrics.evaluations_today)
        .raw(R"(,"evaluationsYesterday":)")
        .integer(metrics.evaluations_yesterday)
        .raw(R"(,"successRate":)")
        .number(metrics.success_rate)
        .raw(R"(,"totalEvaluations7d":)")
        .integer(metrics.total_evaluations_7d)
        .raw(R"(,"successfulEvaluations7d":)")
        .integer(metrics.successful_evaluations_7d)
        .raw(R"(,"generatedAt":)")
        .string(metrics.generated_at)
        .raw("}");
    return writer.result();
  });
}

SerializedDocument serialize_evaluation_summary(const EvaluationSummaryResponse& summary) {
  return whole_document([&](std::string& out) { return append_evaluation_summary(out, summary); });
}

SerializedDocument serialize_evaluation_rate_bucket(
    const std::vector<EvaluationRateResponse>& rates) {
  return whole_document(
      [&](std::string& out) { return append_evaluation_rate_series(out, rates); });
}

// Writes the items first and then "meta" with the paging values. The explicit return type is
// needed because the lambda returns from more than one place and `return written` and
// `writer.result()` must agree on SerializationStep.
SerializedDocument serialize_evaluations_by_feature(const EvaluationsByFeatureResponse& page) {
  return whole_document([&](std::string& out) -> SerializationStep {
    out += R"({"items":[)";
    bool first = true;
    for (const EvaluationByFeatureResponse& item : page.items) {
      if (!first) out += ',';
      first = false;
      if (auto written = append_by_feature_item(out, item); !written) return written;
    }
    // The closing bracket of the items is part of the first fragment below, so an empty page
    // yields "items":[] with no special case.
    DocumentWriter writer(out);
    writer.raw(R"(],"meta":{"offset":)")
        .integer(page.offset)
        .raw(R"(,"limit":)")
        .integer(page.limit)
        .raw(R"(,"total":)")
        .integer(page.total)
        .raw("}}");
    return writer.result();
  });
}

// Rounds a percentage to two decimals, halves away from zero: 12.345678 becomes 1234.5678, then
// 1235, then 12.35. It expects a percentage; a fraction such as 0.6667 would come out as 0.67.
double round_rate(double percent) { return std::round(percent * 100.0) / 100.0; }

// Gives one entry per row, in the same order. Both rates are divided by the row's evaluation
// count, so a bucket without evaluations shows 0.0 for each.
std::vector<EvaluationRateResponse> percent_rate(
    const std::vector<db::EvaluationRateBucket>& rows) {
  std::vector<EvaluationRateResponse> rates;
  rates.reserve(rows.size());
  for (const db::EvaluationRateBucket& row : rows) {
    rates.push_back(EvaluationRateResponse{
        .time_bucket = format_rfc3339(row.time_bucket, Rfc3339Style::PlusZero),
        .evaluation_count = row.evaluation_count,
        .success_count = row.success_count,
        .prior_assignment_count = row.prior_assignment_count,
        .success_rate = bucket_rate(row.success_count, row.evaluation_count),
        .cache_hit_rate = bucket_rate(row.prior_assignment_count, row.evaluation_count),
    });
  }
  return rates;
}

// Copies the counts and only rounds the two rates, which must arrive as percentages. Unlike in
// percent_rate, they are not recomputed from the counts.
EvaluationSummaryResponse evaluation_summary_response(const db::EvaluationStats& stats) {
  return EvaluationSummaryResponse{
      .total_evaluations = stats.total_evaluations,
      .successful_evaluations = stats.successful_evaluations,
      .cached_evaluations = stats.cached_evaluations,
      .unique_users = stats.unique_users,
      .top_feature_key = stats.top_feature_key,
      .success_rate = round_rate(stats.success_rate),
      .cache_hit_rate = round_rate(stats.cache_hit_rate),
  };
}

EvaluationsByFeatureResponse evaluations_by_feature_response(db::FeatureEvaluationStatsPage page,
                                                             std::int64_t offset,
                                                             std::int64_t limit) {
  // The rows are moved out of the page rather than copied. Only page.rows is emptied by this, so
  // page.total can still be read afterwards.
  return EvaluationsByFeatureResponse{
      .items = std::move(page.rows), .offset = offset, .limit = limit, .total = page.total};
}

}  // namespace quorvel::rest
