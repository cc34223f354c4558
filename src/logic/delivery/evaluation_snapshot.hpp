// Flags ready for evaluation, kept in memory per team so that an evaluation reads no database.
//
// A team's flags are read from the feature store in a fixed number of statements, turned into
// the evaluation model (one node per flag, linked to its dependencies' nodes) and published as
// one immutable snapshot; readers take no lock and hold a snapshot for as long as they evaluate.
// What the change feed reports drops the touched teams, which the next evaluation reads again;
// while the feed is not live every evaluation reads the store, as it would without snapshots.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/text.hpp"
#include "core/uuid.hpp"
#include "database/delivery/change_feed.hpp"
#include "evaluation/model.hpp"
#include "logic/delivery/evaluation_definitions.hpp"

namespace quorvel::db {
class Pool;
}

namespace quorvel::logic {

// The model of the flag to evaluate, with its closure linked; it stays valid while held.
using EvaluationTarget = std::shared_ptr<const evaluation::EvaluationFlag>;
// None when the team has no flag with the key; a failure as load_evaluation_definitions has.
using FoundEvaluationFlag = std::expected<std::optional<EvaluationTarget>, EvaluationLoadFailure>;

// Straight from the store: the flag's closure read and its model built for this call alone.
FoundEvaluationFlag load_evaluation_flag(db::Pool& pool, const Uuid& team_id,
                                         std::string_view key);

// Every flag of one team as evaluation reads it. Never changed once built. Each flag's node is
// built once and linked to its dependencies' nodes, so that the snapshot costs time and memory
// linear in the team's flags and links, however long its dependency chains.
class TeamEvaluationFlags {
 public:
  struct Flag {
    // The flag's node in the snapshot's model.
    const evaluation::EvaluationFlag* model = nullptr;
    // A flag of the closure depends on this id, which names no flag of the team: evaluating
    // the flag fails as loading it from the store would.
    std::optional<Uuid> missing_dependency;
  };

  // One node per flag of `definitions`, which hold every flag of the team and are consumed.
  explicit TeamEvaluationFlags(evaluation::FlagDefinitions definitions);
  TeamEvaluationFlags(const TeamEvaluationFlags&) = delete;
  TeamEvaluationFlags& operator=(const TeamEvaluationFlags&) = delete;

  // The flag with exactly this key (case-sensitive), or nullptr.
  const Flag* find(std::string_view key) const;
  std::size_t size() const { return by_key_.size(); }
  const std::vector<Uuid>& flag_ids() const { return flag_ids_; }

 private:
  // `missing`: the missing id each flag's closure reaches, found before the definitions are
  // consumed.
  TeamEvaluationFlags(evaluation::FlagDefinitions&& definitions,
                      std::unordered_map<Uuid, Uuid>&& missing);

  // Before the model, which consumes the definitions they are read from.
  std::vector<Uuid> flag_ids_;
  evaluation::EvaluationModel model_;
  std::unordered_map<std::string, Flag, text::TextHash, std::equal_to<>> by_key_;
};

// Every flag of the team read in one go (flags, then the criteria of their stages, on one
// borrowed connection). A failing read ends it as load_evaluation_definitions reports one.
std::expected<std::shared_ptr<const TeamEvaluationFlags>, EvaluationLoadFailure>
read_team_evaluation_flags(db::Pool& pool, const Uuid& team_id);

class EvaluationSnapshots {
 public:
  EvaluationSnapshots(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::ChangeFeed> feed);
  ~EvaluationSnapshots();
  EvaluationSnapshots(const EvaluationSnapshots&) = delete;
  EvaluationSnapshots& operator=(const EvaluationSnapshots&) = delete;

  // The team's flag with exactly this key: from the team's snapshot while the feed is live
  // (reading the team first when it holds none), else from the store.
  FoundEvaluationFlag find(const Uuid& team_id, std::string_view key);

  // Whether a snapshot of the team is held now.
  bool holds(const Uuid& team_id) const;

 private:
  using Teams = std::unordered_map<Uuid, std::shared_ptr<const TeamEvaluationFlags>>;

  std::shared_ptr<const TeamEvaluationFlags> snapshot_of(const Uuid& team_id) const;
  // Under `writing_`: makes `teams` the map readers find.
  void publish(std::shared_ptr<const Teams> teams);
  std::shared_ptr<std::mutex> fill_gate(const Uuid& team_id);
  void keep(const Uuid& team_id, std::shared_ptr<const TeamEvaluationFlags> flags,
            db::ChangeFeed::Ticket ticket);
  void forget(std::span<const db::ChangeNote> notes);
  void forget_all();
  void forget_everything_locked();

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::ChangeFeed> feed_;
  // Readers load the map; writers (fills and the feed's callbacks) replace it under `writing_`.
  std::atomic<std::shared_ptr<const Teams>> teams_;
  // Changes after every store to `teams_`; readers keep the map they loaded until it does.
  std::atomic<std::uint64_t> generation_;
  std::mutex writing_;
  // The team of every flag held, for notes that name a flag but not its team. Under `writing_`.
  std::unordered_map<Uuid, Uuid> team_of_flag_;
  // One fill of a team at a time: the evaluations that wait for it find what it kept. Under
  // `writing_`.
  std::unordered_map<Uuid, std::shared_ptr<std::mutex>> fill_gates_;
  // Last: it ends before anything its callbacks use goes.
  db::ChangeFeed::Subscription subscription_;
};

}  // namespace quorvel::logic
