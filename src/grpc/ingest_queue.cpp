/*
 * Estimates what a batch of evaluation records holds in memory, and passes such batches from many
 * producers to one consumer, each with a one-shot acknowledgement. Both channels work alike: the
 * two ends share one state object, and its mutex guards every change to it. A job's estimate joins
 * the queue's byte total when it is pushed and leaves it when it is popped or dropped. Destroying
 * a job closes its acknowledgement, which can run a callback, so jobs are dropped and waiters are
 * notified after the mutex is released.
 */
#include "grpc/ingest_queue.hpp"

namespace quorvel::rpc {
namespace {

// What the allocator adds to every block it hands out (its header, rounding).
constexpr std::size_t kBlockOverhead = 16;
// A node of an object's std::map besides the key's and the value's own heap: the tree links and
// colour, the key and the value.
constexpr std::size_t kMapNodeBytes = 32 + sizeof(std::string) + sizeof(nlohmann::json);

std::size_t heap_block(std::size_t bytes) { return bytes == 0 ? 0 : bytes + kBlockOverhead; }

// A text's block beyond the std::string itself (short texts live inside it).
std::size_t text_heap_bytes(const std::string& text) {
  // Up to 15 characters fit inside the std::string and cost nothing here. Beyond that the block
  // also holds the terminating zero: a capacity of 30 counts as 31 + 16 = 47 bytes.
  return text.capacity() > 15 ? heap_block(text.capacity() + 1) : 0;
}

std::size_t text_heap_bytes(const std::optional<std::string>& text) {
  return text ? text_heap_bytes(*text) : 0;
}

// The heap a JSON value holds beyond its own 16 bytes, walked without recursion.
std::size_t json_heap_bytes(const nlohmann::json& root) {
  std::size_t bytes = 0;
  // An explicit stack keeps deeply nested JSON from exhausting the call stack. The visiting order
  // does not matter, since the result is a sum.
  std::vector<const nlohmann::json*> pending{&root};
  while (!pending.empty()) {
    const nlohmann::json& value = *pending.back();
    pending.pop_back();
    switch (value.type()) {
      case nlohmann::json::value_t::string:
        // The JSON value holds only a pointer, so the std::string is itself a heap block. With a
        // 32-byte std::string, a five-letter text costs 32 + 16 = 48 bytes and its characters add
        // nothing.
        bytes += heap_block(sizeof(std::string)) +
                 text_heap_bytes(value.get_ref<const std::string&>());
        break;
      case nlohmann::json::value_t::binary:
        bytes += heap_block(sizeof(nlohmann::json::binary_t)) +
                 heap_block(value.get_binary().capacity());
        break;
      case nlohmann::json::value_t::array: {
        const auto& array = value.get_ref<const nlohmann::json::array_t&>();
        // The elements' own 16 bytes are counted here, unused capacity included, so visiting each
        // element later adds only what it owns beyond them.
        bytes += heap_block(sizeof(array)) + heap_block(array.capacity() * sizeof(nlohmann::json));
        for (const auto& element : array) pending.push_back(&element);
        break;
      }
      case nlohmann::json::value_t::object: {
        const auto& object = value.get_ref<const nlohmann::json::object_t&>();
        bytes += heap_block(sizeof(object));
        for (const auto& [key, member] : object) {
          bytes += heap_block(kMapNodeBytes) + text_heap_bytes(key);
          pending.push_back(&member);
        }
        break;
      }
      // Numbers, booleans and null sit inside the value and own no heap.
      default:
        break;
    }
  }
  return bytes;
}

std::size_t json_heap_bytes(const std::optional<nlohmann::json>& value) {
  return value ? json_heap_bytes(*value) : 0;
}

}  // namespace

std::size_t estimated_job_bytes(const std::vector<db::NewFeatureEvaluation>& events) {
  std::size_t bytes = heap_block(events.capacity() * sizeof(db::NewFeatureEvaluation));
  for (const auto& event : events) {
    bytes += text_heap_bytes(event.feature_key) + text_heap_bytes(event.environment_id) +
             text_heap_bytes(event.user_context) + text_heap_bytes(event.variant) +
             text_heap_bytes(event.ingest_dedupe_key) + text_heap_bytes(event.source) +
             json_heap_bytes(event.evaluation_context) + json_heap_bytes(event.evaluation_value);
  }
  return bytes;
}

// --- Acknowledgement ---------------------------------------------------------------------------

std::pair<WriteAckSender, WriteAckReceiver> make_write_ack() {
  auto state = std::make_shared<detail::AckState>();
  return {WriteAckSender(state), WriteAckReceiver(state)};
}

WriteAckSender& WriteAckSender::operator=(WriteAckSender&& other) noexcept {
  if (this != &other) {
    // The acknowledgement held so far is closed first, so that its receiver wakes instead of
    // waiting for an answer that can no longer come.
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

WriteAckSender::~WriteAckSender() { close(); }

bool WriteAckSender::send(WriteAck answer) { return finish(std::move(answer)); }

void WriteAckSender::close() { finish(std::nullopt); }

bool WriteAckSender::finish(std::optional<WriteAck> answer) {
  // Null after a move or an earlier finish, which makes the destructor's close harmless after
  // send.
  if (!state_) return false;
  std::function<void()> ready;
  bool delivered = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->sender_gone) {
      delivered = answer.has_value() && !state_->receiver_gone;
      if (delivered) state_->value = std::move(*answer);
      state_->sender_gone = true;
      // Taken out under the lock but run after it: the callback may call wait_for, which locks the
      // same mutex and would deadlock.
      ready = std::move(state_->on_ready);
    }
  }
  state_->changed.notify_all();
  if (ready) ready();
  state_.reset();
  return delivered;
}

WriteAckReceiver& WriteAckReceiver::operator=(WriteAckReceiver&& other) noexcept {
  if (this != &other) {
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

WriteAckReceiver::~WriteAckReceiver() { release(); }

void WriteAckReceiver::release() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    // A callback still stored here will not run any more; one that finish has already taken out
    // may still do so.
    state_->on_ready = nullptr;
  }
  state_.reset();
}

WriteAckReceiver::Outcome WriteAckReceiver::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout,
                           [&] { return state_->value.has_value() || state_->sender_gone; });
  // Checked before sender_gone, because a delivered answer sets both. The answer is copied, so a
  // later call reads it again.
  if (state_->value) return *state_->value;
  if (state_->sender_gone) return ack::Closed{};
  return ack::TimedOut{};
}

