// The set-up the benches that count the statements a read sends share: a pool that sends
// nothing of its own, the schema migrated, pg_stat_statements installed, the count of the
// statements the server received since the last reset, and the times of a read run many times.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "database/pool.hpp"
#include "lib/migrated_pool.hpp"

namespace quorvel::bench {

// No round trip before a connection is handed out: only the code under measure sends
// statements. Exits on any failure.
inline std::shared_ptr<db::Pool> connect_for_statement_count(std::string_view url) {
  auto pool = connect_migrated(url, {.test_before_acquire = false});
  check(pool->exec("CREATE EXTENSION IF NOT EXISTS pg_stat_statements"), "extension");
  return pool;
}

inline std::int64_t statements_since_reset(db::Pool& counter) {
  auto rows = counter.exec(
      "SELECT COALESCE(SUM(calls), 0)::bigint FROM pg_stat_statements "
      "WHERE dbid = (SELECT oid FROM pg_database WHERE datname = current_database()) "
      "AND query NOT ILIKE '%pg_stat_statements%'");
  check(rows, "count statements");
  return (*rows)[0][0].as<std::int64_t>();
}

// Read times of the benches that time one read many times over.
class ReadTimes {
 public:
  // `read()` run `rounds` times, one after another, each timed.
  template <class Read>
  static ReadTimes of(int rounds, Read&& read) {
    ReadTimes times;
    times.millis_.reserve(static_cast<std::size_t>(rounds));
    for (int round = 0; round < rounds; ++round) {
      const auto started = std::chrono::steady_clock::now();
      read();
      times.millis_.push_back(
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count());
    }
    std::sort(times.millis_.begin(), times.millis_.end());
    return times;
  }

  // Two reads run `rounds` times each, taking turns round by round, so that both meet the same
  // machine; `between()` runs after each pair, untimed.
  template <class First, class Second, class Between>
  static std::pair<ReadTimes, ReadTimes> alternating(int rounds, First&& first, Second&& second,
                                                     Between&& between) {
    std::pair<ReadTimes, ReadTimes> times;
    for (int round = 0; round < rounds; ++round) {
      times.first.millis_.push_back(timed(first));
      times.second.millis_.push_back(timed(second));
      between();
    }
    std::sort(times.first.millis_.begin(), times.first.millis_.end());
    std::sort(times.second.millis_.begin(), times.second.millis_.end());
    return times;
  }

  // The time below which the share `p` (0 to 1) of the reads stayed, by nearest rank.
  double percentile(double p) const {
    const auto at = static_cast<std::size_t>(p * static_cast<double>(millis_.size() - 1) + 0.5);
    return millis_[std::min(at, millis_.size() - 1)];
  }

 private:
  template <class Read>
  static double timed(Read& read) {
    const auto started = std::chrono::steady_clock::now();
    read();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
        .count();
  }

  std::vector<double> millis_;
};

}  // namespace quorvel::bench
