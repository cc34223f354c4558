#include "logic/delivery/evaluation_usage.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include "core/log.hpp"
#include "core/log_repeats.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kUsageLogTarget = "cindral_backend::services::evaluation_usage";

}  // namespace

std::shared_ptr<EvaluationUsage> EvaluationUsage::start(std::shared_ptr<db::Pool> pool,
                                                        std::chrono::milliseconds interval) {
  std::shared_ptr<EvaluationUsage> usage(new EvaluationUsage(std::move(pool), interval));
  usage->thread_ = std::thread([raw = usage.get()] { raw->run(); });
  return usage;
}

EvaluationUsage::EvaluationUsage(std::shared_ptr<db::Pool> pool,
                                 std::chrono::milliseconds interval)
    : usage_(std::move(pool)), interval_(interval) {}

EvaluationUsage::~EvaluationUsage() { stop(); }

void EvaluationUsage::add(Counts& into, const db::DailyUsageCount& row) {
  auto [entry, fresh] = into.try_emplace({row.feature_id, row.day}, row);
  if (fresh) return;
  entry->second.count += row.count;
  entry->second.bulk_count += row.bulk_count;
  entry->second.last_evaluated_at = std::max(entry->second.last_evaluated_at, row.last_evaluated_at);
}

void EvaluationUsage::count(std::span<const Uuid> flags, bool bulk, Timestamp at) {
  if (flags.empty()) return;
  const auto day = std::chrono::floor<std::chrono::days>(at);
  Shard& shard = shards_[std::hash<std::thread::id>{}(std::this_thread::get_id()) % kShards];
  {
    std::lock_guard lock(shard.mutex);
    for (const Uuid& flag : flags) {
      add(shard.counts, db::DailyUsageCount{.feature_id = flag,
                                            .day = day,
                                            .count = 1,
                                            .bulk_count = bulk ? 1 : 0,
                                            .last_evaluated_at = at});
    }
  }
  // Nobody writes for a counter that has stopped: the caller does. Read after the count went
  // in: stop() marks the counter before its last write, so a count it did not take is seen.
  if (stopped_.load()) write_waiting();
}

void EvaluationUsage::write_waiting() {
  std::lock_guard writing(write_mutex_);
  Counts batch;
  for (Shard& shard : shards_) {
    Counts taken;
    {
      std::lock_guard lock(shard.mutex);
      taken.swap(shard.counts);
    }
    for (const auto& [key, row] : taken) add(batch, row);
  }
  if (batch.empty()) return;
  std::vector<db::DailyUsageCount> rows;
  rows.reserve(batch.size());
  for (const auto& [key, row] : batch) rows.push_back(row);
  const auto today = std::chrono::floor<std::chrono::days>(now());
  if (auto written = usage_.add_counted_usage(today, rows); !written) {
    log::log_limited(*log::get(kUsageLogTarget), spdlog::level::err, "usage write",
                     "Failed to store flag usage counted in memory ({} rows kept for the next "
                     "batch): {}",
                     rows.size(), written.error().debug());
    // Kept, not lost: the next batch tries them again.
    Shard& shard = shards_[0];
    std::lock_guard lock(shard.mutex);
    for (const auto& row : rows) add(shard.counts, row);
  }
}

void EvaluationUsage::flush() { write_waiting(); }

void EvaluationUsage::run() {
  std::unique_lock lock(state_mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, interval_, [&] { return stopping_; });
    lock.unlock();
    write_waiting();
    lock.lock();
  }
}

void EvaluationUsage::stop() {
  {
    std::lock_guard lock(state_mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  stopped_.store(true);
  write_waiting();
}

}  // namespace quorvel::logic