void WriteAckReceiver::on_ready(std::function<void()> ready) {
  {
    std::lock_guard lock(state_->mutex);
    // Testing and storing under one lock leaves no gap: either finish finds the callback, or this
    // call sees that the channel has ended and runs it itself.
    if (!state_->value && !state_->sender_gone) {
      state_->on_ready = std::move(ready);
      return;
    }
  }
  ready();
}

// --- Queue -------------------------------------------------------------------------------------

std::pair<IngestSender, IngestReceiver> make_ingest_queue(std::size_t capacity,
                                                         std::size_t max_bytes) {
  auto state = std::make_shared<detail::IngestState>(capacity, max_bytes);
  return {IngestSender(state), IngestReceiver(state)};
}

IngestSender::IngestSender(std::shared_ptr<detail::IngestState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

IngestSender::IngestSender(const IngestSender& other) : state_(other.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

IngestSender::~IngestSender() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mutex);
    // Only the last sender wakes the consumer, whose wait also ends when the count is zero.
    if (--state_->senders > 0) return;
  }
  state_->changed.notify_all();
}

PushResult IngestSender::try_push(EvaluationWriteJob& job) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->abandoned) return PushResult::Closed;
    // With a bound of 128 MiB and 100 MiB waiting, a job of 30 MiB is refused, since 130 exceeds
    // 128. The job is moved only after this check, so the caller can retry with it.
    if (!state_->has_room_for(job)) return PushResult::Full;
    state_->bytes += job.bytes;
    state_->jobs.push_back(std::move(job));
  }
  state_->changed.notify_all();
  return PushResult::Queued;
}

PushResult IngestSender::push_within(EvaluationWriteJob& job,
                                     std::chrono::steady_clock::duration timeout) const {
  {
    std::unique_lock lock(state_->mutex);
    const bool has_room = state_->room.wait_for(
        lock, timeout, [&] { return state_->abandoned || state_->has_room_for(job); });
    // The wait also succeeds on abandonment, so this is tested before has_room is relied on.
    if (state_->abandoned) return PushResult::Closed;
    if (!has_room) return PushResult::Full;
    state_->bytes += job.bytes;
    state_->jobs.push_back(std::move(job));
  }
  state_->changed.notify_all();
  return PushResult::Queued;
}

std::size_t IngestSender::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

std::size_t IngestSender::queued_bytes() const {
  std::lock_guard lock(state_->mutex);
  return state_->bytes;
}

IngestReceiver::~IngestReceiver() {
  if (!state_) return;
  // Producers learn that nobody takes their jobs any more.
  std::deque<EvaluationWriteJob> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    // Swapped out so that the jobs are destroyed after the lock is released, as their
    // acknowledgement callbacks may use the queue.
    dropped.swap(state_->jobs);
    state_->bytes = 0;
  }
  state_->room.notify_all();
}

std::optional<EvaluationWriteJob> IngestReceiver::pop() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] {
    return state_->abandoned || !state_->jobs.empty() || state_->senders == 0;
  });
  // Jobs left behind by departed senders are still handed out; only abandonment ends the queue
  // with work waiting.
  if (state_->abandoned || state_->jobs.empty()) return std::nullopt;
  EvaluationWriteJob job = std::move(state_->jobs.front());
  state_->jobs.pop_front();
  state_->bytes -= job.bytes;
  lock.unlock();
  // All waiting producers are woken, because their jobs differ in size and a single one chosen
  // might still not fit.
  state_->room.notify_all();
  return job;
}

bool IngestReceiver::idle() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.empty();
}

std::function<std::size_t()> IngestReceiver::abandon_handle() const {
  // A weak reference, so that a kept handle does not prolong the queue's life; once both ends are
  // gone it answers 0.
  std::weak_ptr<detail::IngestState> weak = state_;
  return [weak]() -> std::size_t {
    auto state = weak.lock();
    if (!state) return 0;
    std::deque<EvaluationWriteJob> dropped;
    {
      std::lock_guard lock(state->mutex);
      state->abandoned = true;
      dropped.swap(state->jobs);
      state->bytes = 0;
    }
    // Both conditions are signalled: a consumer blocked in pop and producers blocked in
    // push_within must each see the abandonment.
    state->changed.notify_all();
    state->room.notify_all();
    // `dropped` closes the acknowledgements outside the lock.
    return dropped.size();
  };
}

}  // namespace quorvel::rpc
