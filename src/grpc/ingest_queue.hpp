// The evaluation ingest queue: the bounded first-in first-out hand-off between the gRPC calls
// that report evaluations (many producers) and the one evaluation writer (the consumer).
//
// Each job carries the records of one call and the sending side of a one-shot acknowledgement.
// The caller keeps the receiving side and may stop waiting at any time; the writer still writes
// the job and finds the acknowledgement unwanted.
//
//   auto [sender, receiver] = make_ingest_queue(kIngestQueueCapacity);
//   auto [ack, ack_receiver] = make_write_ack();
//   sender.try_push(job);                 // Queued, Full or Closed
//   auto job = receiver.pop();            // waits; nullopt once closed and drained
//
// The queue closes when every sender is gone: what is still queued is taken as usual, then
// pop() answers nullopt. A receiver that gives up (abandon) drops what is queued; the dropped
// jobs' acknowledgements close unanswered.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "database/delivery/feature_evaluation.hpp"

namespace quorvel::rpc {

inline constexpr std::size_t kIngestQueueCapacity = 2048;
// What the queued jobs may hold in memory in all (their estimates, see estimated_job_bytes):
// about 100,000 typical events, which the writer stores in about ten seconds even on a busy
// machine, so a full queue is written well within a graceful stop's 30 s.
inline constexpr std::size_t kIngestQueueMaxBytes = 128u << 20;

// The writer's answer to one job: success, or the failure text.
using WriteAck = std::expected<void, std::string>;

class WriteAckReceiver;
class IngestReceiver;

namespace ack {
// The writer dropped the job without answering it.
struct Closed {
  bool operator==(const Closed&) const = default;
};
// Nothing arrived within the wait.
struct TimedOut {
  bool operator==(const TimedOut&) const = default;
};
}  // namespace ack

namespace detail {
struct AckState {
  std::mutex mutex;
  std::condition_variable changed;
  std::optional<WriteAck> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  std::function<void()> on_ready;
};
}  // namespace detail

// The writer's side of one acknowledgement. Move-only; dropped unanswered it closes the channel.
class WriteAckSender {
 public:
  WriteAckSender(WriteAckSender&&) noexcept = default;
  WriteAckSender& operator=(WriteAckSender&& other) noexcept;
  WriteAckSender(const WriteAckSender&) = delete;
  WriteAckSender& operator=(const WriteAckSender&) = delete;
  ~WriteAckSender();

  // Delivers the answer; false when the receiver is already gone (the answer is dropped).
  // Only the first answer counts.
  bool send(WriteAck answer);

 private:
  friend std::pair<WriteAckSender, WriteAckReceiver> make_write_ack();
  explicit WriteAckSender(std::shared_ptr<detail::AckState> state) : state_(std::move(state)) {}
  void close();
  // Answers (or, without an answer, closes) once; later calls do nothing.
  bool finish(std::optional<WriteAck> answer);

  std::shared_ptr<detail::AckState> state_;
};

// The caller's side. Move-only; dropping it tells the writer nobody waits any more.
class WriteAckReceiver {
 public:
  using Outcome = std::variant<WriteAck, ack::Closed, ack::TimedOut>;

  WriteAckReceiver(WriteAckReceiver&&) noexcept = default;
  WriteAckReceiver& operator=(WriteAckReceiver&& other) noexcept;
  WriteAckReceiver(const WriteAckReceiver&) = delete;
  WriteAckReceiver& operator=(const WriteAckReceiver&) = delete;
  ~WriteAckReceiver();

  // Blocks up to `timeout` (for tests and blocking-pool callers).
  Outcome wait_for(std::chrono::steady_clock::duration timeout);

  // Calls `ready` once, on the writer's thread, when the answer arrives or the channel closes;
  // at once on the calling thread when that has happened already. Then read with
  // wait_for(0s). For callers that must not block a thread.
  void on_ready(std::function<void()> ready);

 private:
  friend std::pair<WriteAckSender, WriteAckReceiver> make_write_ack();
  explicit WriteAckReceiver(std::shared_ptr<detail::AckState> state) : state_(std::move(state)) {}
  void release();

