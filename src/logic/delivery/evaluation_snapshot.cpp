#include "logic/delivery/evaluation_snapshot.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <map>
#include <ranges>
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
// such id (for a flag that depends on several directly, the first in stored order); and for
// every id depended on, the flags that depend on it. One walk back from the flags that depend on a
// missing id, over each link once.
TeamEvaluationFlags::Links link_team_flags(const evaluation::FlagDefinitions& definitions) {
  TeamEvaluationFlags::Links links;
  auto& missing = links.missing;
  auto& dependents = links.dependents;
  std::deque<Uuid> queue;
  for (const auto& [id, definition] : definitions) {
    for (const Uuid& dependency : definition.dependency_ids) {
      // A missing id's dependents too: a change may bring a flag of that id into the team.
      dependents[dependency].push_back(id);
      if (!definitions.contains(dependency) && missing.try_emplace(id, dependency).second) {
        queue.push_back(id);
      }
    }
  }
  for (const Uuid& flag : queue) links.missing_distance.emplace(flag, 1);
  while (!queue.empty()) {
    const Uuid flag = queue.front();
    queue.pop_front();
    const auto found = dependents.find(flag);
    if (found == dependents.end()) continue;
    const Uuid reached = missing.at(flag);
    const std::size_t distance = links.missing_distance.at(flag) + 1;
    for (const Uuid& dependent : found->second) {
      if (missing.try_emplace(dependent, reached).second) {
        links.missing_distance.emplace(dependent, distance);
        queue.push_back(dependent);
      }
    }
  }
  return links;
}

// The node a missing id's dependents link to, as the model makes one: a flag that is not on.
evaluation::EvaluationFlag placeholder_node(const Uuid& id) {
  evaluation::EvaluationFlag flag;
  flag.id = id.to_string();
  flag.key = flag.id;
  return flag;
}

// A patch that would keep more nodes alive than this beyond twice the team's flags copies the
// team whole instead (small teams are cheap to copy anyway).
constexpr std::size_t kSpareNodes = 64;

// The definition a node was built from, copied: its links become ids again (a missing
// dependency's node carries the id's text).
evaluation::FlagDefinition definition_of(const evaluation::EvaluationFlag& flag) {
  evaluation::FlagDefinition definition{
      .id = flag.id,
      .key = flag.key,
      .feature_type = flag.feature_type,
      .dependency_ids = {},
      .stages = flag.stages,
      .variants = flag.variants,
      .enabled = flag.enabled,
      .is_on = flag.is_on,
  };
  definition.dependency_ids.reserve(flag.dependencies.size());
  for (const evaluation::EvaluationFlag* dependency : flag.dependencies) {
    definition.dependency_ids.push_back(Uuid::parse(dependency->id).value());
  }
  return definition;
}

// Tables that hold a part of one flag: their notes name the flag (or, when a cascade deleted the
// row with its parent, nothing: the parent's note of the same commit names the flag).
bool holds_a_flag_part(db::WatchedTable table) {
  using db::WatchedTable;
  switch (table) {
    case WatchedTable::features:
    case WatchedTable::features_pipeline_stages:
    case WatchedTable::feature_dependencies:
    case WatchedTable::feature_variants:
    case WatchedTable::feature_stage_criteria:
    case WatchedTable::rule_groups:
    case WatchedTable::rule_conditions:
    case WatchedTable::variant_allocations:
      return true;
    default:
      return false;
  }
}

// The tables whose rows the model is made of; a change of any other leaves every snapshot as
// it is. The team's own row is not one: a flag is of its team by the team id of its own row, and
// a team deleted takes its flags with it, whose notes name them.
bool shapes_evaluation(db::WatchedTable table) {
  using db::WatchedTable;
  return holds_a_flag_part(table) || table == WatchedTable::contexts ||
         table == WatchedTable::context_entries;
}

