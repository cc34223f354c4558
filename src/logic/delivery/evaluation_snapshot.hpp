// Flags ready for evaluation, kept in memory per team so that an evaluation reads no database.
//
// A team's flags are read from the feature store in a fixed number of statements, turned into
// the evaluation model (one node per flag, linked to its dependencies' nodes) and published as
// one immutable snapshot; readers take no lock and hold a snapshot for as long as they evaluate.
//
// A change the feed reports for some flags of a held team is read in by a thread of the
// snapshots' own: only the flags the notes name are read again, the rest of the team is copied
// from the held snapshot and every link made again, and the new snapshot replaces the old one
// for the readers that come after. Until it does, the named flags, the flags whose closure holds
// one of them, and keys the snapshot does not know are answered by a read of the store for that
// one flag, as without snapshots, which the readers of the key share (one read per key and
// change, see SharedFlagReads); every other flag is answered from the held snapshot, which the
// change did not touch. Once that one read has come back, the key's readers answer from it in
// memory, on the threads that must not wait, as readers of the snapshot do: when every call is
// for the changed flag, handing each to the blocking pool until the patch lands would crowd out
// the patch itself and stretch the time until it does. So no reader waits for the re-read, and
// none answers from data older than a change its process has heard of; a request that committed
// a change itself answers once the change is read in (or after a bounded wait), so that its next
// evaluations answer from memory. A change of the team's own row, which no flag is made of,
// leaves the snapshot as it is; a change that names no flag otherwise (a context) drops the
// team, which the next evaluation reads again whole. While the feed is not live every evaluation
// reads the store.
//
// Readers keep the snapshot they read last until a newer one is published, so the last of them
// to move on would otherwise take the old one apart (thousands of flags, and after a whole copy
// their nodes) inside the request it serves: replaced snapshots are freed on a thread of their
// own instead.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/background_release.hpp"
#include "core/shared_shards.hpp"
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
FoundEvaluationFlag load_evaluation_flag(db::Pool& pool, const Uuid& team_id, std::string_view key);

// Every flag of one team as evaluation reads it. Never changed once built. Each flag's node is
// built once and linked to its dependencies' nodes, so that the snapshot costs time and memory
// linear in the team's flags and links, however long its dependency chains.
class TeamEvaluationFlags {
 public:
  struct Flag {
    Uuid id;
    // The flag's node, linked to the nodes of its dependencies.
    const evaluation::EvaluationFlag* model = nullptr;
    // A flag of the closure depends on this id, which names no flag of the team: evaluating
    // the flag fails as loading it from the store would.
    std::optional<Uuid> missing_dependency;
  };

  // The links between a team's flags, found before the definitions are consumed.
  struct Links {
    // The missing id each flag's closure reaches, and how many links away it is.
    std::unordered_map<Uuid, Uuid> missing;
    std::unordered_map<Uuid, std::size_t> missing_distance;
    // The flags of the team that depend directly on each id, a flag of the team or a missing one.
    std::unordered_map<Uuid, std::vector<Uuid>> dependents;
  };

  // One node per flag of `definitions`, which hold every flag of the team and are consumed.
  explicit TeamEvaluationFlags(evaluation::FlagDefinitions definitions);
  TeamEvaluationFlags(const TeamEvaluationFlags&) = delete;
  TeamEvaluationFlags& operator=(const TeamEvaluationFlags&) = delete;

  // The team as `held` has it, except the flags of `changed`: those of them that `read` holds
  // (their definitions as the store has them now) take their place, the others are gone. The
  // flags whose closure holds one of `changed` get nodes of their own too, copied from `held`;
  // every other flag keeps its node of `held`, shared (nothing it reaches changed), so a patch
  // costs about what it changes. Once the nodes kept alive this way outnumber the team's flags
  // twice over, the team is copied whole into nodes of its own instead.
  static std::shared_ptr<const TeamEvaluationFlags> patched(const TeamEvaluationFlags& held,
                                                            std::span<const Uuid> changed,
                                                            evaluation::FlagDefinitions read);

  // The flag with exactly this key (case-sensitive), or nullptr; valid while the snapshot is.
  const Flag* find(std::string_view key) const;
  bool contains(const Uuid& id) const { return by_id_.contains(id); }
  std::size_t size() const { return by_id_.size(); }
  // Calls fn(flag) for every flag of the team, in no particular order.
  template <class Fn>
  void for_each_flag(Fn&& fn) const {
    by_id_.for_each([&](const Uuid&, const Flag& flag) { fn(flag); });
  }
  // The flags in ascending byte order of their keys; sorted on the first call (a bulk
  // evaluation, which walks every flag anyway), not by every patch.
  const std::vector<const Flag*>& in_key_order() const;
  // Numbers every snapshot of the process apart: two snapshots with one number are one.
  std::uint64_t version() const { return version_; }
  // The nodes this snapshot keeps alive: its flags', missing ids', and those of flags that
  // patches replaced since the team was last built whole.
  std::size_t nodes_held() const { return nodes_held_; }