  std::shared_ptr<detail::AckState> state_;
};

std::pair<WriteAckSender, WriteAckReceiver> make_write_ack();

// The records of one call and where their acknowledgement goes.
struct EvaluationWriteJob {
  std::vector<db::NewFeatureEvaluation> events;
  WriteAckSender reply;
  // What the job holds in memory (estimated_job_bytes of `events`); counted against the
  // queue's byte bound while the job waits.
  std::size_t bytes = 0;
};

// An estimate of the memory the records hold: the records themselves, their texts and their
// JSON values node by node (the parsed values of a few MB of request text can take many times
// that), with the allocator's overhead per block.
std::size_t estimated_job_bytes(const std::vector<db::NewFeatureEvaluation>& events);

enum class PushResult { Queued, Full, Closed };

namespace detail {
struct IngestState {
  IngestState(std::size_t capacity, std::size_t max_bytes)
      : capacity(std::max<std::size_t>(capacity, 1)), max_bytes(max_bytes) {}

  // Whether `job` fits now. A job larger than the byte bound is taken when nothing else waits,
  // so that it is written in its turn instead of never.
  bool has_room_for(const EvaluationWriteJob& job) const {
    return jobs.size() < capacity && (jobs.empty() || bytes + job.bytes <= max_bytes);
  }

  std::mutex mutex;
  std::condition_variable changed;
  // Signalled when a job is taken, so that producers waiting for room look again.
  std::condition_variable room;
  std::deque<EvaluationWriteJob> jobs;
  std::size_t capacity;
  std::size_t max_bytes;
  std::size_t bytes = 0;  // of the jobs waiting
  std::size_t senders = 0;
  bool abandoned = false;
};
}  // namespace detail

// Cheap to copy; the queue closes when the last copy is gone.
class IngestSender {
 public:
  IngestSender(const IngestSender& other);
  IngestSender(IngestSender&& other) noexcept : state_(std::move(other.state_)) {}
  IngestSender& operator=(IngestSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~IngestSender();

  // Queues `job` when there is room (a place, and its bytes within the bound); otherwise leaves
  // it with the caller untouched.
  PushResult try_push(EvaluationWriteJob& job) const;

  // As try_push, waiting up to `timeout` for room; Full only when none came in time.
  PushResult push_within(EvaluationWriteJob& job, std::chrono::steady_clock::duration timeout) const;

  // Jobs waiting to be taken (not counting the one being written).
  std::size_t queued() const;
  // Their estimated bytes.
  std::size_t queued_bytes() const;

 private:
  friend std::pair<IngestSender, IngestReceiver> make_ingest_queue(std::size_t, std::size_t);
  explicit IngestSender(std::shared_ptr<detail::IngestState> state);

  std::shared_ptr<detail::IngestState> state_;
};

// The consumer's side. Move-only.
class IngestReceiver {
 public:
  IngestReceiver(IngestReceiver&&) noexcept = default;
  IngestReceiver& operator=(IngestReceiver&&) noexcept = default;
  IngestReceiver(const IngestReceiver&) = delete;
  IngestReceiver& operator=(const IngestReceiver&) = delete;
  ~IngestReceiver();

  // The oldest job, waiting while the queue is empty; nullopt once every sender is gone and
  // everything queued was taken, or once the queue was abandoned.
  std::optional<EvaluationWriteJob> pop();

  // Whether no job waits (the writer's hint that it has caught up).
  bool idle() const;

  // Hands out a handle that abandons the queue from another thread: queued jobs are dropped
  // (their acknowledgements close), producers see Closed, and pop() answers nullopt. The
  // handle answers how many jobs it dropped.
  std::function<std::size_t()> abandon_handle() const;

 private:
  friend std::pair<IngestSender, IngestReceiver> make_ingest_queue(std::size_t, std::size_t);
  explicit IngestReceiver(std::shared_ptr<detail::IngestState> state) : state_(std::move(state)) {}

  std::shared_ptr<detail::IngestState> state_;
};

std::pair<IngestSender, IngestReceiver> make_ingest_queue(
    std::size_t capacity, std::size_t max_bytes = kIngestQueueMaxBytes);

}  // namespace quorvel::rpc
