/*
 * Counts flag evaluations in memory and adds them to the database in batches, so that an
 * evaluation normally waits for no write. Each counting thread adds to its own shard, once per
 * flag and day and once per caller, minute and flag key. A background thread wakes at every
 * interval, empties the shards into one batch and writes it; a batch that fails goes back into a
 * shard. Stopping ends that thread first and then writes what is left, after which each counting
 * call writes for itself.
 */
#include "logic/delivery/evaluation_usage.hpp"

#include <algorithm>
#include <functional>
#include <thread>

#include "core/log.hpp"
#include "core/log_repeats.hpp"

namespace quorvel::logic {
namespace {

constexpr std::string_view kUsageLogTarget = "cindral_backend::services::evaluation_usage";

// Handed out in turn as threads first count, so that a few threads get a shard each: a hash of
// the thread's id does not spread them, as the ids of a process's threads are alike in their
// low bits.
std::size_t own_shard_index() {
  // The number is drawn once per thread and kept for its lifetime, so a thread stays on one shard;
  // threads beyond kShards wrap round and share, which is why shards still need their mutex.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t index = next.fetch_add(1, std::memory_order_relaxed);
  return index % EvaluationUsage::kShards;
}

}  // namespace

std::shared_ptr<EvaluationUsage> EvaluationUsage::start(std::shared_ptr<db::Pool> pool,
                                                        std::chrono::milliseconds interval) {
  std::shared_ptr<EvaluationUsage> usage(new EvaluationUsage(std::move(pool), interval));
  // The thread holds a plain pointer, since a shared one would keep the object from ever being
  // destroyed; the destructor joins the thread before the members go.
  usage->thread_ = std::thread([raw = usage.get()] { raw->run(); });
  return usage;
}

EvaluationUsage::EvaluationUsage(std::shared_ptr<db::Pool> pool, std::chrono::milliseconds interval)
    : usage_(std::move(pool)), interval_(interval) {}

EvaluationUsage::~EvaluationUsage() { stop(); }

void EvaluationUsage::add(Days& into, const db::DailyUsageCount& row) {
  auto [entry, fresh] = into.try_emplace({row.feature_id, row.day}, row);
  // A fresh entry already holds the row's counts, so adding them below would count it twice.
  if (fresh) return;
  entry->second.count += row.count;
  entry->second.bulk_count += row.bulk_count;
  entry->second.last_evaluated_at =
      std::max(entry->second.last_evaluated_at, row.last_evaluated_at);
}

void EvaluationUsage::add(std::map<std::string, Tally, std::less<>>& into, std::string_view key,
                          const Tally& tally) {
  auto entry = into.find(key);
  if (entry == into.end()) {
    into.emplace(std::string(key), tally);
    return;
  }
  entry->second.total += tally.total;
  entry->second.successful += tally.successful;
  entry->second.last_evaluated_at =
      std::max(entry->second.last_evaluated_at, tally.last_evaluated_at);
}

void EvaluationUsage::add(Counts& into, const Counts& taken) {
  for (const auto& [key, row] : taken.days) add(into.days, row);
  for (const auto& [caller, flags] : taken.minutes) {
    auto& counted = into.minutes[caller];
    for (const auto& [key, tally] : flags) add(counted, key, tally);
  }
}

void EvaluationUsage::count(const UsageCaller& caller, std::span<const UsageEvaluation> evaluations,
                            bool bulk, Timestamp at) {
  // Going on with no evaluations would leave a caller's minute with no flags under it.
  if (evaluations.empty()) return;
  const auto day = std::chrono::floor<std::chrono::days>(at);
  // An evaluation at 10:15:42 is counted under 10:15:00.
  const Timestamp minute = std::chrono::floor<std::chrono::minutes>(at);
  Shard& shard = shards_[own_shard_index()];
  {
    // Released before write_waiting below, which locks every shard, this one included.
    std::lock_guard lock(shard.mutex);
    auto found =
        shard.counts.minutes.find(std::tie(caller.client_id, caller.environment_id, minute));
    if (found == shard.counts.minutes.end()) {
      found =
          shard.counts.minutes.try_emplace({caller.client_id, caller.environment_id, minute}).first;
    }
    // A bulk evaluation of three flags adds 1 to both count and bulk_count of each flag's day, so
    // bulk_count is a part of count and not an addition to it.
    for (const UsageEvaluation& evaluation : evaluations) {
      add(shard.counts.days, db::DailyUsageCount{.feature_id = evaluation.flag,
                                                 .day = day,
                                                 .count = 1,
                                                 .bulk_count = bulk ? 1 : 0,
                                                 .last_evaluated_at = at});
      add(found->second, evaluation.feature_key,
          Tally{.total = 1, .successful = evaluation.success ? 1 : 0, .last_evaluated_at = at});
    }
  }
  // Nobody writes for a counter that has stopped: the caller does. Read after the count went
  // in: stop() marks the counter before its last write, so a count it did not take is seen.
  if (stopped_.load()) write_waiting();
}

void EvaluationUsage::write_waiting() {
  // Held through the database write, so batches go out one at a time; the shard locks are held
  // only for a swap, so counting goes on meanwhile.
  std::lock_guard writing(write_mutex_);
  Counts batch;
  for (Shard& shard : shards_) {
    Counts taken;
    {
      std::lock_guard lock(shard.mutex);
      std::swap(taken, shard.counts);
    }
    add(batch, taken);
  }
  if (batch.empty()) return;
  std::vector<db::DailyUsageCount> days;
  days.reserve(batch.days.size());
  for (const auto& [key, row] : batch.days) days.push_back(row);
  std::vector<db::CountedEvaluations> minutes;
  for (const auto& [caller, flags] : batch.minutes) {
    const auto& [client, environment, minute] = caller;
    for (const auto& [key, tally] : flags) {
      minutes.push_back(db::CountedEvaluations{.feature_key = key,
                                               .environment_id = environment,
                                               .client_id = client,
                                               .minute = minute,
                                               .total = tally.total,
                                               .successful = tally.successful,
                                               .last_evaluated_at = tally.last_evaluated_at});
    }
  }
  const auto today = std::chrono::floor<std::chrono::days>(now());
  if (auto written = usage_.add_counted_usage(today, days, minutes); !written) {
    log::log_limited(*log::get(kUsageLogTarget), spdlog::level::err, "usage write",
                     "Failed to store flag usage counted in memory ({} rows kept for the next "
                     "batch): {}",
                     days.size() + minutes.size(), written.error().debug());
    // Kept, not lost: the next batch tries them again (the transaction stored none of them).
    Shard& shard = shards_[0];
    std::lock_guard lock(shard.mutex);
    // Merged rather than assigned, because threads may have counted into this shard since the
    // swap.
    add(shard.counts, batch);
  }
}

void EvaluationUsage::flush() { write_waiting(); }

void EvaluationUsage::run() {
  std::unique_lock lock(state_mutex_);
  while (!stopping_) {
    wake_.wait_for(lock, interval_, [&] { return stopping_; });
    // Unlocked for the write, so that stop() can set the flag while a slow one runs.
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
  // Joined without state_mutex_ held, as run() must take it again to see the flag and return.
  if (thread_.joinable()) thread_.join();
  stopped_.store(true);
  // Takes what was counted after the thread's last write.
  write_waiting();
}

}  // namespace quorvel::logic
