// Helpers of the API tests that read metric results: a team with an environment, metric
// definitions and hourly aggregate rows written straight into their tables, so that a test
// states exactly the figures the store holds.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "api/team_member_fixture.hpp"
#include "core/uuid.hpp"
#include "support/log_capture.hpp"
#include "support/test_app.hpp"

namespace quorvel::testing::metric_rows_fixture {

using team_member_fixture::quoted;

inline Uuid add_environment(TestApp& app, const Uuid& team, std::string_view name) {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format(
      "INSERT INTO environments (id, name, active, team_id) VALUES ({}, '{}', TRUE, {})",
      quoted(id), name, quoted(team)));
  return id;
}

// `type` is the stored word: conversion, numeric or duration.
inline Uuid add_metric(TestApp& app, const Uuid& team, std::string_view key,
                       std::string_view type) {
  const Uuid id = Uuid::v4();
  app.execute(fmt::format(
      "INSERT INTO metrics (id, team_id, key, name, metric_type) VALUES ({}, {}, '{}', '{}', '{}')",
      quoted(id), quoted(team), key, key, type));
  return id;
}

// One aggregate row; absent figures are stored as NULL.
struct Aggregate {
  Uuid metric;
  std::string feature_key = "checkout";
  std::optional<Uuid> environment;
  std::optional<std::string> variant;
  int hours_ago = 0;  // the bucket is the current hour minus this many hours
  std::int64_t sample_size = 0;
  std::optional<double> sum_value;
  std::optional<double> mean_value;
  std::optional<double> p95_value;
  std::optional<std::int64_t> conversion_count;
  std::optional<double> conversion_rate;
};

template <class T>
std::string sql_value(const std::optional<T>& value) {
  if (!value) return "NULL";
  return fmt::format("{}", *value);
}

inline void add_aggregate(TestApp& app, const Aggregate& row) {
  app.execute(fmt::format(
      "INSERT INTO metric_aggregations (metric_id, feature_key, environment_id, variant, "
      "time_bucket, sample_size, sum_value, mean_value, p95_value, conversion_count, "
      "conversion_rate) VALUES ({}, '{}', {}, {}, date_trunc('hour', now()) - interval '{} "
      "hours', {}, {}, {}, {}, {}, {})",
      quoted(row.metric), row.feature_key, row.environment ? quoted(*row.environment) : "NULL",
      row.variant ? "'" + *row.variant + "'" : "NULL", row.hours_ago, row.sample_size,
      sql_value(row.sum_value), sql_value(row.mean_value), sql_value(row.p95_value),
      sql_value(row.conversion_count), sql_value(row.conversion_rate)));
}

// The bucket of a row stored `hours_ago`, as the answers write it.
inline std::string bucket_text(TestApp& app, int hours_ago) {
  return app
      .scalar(fmt::format("SELECT to_char((date_trunc('hour', now()) - interval '{} hours') AT "
                          "TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')",
                          hours_ago))
      .value();
}

// Whether a failed read of the aggregates was logged at error level with the database's text.
inline bool logged_aggregate_failure(const LogCapture& logs) {
  return std::ranges::any_of(logs.records(), [](const LogRecord& record) {
    return record.level == spdlog::level::err &&
           record.message.starts_with("Metric store failed: ") &&
           record.message.find("metric_aggregations") != std::string::npos;
  });
}

}  // namespace quorvel::testing::metric_rows_fixture