  // `ids` and every flag of the team whose closure holds one of them: the flags whose answers a
  // change of those flags may alter.
  template <class Ids>
  std::unordered_set<Uuid> affected_by(const Ids& ids) const {
    std::vector<Uuid> pending(ids.begin(), ids.end());
    return affected_by(std::move(pending));
  }

 private:
  TeamEvaluationFlags(evaluation::FlagDefinitions&& definitions, Links&& links);
  // `held` with the flags of `affected` replaced by the nodes of `definitions` (those of them
  // that are still flags of the team).
  TeamEvaluationFlags(const TeamEvaluationFlags& held, const std::unordered_set<Uuid>& affected,
                      evaluation::FlagDefinitions&& definitions);
  std::unordered_set<Uuid> affected_by(std::vector<Uuid> pending) const;
  // The nearest missing dependency of each of `made`, from their links (the other flags' are
  // known).
  void find_missing_dependencies(const std::unordered_set<Uuid>& made);
  void take_version();

  // What owns the nodes the flags reach: the model of the last whole build and the nodes of
  // each patch since.
  std::vector<std::shared_ptr<const void>> owners_;
  std::size_t nodes_held_ = 0;
  // The index below is shared shard by shard with the snapshot a patch was made from, so that a
  // patch copies only the shards its flags fall in.
  SharedShards<Uuid, Flag> by_id_;
  // The nodes that stand for ids depended on that name no flag of the team.
  SharedShards<Uuid, const evaluation::EvaluationFlag*> placeholders_;
  SharedShards<Uuid, std::vector<Uuid>> dependents_;
  SharedShards<Uuid, std::size_t> missing_distance_;
  // Keyed by the text of the flag's own node (which `owners_` keeps alive and nothing changes);
  // the flag by value, so that what find returns lives as long as this snapshot.
  SharedShards<std::string_view, Flag> by_key_;
  mutable std::once_flag key_order_once_;
  mutable std::vector<const Flag*> in_key_order_;
  std::uint64_t version_ = 0;
};

// Every flag of the team read in one go (flags, then the criteria of their stages, on one
// borrowed connection). A failing read ends it as load_evaluation_definitions reports one.
std::expected<std::shared_ptr<const TeamEvaluationFlags>, EvaluationLoadFailure>
read_team_evaluation_flags(db::Pool& pool, const Uuid& team_id);

// `held` with the flags of `changed` read again from the store (in the statements of a whole
// team's read, for those flags alone); see TeamEvaluationFlags::patched.
std::expected<std::shared_ptr<const TeamEvaluationFlags>, EvaluationLoadFailure>
patch_team_evaluation_flags(db::Pool& pool, const Uuid& team_id, const TeamEvaluationFlags& held,
                            std::span<const Uuid> changed);

// Reads of flags from the store that the readers of one key share: the first reader of a key runs
// the read and the readers that come while it runs wait for its outcome, whatever it is (a
// failure, or an exception, reaches each of them as it reaches the first); the readers that come
// after a read succeeded take what it read, on any thread (see `finished`). A read that failed is
// forgotten as it ends, so the next reader of the key reads again.
class SharedFlagReads {
 public:
  FoundEvaluationFlag read(std::string_view key, const std::function<FoundEvaluationFlag()>& load);
  // What a read of the key that has already succeeded read, without waiting: none while no read
  // of it has run to its end (or the last one failed).
  std::optional<FoundEvaluationFlag> finished(std::string_view key);

 private:
  void forget(std::string_view key);

  std::mutex mutex_;
  std::unordered_map<std::string, std::shared_future<FoundEvaluationFlag>, text::TextHash,
                     std::equal_to<>>
      by_key_;
};

// The most flags the changes waiting for one team's patch may name. A patch reads them by id and
// copies the rest of the team, and until it lands every reader of them (and of the flags that
// depend on them) reads the store one flag at a time; a change of more flags than this (a bulk
// import, a change of every flag) costs less as one read of the team whole, so it drops the team
// and the next evaluation reads it, as a change that names no flag does.
inline constexpr std::size_t kMostFlagsPatched = 256;

// The longest a committing request waits for its own changes to be read into the snapshots: as
// long as the wait for its fence may take. A patch takes a few milliseconds; past this (a store
// that holds the read up) the request answers anyway, and the changed flags go on being read
// from the store until the patch lands.
inline constexpr std::chrono::milliseconds kLongestOwnPatchWait{1000};

class EvaluationSnapshots {
 public:
  EvaluationSnapshots(std::shared_ptr<db::Pool> pool, std::shared_ptr<db::ChangeFeed> feed);
  ~EvaluationSnapshots();
  EvaluationSnapshots(const EvaluationSnapshots&) = delete;
  EvaluationSnapshots& operator=(const EvaluationSnapshots&) = delete;

  // The team's flag with exactly this key: from the team's snapshot while the feed is live
  // (reading the team first when it holds none), else from the store; a flag that a change not
  // yet read into the snapshot may touch is read from the store too.
  FoundEvaluationFlag find(const Uuid& team_id, std::string_view key);