std::unexpected<EvaluationLoadFailure> missing_dependency_failure(
    const TeamEvaluationFlags::Flag& flag) {
  return std::unexpected(
      EvaluationLoadFailure{.step = EvaluationLoadStep::Dependency,
                            .error = ServiceError::not_found(*flag.missing_dependency)});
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
    : TeamEvaluationFlags(std::move(definitions), link_team_flags(definitions)) {}

TeamEvaluationFlags::TeamEvaluationFlags(evaluation::FlagDefinitions&& definitions, Links&& links) {
  for (auto& [id, dependents] : links.dependents) {
    dependents_.try_emplace(id, std::move(dependents));
  }
  for (const auto& [id, distance] : links.missing_distance) {
    missing_distance_.try_emplace(id, distance);
  }
  std::vector<Uuid> ids;
  ids.reserve(definitions.size());
  for (const auto& [id, definition] : definitions) ids.push_back(id);
  auto model = std::make_shared<const evaluation::EvaluationModel>(std::move(definitions));
  for (const Uuid& id : ids) {
    Flag flag{.id = id, .model = model->find(id), .missing_dependency = std::nullopt};
    if (const auto found = links.missing.find(id); found != links.missing.end()) {
      flag.missing_dependency = found->second;
    }
    by_id_.try_emplace(id, std::move(flag));
  }
  dependents_.for_each([&](const Uuid& id, const std::vector<Uuid>&) {
    if (!by_id_.contains(id)) placeholders_.try_emplace(id, model->find(id));
  });
  // Of two flags with one key, the first found keeps it.
  by_id_.for_each(
      [&](const Uuid&, const Flag& flag) { by_key_.try_emplace(flag.model->key, flag); });
  nodes_held_ = model->size();
  owners_.push_back(std::move(model));
  take_version();
}

TeamEvaluationFlags::TeamEvaluationFlags(const TeamEvaluationFlags& held,
                                         const std::unordered_set<Uuid>& affected,
                                         evaluation::FlagDefinitions&& definitions)
    : owners_(held.owners_),
      nodes_held_(held.nodes_held_),
      by_id_(held.by_id_),
      placeholders_(held.placeholders_),
      dependents_(held.dependents_),
      missing_distance_(held.missing_distance_),
      by_key_(held.by_key_) {
  // The affected flags' nodes, links and keys as they were go; what they are now comes back
  // below.
  for (const Uuid& id : affected) {
    const Flag* found = by_id_.find(id);
    if (found == nullptr) continue;
    for (const evaluation::EvaluationFlag* dependency : found->model->dependencies) {
      const Uuid dependency_id = Uuid::parse(dependency->id).value();
      std::vector<Uuid>* list = dependents_.find_to_change(dependency_id);
      if (list == nullptr) continue;
      std::erase(*list, id);
      if (list->empty()) dependents_.erase(dependency_id);
    }
    // Unless a flag made by an earlier patch took the key over (read while this one's change
    // was yet to come).
    const std::string_view key = found->model->key;
    if (const Flag* keyed = by_key_.find(key); keyed != nullptr && keyed->id == id) {
      by_key_.erase(key);
    }
    by_id_.erase(id);
    missing_distance_.erase(id);
  }

  auto nodes = std::make_shared<std::deque<evaluation::EvaluationFlag>>();
  std::unordered_map<Uuid, evaluation::EvaluationFlag*> made;
  std::vector<std::pair<evaluation::EvaluationFlag*, std::vector<Uuid>>> links;
  made.reserve(definitions.size());
  links.reserve(definitions.size());
  for (auto& [id, definition] : definitions) {
    evaluation::EvaluationFlag& node =
        nodes->emplace_back(evaluation::unlinked_flag(std::move(definition)));
    made.emplace(id, &node);
    for (const Uuid& dependency : definition.dependency_ids) dependents_[dependency].push_back(id);
    links.emplace_back(&node, std::move(definition.dependency_ids));
  }
  // A flag left as it was reaches no affected flag, so every id has one node in any closure.
  const auto node_of = [&](const Uuid& id) -> const evaluation::EvaluationFlag* {
    if (const auto found = made.find(id); found != made.end()) return found->second;
    if (const Flag* found = by_id_.find(id)) return found->model;
    if (const auto* const* placeholder = placeholders_.find(id)) return *placeholder;
    const evaluation::EvaluationFlag* placeholder = &nodes->emplace_back(placeholder_node(id));
    placeholders_.try_emplace(id, placeholder);
    return placeholder;
  };
  for (auto& [node, dependency_ids] : links) {
    node->dependencies.reserve(dependency_ids.size());
    for (const Uuid& dependency : dependency_ids) node->dependencies.push_back(node_of(dependency));
  }
  std::unordered_set<Uuid> made_ids;
  made_ids.reserve(made.size());
  for (const auto& [id, node] : made) {
    by_id_.try_emplace(id, Flag{.id = id, .model = node, .missing_dependency = std::nullopt});
    made_ids.insert(id);
  }
  nodes_held_ += nodes->size();
  owners_.push_back(std::move(nodes));
  find_missing_dependencies(made_ids);
  // The made flags are the only ones whose key or missing dependency may differ from `held`'s.
  // The newest read of a key wins it: a flag it was taken from is read again by a change to come.
  for (const Uuid& id : made_ids) {
    const Flag& flag = *by_id_.find(id);
    const std::string_view key = flag.model->key;
    by_key_.erase(key);
    by_key_.try_emplace(key, flag);
  }
  take_version();
}

void TeamEvaluationFlags::find_missing_dependencies(const std::unordered_set<Uuid>& made) {
  // Nearest first, as the walk back from the missing ids of a whole build finds them: each flag
  // starts from what its own links reach (a missing id one link away, a kept flag's missing
  // dependency one link further than that flag has it), and is offered its dependencies'
  // findings one link further.
  std::multimap<std::size_t, Uuid> pending;
  const auto offer = [&](const Uuid& flag, const Uuid& missing, std::size_t distance) {
    const std::size_t* known = missing_distance_.find(flag);
    if (known != nullptr && *known <= distance) return;
    missing_distance_.insert_or_assign(flag, distance);
    by_id_.find_to_change(flag)->missing_dependency = missing;
    pending.emplace(distance, flag);
  };
  for (const Uuid& id : made) {
    for (const evaluation::EvaluationFlag* dependency : by_id_.find(id)->model->dependencies) {
      const Uuid dependency_id = Uuid::parse(dependency->id).value();
      if (made.contains(dependency_id)) continue;
      const Flag* kept = by_id_.find(dependency_id);
      if (kept == nullptr) {
        offer(id, dependency_id, 1);
      } else if (kept->missing_dependency) {
        offer(id, *kept->missing_dependency, *missing_distance_.find(dependency_id) + 1);
      }
    }
  }
  while (!pending.empty()) {
    const auto [distance, flag] = *pending.begin();
    pending.erase(pending.begin());
    if (*missing_distance_.find(flag) != distance) continue;  // offered a nearer one since
    const std::vector<Uuid>* dependents = dependents_.find(flag);
    if (dependents == nullptr) continue;
    const Uuid missing = *by_id_.find(flag)->missing_dependency;
    for (const Uuid& dependent : *dependents) {
      if (made.contains(dependent)) offer(dependent, missing, distance + 1);
    }
  }
}

void TeamEvaluationFlags::take_version() {
  // Every snapshot built or patched gets a number of its own: what it answers may differ from
  // every snapshot before it.
  static std::atomic<std::uint64_t> last_version{0};
  version_ = last_version.fetch_add(1, std::memory_order_relaxed) + 1;
}

const std::vector<const TeamEvaluationFlags::Flag*>& TeamEvaluationFlags::in_key_order() const {
  std::call_once(key_order_once_, [this] {
    in_key_order_.reserve(by_id_.size());
    by_id_.for_each([&](const Uuid&, const Flag& flag) { in_key_order_.push_back(&flag); });
    std::ranges::sort(in_key_order_, {},
                      [](const Flag* flag) -> std::string_view { return flag->model->key; });
  });
  return in_key_order_;
}

std::shared_ptr<const TeamEvaluationFlags> TeamEvaluationFlags::patched(
    const TeamEvaluationFlags& held, std::span<const Uuid> changed,
    evaluation::FlagDefinitions read) {
  const std::unordered_set<Uuid> replaced(changed.begin(), changed.end());
  const std::unordered_set<Uuid> affected = held.affected_by(changed);
  evaluation::FlagDefinitions definitions = std::move(read);
  for (const Uuid& id : affected) {
    if (replaced.contains(id)) continue;
    if (const Flag* found = held.by_id_.find(id)) {
      definitions.emplace(id, definition_of(*found->model));
    }
  }
  if (held.nodes_held_ + definitions.size() <=
      2 * (held.size() + definitions.size()) + kSpareNodes) {
    return std::shared_ptr<const TeamEvaluationFlags>(
        new TeamEvaluationFlags(held, affected, std::move(definitions)));
  }
  definitions.reserve(held.size() + definitions.size());
  held.by_id_.for_each([&](const Uuid& id, const Flag& flag) {
    if (!affected.contains(id)) definitions.emplace(id, definition_of(*flag.model));
  });
  return std::make_shared<const TeamEvaluationFlags>(std::move(definitions));
}

std::unordered_set<Uuid> TeamEvaluationFlags::affected_by(std::vector<Uuid> pending) const {
  std::unordered_set<Uuid> affected(pending.begin(), pending.end());
  while (!pending.empty()) {
    const Uuid flag = pending.back();
    pending.pop_back();
    const std::vector<Uuid>* dependents = dependents_.find(flag);
    if (dependents == nullptr) continue;
    for (const Uuid& dependent : *dependents) {
      if (affected.insert(dependent).second) pending.push_back(dependent);
    }
  }
  return affected;
}

const TeamEvaluationFlags::Flag* TeamEvaluationFlags::find(std::string_view key) const {
  return by_key_.find(key);
}

namespace {

// The flags of the team (all of them, or those of `named`) as definitions: the flags, then the
// criteria of their stages, on one borrowed connection, the definitions built after it has gone
// back. A failing read ends it as load_evaluation_definitions reports one.
std::expected<evaluation::FlagDefinitions, EvaluationLoadFailure> read_flag_definitions(
    db::Pool& pool, const Uuid& team_id, std::optional<std::span<const Uuid>> named) {
  using Step = EvaluationLoadStep;
  std::vector<db::EvaluationFlagRow> flags;
  db::CriteriaByStage criteria;
  {
    auto connection = pool.acquire();
    if (!connection) return snapshot_load_failed(Step::Feature, std::move(connection.error()));
    auto read_flags = named ? db::load_named_evaluation_flags(*connection, team_id, *named)
                            : db::load_team_evaluation_flags(*connection, team_id);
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
  return definitions;
}

}  // namespace

std::expected<std::shared_ptr<const TeamEvaluationFlags>, EvaluationLoadFailure>
read_team_evaluation_flags(db::Pool& pool, const Uuid& team_id) {
  auto definitions = read_flag_definitions(pool, team_id, std::nullopt);
  if (!definitions) return std::unexpected(std::move(definitions.error()));
  return std::make_shared<const TeamEvaluationFlags>(std::move(*definitions));
}

std::expected<std::shared_ptr<const TeamEvaluationFlags>, EvaluationLoadFailure>
patch_team_evaluation_flags(db::Pool& pool, const Uuid& team_id, const TeamEvaluationFlags& held,
                            std::span<const Uuid> changed) {
  auto read = read_flag_definitions(pool, team_id, changed);
  if (!read) return std::unexpected(std::move(read.error()));
  return TeamEvaluationFlags::patched(held, changed, std::move(*read));
}

// --- SharedFlagReads --------------------------------------------------------------------------

FoundEvaluationFlag SharedFlagReads::read(std::string_view key,
                                          const std::function<FoundEvaluationFlag()>& load) {
  std::shared_future<FoundEvaluationFlag> begun;
  std::promise<FoundEvaluationFlag> reading;
  {
    std::lock_guard lock(mutex_);
    if (const auto found = by_key_.find(key); found != by_key_.end()) {
      begun = found->second;
    } else {
      by_key_.emplace(std::string(key), reading.get_future().share());
    }
  }
  // Waited for without the lock: the reading reader takes it again to forget a failure, and
  // readers of other keys go on meanwhile.
  if (begun.valid()) return begun.get();
  try {
    FoundEvaluationFlag read = load();
    if (!read) forget(key);
    reading.set_value(read);
    return read;
  } catch (...) {
    forget(key);
    reading.set_exception(std::current_exception());
    throw;
  }
}

std::optional<FoundEvaluationFlag> SharedFlagReads::finished(std::string_view key) {
  std::shared_future<FoundEvaluationFlag> begun;
  {
    std::lock_guard lock(mutex_);
    const auto found = by_key_.find(key);
    if (found == by_key_.end()) return std::nullopt;
    begun = found->second;
  }
  if (begun.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return std::nullopt;
  // A failed read is forgotten before its outcome is set, so a ready one found here succeeded;
  // checked all the same, since only a success may be taken without reading again.
  const FoundEvaluationFlag& read = begun.get();
  if (!read) return std::nullopt;
  return read;
}

void SharedFlagReads::forget(std::string_view key) {
  std::lock_guard lock(mutex_);
  if (const auto found = by_key_.find(key); found != by_key_.end()) by_key_.erase(found);
}

// --- EvaluationSnapshots ----------------------------------------------------------------------

EvaluationSnapshots::EvaluationSnapshots(std::shared_ptr<db::Pool> pool,
                                         std::shared_ptr<db::ChangeFeed> feed)
    : pool_(std::move(pool)),
      feed_(std::move(feed)),
      teams_(std::make_shared<const Teams>()),
      generation_(next_generation()) {
  patcher_ = std::thread([this] { patch_teams(); });
  subscription_ =
      feed_->subscribe([this](std::span<const db::ChangeNote> notes) { take_notes(notes); },
                       [this] { forget_all(); }, [this] { await_patches(); });
}

EvaluationSnapshots::~EvaluationSnapshots() {
  {
    std::lock_guard lock(writing_);
    stopping_ = true;
  }
  patch_wanted_.notify_all();
  published_.notify_all();
  patcher_.join();
}

const std::shared_ptr<const EvaluationSnapshots::Team>* EvaluationSnapshots::held_entry(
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
  return found == held.teams->end() ? nullptr : &found->second;
}

std::shared_ptr<const EvaluationSnapshots::Team> EvaluationSnapshots::snapshot_of(
    const Uuid& team_id) const {
  const std::shared_ptr<const Team>* entry = held_entry(team_id);
  return entry == nullptr ? nullptr : *entry;
}

void EvaluationSnapshots::publish(std::shared_ptr<const Teams> teams) {
  teams_.store(std::move(teams), std::memory_order_release);
  // After the map: a reader that sees this generation loads this map or a newer one.
  generation_.store(next_generation(), std::memory_order_release);
  published_.notify_all();
}

void EvaluationSnapshots::await_patches() {
  std::unique_lock lock(writing_);
  const std::uint64_t handed_on = batches_;
  published_.wait_for(lock, kLongestOwnPatchWait,
                      [&] { return stopping_ || !waits_for_locked(handed_on); });
}

bool EvaluationSnapshots::waits_for_locked(std::uint64_t batch) const {
  for (const auto& [id, team] : *teams_.load(std::memory_order_acquire)) {
    for (const auto& [flag, noted] : team->waiting) {
      if (noted <= batch) return true;
    }
  }
  return false;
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

bool EvaluationSnapshots::settled(const Uuid& team_id) const {
  const auto team = snapshot_of(team_id);
  return team != nullptr && team->waiting.empty();
}

std::expected<std::shared_ptr<const EvaluationSnapshots::Team>, EvaluationLoadFailure>
EvaluationSnapshots::held_team(const Uuid& team_id) {
  std::shared_ptr<const Team> team = snapshot_of(team_id);
  if (!team) {
    // The fill reads the store, or waits for the evaluation that does.
    inline_attempt::ensure_may_block();
    const std::shared_ptr<std::mutex> gate = fill_gate(team_id);
    std::lock_guard filling(*gate);
    team = snapshot_of(team_id);
    if (!team) {
      // Taken before the read: a change reported meanwhile keeps what was read from being kept.
      const db::ChangeFeed::Ticket ticket = feed_->ticket();
      auto read = read_team_evaluation_flags(*pool_, team_id);
      if (!read) return std::unexpected(std::move(read.error()));
      auto filled = std::make_shared<Team>();
      filled->flags = releases_.hand_over(std::move(*read));
      team = std::move(filled);
      keep(team_id, team, ticket);
    }
  }
  return team;
}

std::expected<std::shared_ptr<const TeamEvaluationFlags>, EvaluationLoadFailure>
EvaluationSnapshots::team_flags(const Uuid& team_id) {
  if (!feed_->live()) return read_team_evaluation_flags(*pool_, team_id);
  auto team = held_team(team_id);
  if (!team) return std::unexpected(std::move(team.error()));
  if (!(*team)->waiting.empty()) {
    // A change not yet read in may touch any of them: the team is read as the store has it
    // now, for this caller alone.
    inline_attempt::ensure_may_block();
    return read_team_evaluation_flags(*pool_, team_id);
  }
  return (*team)->flags;
}

FoundEvaluationFlag EvaluationSnapshots::find(const Uuid& team_id, std::string_view key) {
  if (!feed_->live()) return load_evaluation_flag(*pool_, team_id, key);

  auto held = held_team(team_id);
  if (!held) return std::unexpected(std::move(held.error()));
  std::shared_ptr<const Team> team = std::move(*held);
  const TeamEvaluationFlags::Flag* flag = team->flags->find(key);
  if (answered_from_store(*team, flag)) return read_from_store(*team, team_id, key);
  if (flag == nullptr) return std::optional<EvaluationTarget>();
  if (flag->missing_dependency) return missing_dependency_failure(*flag);
  // Shares the snapshot's ownership: the model lives as long as the caller holds it.
  return std::optional<EvaluationTarget>(EvaluationTarget(std::move(team), flag->model));
}

std::expected<std::optional<EvaluationSnapshots::LentFlag>, EvaluationLoadFailure>
EvaluationSnapshots::find_lent(const Uuid& team_id, std::string_view key) {
  if (feed_->live()) {
    if (const std::shared_ptr<const Team>* held = held_entry(team_id)) {
      const Team& team = **held;
      const TeamEvaluationFlags::Flag* flag = team.flags->find(key);
      if (!answered_from_store(team, flag)) {
        if (flag == nullptr) return std::optional<LentFlag>();
        if (flag->missing_dependency) return missing_dependency_failure(*flag);
        return LentFlag{.model = flag->model, .owner = nullptr};
      }
    }
  }
  // Read from the store, or from a team read in now (which the thread does not hold yet).
  auto found = find(team_id, key);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<LentFlag>();
  const evaluation::EvaluationFlag* model = (*found)->get();
  return LentFlag{.model = model, .owner = std::move(**found)};
}

bool EvaluationSnapshots::answered_from_store(const Team& team,
                                              const TeamEvaluationFlags::Flag* flag) {
  // A change not yet read into the snapshot may touch this flag, or have given it this key: the
  // flag alone is read from the store, without waiting for the snapshot's read.
  return !team.waiting.empty() && (flag == nullptr || team.stale.contains(flag->id));
}

FoundEvaluationFlag EvaluationSnapshots::read_from_store(const Team& team, const Uuid& team_id,
                                                         std::string_view key) {
  // Begun after every change the team was told of had been handed on: as fresh as a read of
  // this reader's own. One that has come back is answered from memory, wherever the reader runs.
  if (auto read = team.store_reads->finished(key)) return std::move(*read);
  inline_attempt::ensure_may_block();
  return team.store_reads->read(key, [&] { return load_evaluation_flag(*pool_, team_id, key); });
}

void EvaluationSnapshots::keep(const Uuid& team_id, const std::shared_ptr<const Team>& team,
                               db::ChangeFeed::Ticket ticket) {
  std::lock_guard lock(writing_);
  // Checked under the lock the feed's callbacks take too: a change reported after this check
  // finds the snapshot stored and patches it.
  if (!feed_->current(ticket)) return;
  auto teams = std::make_shared<Teams>(*teams_.load(std::memory_order_acquire));
  team->flags->for_each_flag([&](const TeamEvaluationFlags::Flag& flag) {
    team_of_flag_.insert_or_assign(flag.id, team_id);
  });
  teams->insert_or_assign(team_id, team);
  publish(std::move(teams));
}

void EvaluationSnapshots::take_notes(std::span<const db::ChangeNote> notes) {
  std::lock_guard lock(writing_);
  const std::shared_ptr<const Teams> current = teams_.load(std::memory_order_acquire);
  if (current->empty()) return;
  const std::uint64_t batch = ++batches_;
  std::unordered_set<Uuid> dropped;
  std::unordered_map<Uuid, std::vector<Uuid>> changed;
  for (const db::ChangeNote& note : notes) {
    if (!shapes_evaluation(note.table)) continue;
    const bool of_a_flag = holds_a_flag_part(note.table);
    std::optional<Uuid> team = note.team_id;
    std::optional<Uuid> flag = note.feature_id;
    if (!flag && note.table == db::WatchedTable::features) flag = note.row_id;
    // A row deleted with its parent: the parent's note names the flag.
    if (of_a_flag && !team && !flag) continue;
    if (!team && flag) {
      if (auto found = team_of_flag_.find(*flag); found != team_of_flag_.end()) {
        team = found->second;
      }
    }
    // A change that names no team this can tell (a flag of no team held, say, just created)
    // may still belong to any of them.
    if (!team) {
      forget_everything_locked();
      return;
    }
    if (of_a_flag && flag) {
      changed[*team].push_back(*flag);
    } else {
      dropped.insert(*team);
    }
  }
  if (dropped.empty() && changed.empty()) return;
  auto teams = std::make_shared<Teams>(*current);
  for (const Uuid& team : dropped) drop_locked(*teams, team);
  bool queued = false;
  for (const auto& [team_id, flags] : changed) {
    const auto found = teams->find(team_id);
    if (found == teams->end()) continue;
    auto team = std::make_shared<Team>(*found->second);
    for (const Uuid& flag : flags) team->waiting.insert_or_assign(flag, batch);
    if (team->waiting.size() > kMostFlagsPatched) {
      drop_locked(*teams, team_id);
      continue;
    }
    // Reads begun before these notes may predate their changes.
    team->store_reads = std::make_shared<SharedFlagReads>();
    team->stale = team->flags->affected_by(team->waiting | std::views::keys);
    found->second = std::move(team);
    if (queued_.insert(team_id).second) patch_queue_.push_back(team_id);
    queued = true;
  }
  publish(std::move(teams));
  if (queued) patch_wanted_.notify_one();
}

void EvaluationSnapshots::drop_locked(Teams& teams, const Uuid& team_id) {
  const auto found = teams.find(team_id);
  if (found == teams.end()) return;
  found->second->flags->for_each_flag([&](const TeamEvaluationFlags::Flag& flag) {
    const auto owner = team_of_flag_.find(flag.id);
    if (owner != team_of_flag_.end() && owner->second == team_id) team_of_flag_.erase(owner);
  });
  teams.erase(found);
}

void EvaluationSnapshots::patch_teams() {
  std::unique_lock lock(writing_);
  while (true) {
    patch_wanted_.wait(lock, [this] { return stopping_ || !patch_queue_.empty(); });
    if (stopping_) return;
    const Uuid team_id = patch_queue_.front();
    patch_queue_.pop_front();
    queued_.erase(team_id);
    const std::shared_ptr<const Teams> current = teams_.load(std::memory_order_acquire);
    const auto found = current->find(team_id);
    if (found == current->end() || found->second->waiting.empty()) continue;
    const std::shared_ptr<const TeamEvaluationFlags> base = found->second->flags;
    std::vector<Uuid> changed;
    changed.reserve(found->second->waiting.size());
    for (const auto& [flag, batch] : found->second->waiting) changed.push_back(flag);
    // Every note numbered up to here was dispatched before the read begins, so after its commit.
    const std::uint64_t read_after = batches_;
    lock.unlock();
    auto patched = patch_team_evaluation_flags(*pool_, team_id, *base, changed);
    lock.lock();
    settle_locked(team_id, base, read_after, changed, std::move(patched));
  }
}

void EvaluationSnapshots::settle_locked(
    const Uuid& team_id, const std::shared_ptr<const TeamEvaluationFlags>& base,
    std::uint64_t read_after, std::span<const Uuid> changed,
    std::expected<std::shared_ptr<const TeamEvaluationFlags>, EvaluationLoadFailure> patched) {
  const std::shared_ptr<const Teams> current = teams_.load(std::memory_order_acquire);
  const auto found = current->find(team_id);
  // Dropped meanwhile, or read again whole: nothing to patch.
  if (found == current->end() || found->second->flags != base) return;
  auto teams = std::make_shared<Teams>(*current);
  if (!patched) {
    // The team is read whole again by its next evaluation, as after a change it cannot patch.
    drop_locked(*teams, team_id);
    publish(std::move(teams));
    return;
  }
  auto team = std::make_shared<Team>();
  team->flags = releases_.hand_over(std::move(*patched));
  // Notes that came during the read may name changes it did not see: still waiting.
  for (const auto& [flag, batch] : found->second->waiting) {
    if (batch > read_after) team->waiting.emplace(flag, batch);
  }
  team->stale = team->flags->affected_by(team->waiting | std::views::keys);
  for (const Uuid& id : changed) {
    if (team->flags->contains(id)) {
      team_of_flag_.insert_or_assign(id, team_id);
    } else if (const auto owner = team_of_flag_.find(id);
               owner != team_of_flag_.end() && owner->second == team_id) {
      team_of_flag_.erase(owner);
    }
  }
  if (!team->waiting.empty() && queued_.insert(team_id).second) patch_queue_.push_back(team_id);
  teams->insert_or_assign(team_id, std::move(team));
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
