#include "logic/delivery/evaluation_snapshot.hpp"

#include <deque>
#include <unordered_set>
#include <utility>
#include <vector>

#include "core/inline_attempt.hpp"
#include "database/delivery/evaluation_definitions.hpp"
#include "database/pool.hpp"

namespace quorvel::logic {
namespace {

std::unexpected<EvaluationLoadFailure> snapshot_load_failed(EvaluationLoadStep step,
                                                            ServiceError error) {
  return std::unexpected(EvaluationLoadFailure{.step = step, .error = std::move(error)});
}

// For every flag whose closure reaches an id that names no flag of `definitions`: the nearest
// such id (for a flag that depends on several directly, the first in stored order). One walk
// back from the flags that depend on a missing id, over each link once.
std::unordered_map<Uuid, Uuid> flags_missing_a_dependency(
    const evaluation::FlagDefinitions& definitions) {
  std::unordered_map<Uuid, Uuid> missing;
  std::unordered_map<Uuid, std::vector<Uuid>> dependents;
  std::deque<Uuid> queue;
  for (const auto& [id, definition] : definitions) {
    for (const Uuid& dependency : definition.dependency_ids) {
      if (definitions.contains(dependency)) {
        dependents[dependency].push_back(id);
      } else if (missing.try_emplace(id, dependency).second) {
        queue.push_back(id);
      }
    }
  }
  while (!queue.empty()) {
    const Uuid flag = queue.front();
    queue.pop_front();
    const auto found = dependents.find(flag);
    if (found == dependents.end()) continue;
    const Uuid reached = missing.at(flag);
    for (const Uuid& dependent : found->second) {
      if (missing.try_emplace(dependent, reached).second) queue.push_back(dependent);
    }
  }
  return missing;
}

std::vector<Uuid> ids_of(const evaluation::FlagDefinitions& definitions) {
  std::vector<Uuid> ids;
  ids.reserve(definitions.size());
  for (const auto& [id, definition] : definitions) ids.push_back(id);
  return ids;
}

// The tables whose rows the model is made of; a change of any other leaves every snapshot as
// it is.
bool shapes_evaluation(db::WatchedTable table) {
  using db::WatchedTable;
  switch (table) {
    case WatchedTable::teams:
    case WatchedTable::features:
    case WatchedTable::features_pipeline_stages:
    case WatchedTable::feature_dependencies:
    case WatchedTable::feature_variants:
    case WatchedTable::feature_stage_criteria:
    case WatchedTable::rule_groups:
    case WatchedTable::rule_conditions:
    case WatchedTable::variant_allocations:
    case WatchedTable::contexts:
    case WatchedTable::context_entries:
      return true;
    default:
      return false;
  }
}

std::uint64_t next_generation() {
  static std::atomic<std::uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

}  // namespace

FoundEvaluationFlag load_evaluation_flag(db::Pool& pool, const Uuid& team_id,
                                         std::string_view key) {
  auto loaded = load_evaluation_definitions(pool, team_id, key);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  if (!*loaded) return std::optional<EvaluationTarget>();
  auto& flag = **loaded;
  return std::optional<EvaluationTarget>(
      evaluation::build_evaluation_flag(flag.id, std::move(flag.definitions)));
}

// --- TeamEvaluationFlags ----------------------------------------------------------------------

TeamEvaluationFlags::TeamEvaluationFlags(evaluation::FlagDefinitions definitions)
    : TeamEvaluationFlags(std::move(definitions), flags_missing_a_dependency(definitions)) {}

TeamEvaluationFlags::TeamEvaluationFlags(evaluation::FlagDefinitions&& definitions,
                                         std::unordered_map<Uuid, Uuid>&& missing)
    : flag_ids_(ids_of(definitions)), model_(std::move(definitions)) {
  by_key_.reserve(flag_ids_.size());
  for (const Uuid& id : flag_ids_) {
    Flag flag{.model = model_.find(id), .missing_dependency = std::nullopt};
    if (const auto found = missing.find(id); found != missing.end()) {
      flag.missing_dependency = found->second;
    }
    by_key_.emplace(flag.model->key, std::move(flag));
  }
}

const TeamEvaluationFlags::Flag* TeamEvaluationFlags::find(std::string_view key) const {
  const auto found = by_key_.find(key);
  return found == by_key_.end() ? nullptr : &found->second;
}

std::expected<std::shared_ptr<const TeamEvaluationFlags>, EvaluationLoadFailure>
read_team_evaluation_flags(db::Pool& pool, const Uuid& team_id) {
  using Step = EvaluationLoadStep;
  std::vector<db::EvaluationFlagRow> flags;
  db::CriteriaByStage criteria;
  {
    // The models are built after the connection has gone back.
    auto connection = pool.acquire();
    if (!connection) return snapshot_load_failed(Step::Feature, std::move(connection.error()));
    auto read_flags = db::load_team_evaluation_flags(*connection, team_id);
    if (!read_flags) return snapshot_load_failed(Step::Feature, std::move(read_flags.error()));
    flags = std::move(*read_flags);

    std::vector<Uuid> stage_ids;
    for (const auto& flag : flags) {
      for (const auto& stage : flag.stages) stage_ids.push_back(stage.id);
    }
    auto read_criteria = db::load_evaluation_criteria(*connection, team_id, stage_ids);
    if (!read_criteria) {
      return snapshot_load_failed(Step::Criteria, std::move(read_criteria.error()));
    }
    criteria = std::move(*read_criteria);
  }

  evaluation::FlagDefinitions definitions;
  definitions.reserve(flags.size());
  for (auto& flag : flags) {
    const Uuid id = flag.id;
    definitions.emplace(id, to_flag_definition(std::move(flag), criteria));
  }
  return std::make_shared<const TeamEvaluationFlags>(std::move(definitions));
}

// --- EvaluationSnapshots ----------------------------------------------------------------------

EvaluationSnapshots::EvaluationSnapshots(std::shared_ptr<db::Pool> pool,
                                         std::shared_ptr<db::ChangeFeed> feed)
    : pool_(std::move(pool)),
      feed_(std::move(feed)),
      teams_(std::make_shared<const Teams>()),
      generation_(next_generation()) {
  subscription_ = feed_->subscribe([this](std::span<const db::ChangeNote> notes) { forget(notes); },
                                  [this] { forget_all(); });
}

EvaluationSnapshots::~EvaluationSnapshots() = default;

std::shared_ptr<const TeamEvaluationFlags> EvaluationSnapshots::snapshot_of(
    const Uuid& team_id) const {
  // Each thread keeps the map it read last and loads the shared one again only when a newer one
  // has been published: loading a std::atomic<std::shared_ptr> takes a lock inside the library
  // and bumps a count every thread shares, which evaluations on every core would contend for.
  // Generations come from one process-wide count, so a thread's map is never taken for another
  // object's.
  struct Held {
    std::uint64_t generation = 0;
    std::shared_ptr<const Teams> teams;
  };
  thread_local Held held;
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (held.generation != generation) {
    held.teams = teams_.load(std::memory_order_acquire);
    held.generation = generation;
  }
  const auto found = held.teams->find(team_id);
  return found == held.teams->end() ? nullptr : found->second;
}

void EvaluationSnapshots::publish(std::shared_ptr<const Teams> teams) {
  teams_.store(std::move(teams), std::memory_order_release);
  // After the map: a reader that sees this generation loads this map or a newer one.
  generation_.store(next_generation(), std::memory_order_release);
}

std::shared_ptr<std::mutex> EvaluationSnapshots::fill_gate(const Uuid& team_id) {
  std::lock_guard lock(writing_);
  auto& gate = fill_gates_[team_id];
  if (!gate) gate = std::make_shared<std::mutex>();
  return gate;
}

bool EvaluationSnapshots::holds(const Uuid& team_id) const {
  return snapshot_of(team_id) != nullptr;
}

FoundEvaluationFlag EvaluationSnapshots::find(const Uuid& team_id, std::string_view key) {
  if (!feed_->live()) return load_evaluation_flag(*pool_, team_id, key);

  std::shared_ptr<const TeamEvaluationFlags> flags = snapshot_of(team_id);
  if (!flags) {
    // The fill reads the store, or waits for the evaluation that does.
    inline_attempt::ensure_may_block();
    const std::shared_ptr<std::mutex> gate = fill_gate(team_id);
    std::lock_guard filling(*gate);
    flags = snapshot_of(team_id);
    if (!flags) {
      // Taken before the read: a change reported meanwhile keeps what was read from being kept.
      const db::ChangeFeed::Ticket ticket = feed_->ticket();
      auto read = read_team_evaluation_flags(*pool_, team_id);
      if (!read) return std::unexpected(std::move(read.error()));
      flags = std::move(*read);
      keep(team_id, flags, ticket);
    }
  }
  const TeamEvaluationFlags::Flag* flag = flags->find(key);
  if (flag == nullptr) return std::optional<EvaluationTarget>();
  if (flag->missing_dependency) {
    return std::unexpected(EvaluationLoadFailure{
        .step = EvaluationLoadStep::Dependency,
        .error = ServiceError::not_found(*flag->missing_dependency)});
  }
  // Shares the snapshot's ownership: the model lives as long as the caller holds it.
  return std::optional<EvaluationTarget>(EvaluationTarget(std::move(flags), flag->model));
}

void EvaluationSnapshots::keep(const Uuid& team_id,
                               std::shared_ptr<const TeamEvaluationFlags> flags,
                               db::ChangeFeed::Ticket ticket) {
  std::lock_guard lock(writing_);
  // Checked under the lock the feed's callbacks take too: a change reported after this check
  // finds the snapshot stored and drops it.
  if (!feed_->current(ticket)) return;
  auto teams = std::make_shared<Teams>(*teams_.load(std::memory_order_acquire));
  for (const Uuid& id : flags->flag_ids()) team_of_flag_.insert_or_assign(id, team_id);
  teams->insert_or_assign(team_id, std::move(flags));
  publish(std::move(teams));
}

void EvaluationSnapshots::forget(std::span<const db::ChangeNote> notes) {
  std::lock_guard lock(writing_);
  const std::shared_ptr<const Teams> current = teams_.load(std::memory_order_acquire);
  if (current->empty()) return;
  std::unordered_set<Uuid> dropped;
  for (const db::ChangeNote& note : notes) {
    if (!shapes_evaluation(note.table)) continue;
    std::optional<Uuid> team = note.team_id;
    if (!team && note.table == db::WatchedTable::teams) team = note.row_id;
    if (!team) {
      std::optional<Uuid> flag = note.feature_id;
      if (!flag && note.table == db::WatchedTable::features) flag = note.row_id;
      if (flag) {
        if (auto found = team_of_flag_.find(*flag); found != team_of_flag_.end()) {
          team = found->second;
        }
      }
    }
    // A change that names no team this can tell (a flag of no team held, say, just created)
    // may still belong to any of them.
    if (!team) {
      forget_everything_locked();
      return;
    }
    dropped.insert(*team);
  }
  if (dropped.empty()) return;
  auto teams = std::make_shared<Teams>(*current);
  for (const Uuid& team : dropped) {
    auto found = teams->find(team);
    if (found == teams->end()) continue;
    for (const Uuid& id : found->second->flag_ids()) team_of_flag_.erase(id);
    teams->erase(found);
  }
  publish(std::move(teams));
}

void EvaluationSnapshots::forget_all() {
  std::lock_guard lock(writing_);
  forget_everything_locked();
}

void EvaluationSnapshots::forget_everything_locked() {
  team_of_flag_.clear();
  publish(std::make_shared<const Teams>());
}

}  // namespace quorvel::logic