  // What find answers, for a caller that is done with the flag before its thread calls into any
  // snapshots again (an evaluation on the thread that looked the flag up): a flag of the
  // snapshot the thread holds is lent, with no share of it taken, since the thread's hold keeps
  // that snapshot until its next lookup (which loads a newer one if one was published); a flag
  // read from the store, or from a team read in for this lookup, comes with its `owner`.
  struct LentFlag {
    const evaluation::EvaluationFlag* model = nullptr;
    // Null when the model is lent.
    EvaluationTarget owner;
  };
  std::expected<std::optional<LentFlag>, EvaluationLoadFailure> find_lent(const Uuid& team_id,
                                                                          std::string_view key);

  // Every flag of the team as find answers them: the team's snapshot while the feed is live and
  // every change it was told of is read in (reading the team first when it holds none), else
  // the team read from the store for this caller alone.
  std::expected<std::shared_ptr<const TeamEvaluationFlags>, EvaluationLoadFailure> team_flags(
      const Uuid& team_id);

  // Whether a snapshot of the team is held now.
  bool holds(const Uuid& team_id) const;
  // Whether a snapshot of the team is held now with every change it was told of read in.
  bool settled(const Uuid& team_id) const;

 private:
  // A team as readers find it.
  struct Team {
    std::shared_ptr<const TeamEvaluationFlags> flags;
    // The flags named by changes not yet read in, each with the number of the last batch of
    // notes that named it.
    std::unordered_map<Uuid, std::uint64_t> waiting;
    // The flags of `waiting` and those whose closure holds one: answered from the store.
    std::unordered_set<Uuid> stale;
    // The reads of such flags from the store begun since this team was published: the readers
    // of one key share one read instead of queueing for connections one read each.
    std::shared_ptr<SharedFlagReads> store_reads = std::make_shared<SharedFlagReads>();
  };
  using Teams = std::unordered_map<Uuid, std::shared_ptr<const Team>>;

  // The team's entry in the map the calling thread holds (loaded again first when a newer one
  // was published), or nullptr; valid until the thread's next call into any snapshots.
  const std::shared_ptr<const Team>* held_entry(const Uuid& team_id) const;
  std::shared_ptr<const Team> snapshot_of(const Uuid& team_id) const;
  // Whether the key must be answered from the store rather than from the team's snapshot, in
  // which `flag` is what the key finds.
  static bool answered_from_store(const Team& team, const TeamEvaluationFlags::Flag* flag);
  // The team as held, read first (or waited for) when none is held.
  std::expected<std::shared_ptr<const Team>, EvaluationLoadFailure> held_team(const Uuid& team_id);
  // The flag read from the store, or the result of the read of it the team's readers made since
  // the team was published.
  FoundEvaluationFlag read_from_store(const Team& team, const Uuid& team_id, std::string_view key);
  // Under `writing_`: makes `teams` the map readers find.
  void publish(std::shared_ptr<const Teams> teams);
  std::shared_ptr<std::mutex> fill_gate(const Uuid& team_id);
  void keep(const Uuid& team_id, const std::shared_ptr<const Team>& team,
            db::ChangeFeed::Ticket ticket);
  void take_notes(std::span<const db::ChangeNote> notes);
  void forget_all();
  void forget_everything_locked();
  // Under `writing_`: `teams` without the team, and its flags no longer known as its own.
  void drop_locked(Teams& teams, const Uuid& team_id);
  // The patching thread: reads in the changes of one team after the other.
  void patch_teams();
  // On a committing thread: waits (at most kLongestOwnPatchWait) until the flag changes of
  // every batch of notes handed on so far are read in.
  void await_patches();
  // Under `writing_`: whether a flag change of a batch numbered up to `batch` waits.
  bool waits_for_locked(std::uint64_t batch) const;
  // Under `writing_`: what a patch of `base` read (the notes numbered up to `read_after` were
  // dispatched before it read) replaces the team, unless the team was dropped or read again
  // meanwhile.
  void settle_locked(
      const Uuid& team_id, const std::shared_ptr<const TeamEvaluationFlags>& base,
      std::uint64_t read_after, std::span<const Uuid> changed,
      std::expected<std::shared_ptr<const TeamEvaluationFlags>, EvaluationLoadFailure> patched);

  std::shared_ptr<db::Pool> pool_;
  std::shared_ptr<db::ChangeFeed> feed_;
  // Frees the flags of a team once the last reader has let go of them. Before `teams_`: what
  // the map holds at the end is handed to it too.
  BackgroundRelease releases_;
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
  // Numbers the batches of notes. Under `writing_`.
  std::uint64_t batches_ = 0;
  // Teams with changes to read in, for the patching thread, each once. Under `writing_`.
  std::deque<Uuid> patch_queue_;
  std::unordered_set<Uuid> queued_;
  bool stopping_ = false;
  std::condition_variable patch_wanted_;
  // Told on every publish: a committing request may be waiting for a patch to land.
  std::condition_variable published_;
  std::thread patcher_;
  // Last: it ends before anything its callbacks use goes.
  db::ChangeFeed::Subscription subscription_;
};

}  // namespace quorvel::logic
