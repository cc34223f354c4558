#include "grpc/ingest_queue.hpp"

namespace quorvel::rpc {

// --- Acknowledgement ---------------------------------------------------------------------------

std::pair<WriteAckSender, WriteAckReceiver> make_write_ack() {
  auto state = std::make_shared<detail::AckState>();
  return {WriteAckSender(state), WriteAckReceiver(state)};
}

WriteAckSender& WriteAckSender::operator=(WriteAckSender&& other) noexcept {
  if (this != &other) {
    close();
    state_ = std::move(other.state_);
  }
  return *this;
}

WriteAckSender::~WriteAckSender() { close(); }

bool WriteAckSender::send(WriteAck answer) { return finish(std::move(answer)); }

void WriteAckSender::close() { finish(std::nullopt); }

bool WriteAckSender::finish(std::optional<WriteAck> answer) {
  if (!state_) return false;
  std::function<void()> ready;
  bool delivered = false;
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->sender_gone) {
      delivered = answer.has_value() && !state_->receiver_gone;
      if (delivered) state_->value = std::move(*answer);
      state_->sender_gone = true;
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
    state_->on_ready = nullptr;
  }
  state_.reset();
}

WriteAckReceiver::Outcome WriteAckReceiver::wait_for(std::chrono::steady_clock::duration timeout) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, timeout,
                           [&] { return state_->value.has_value() || state_->sender_gone; });
  if (state_->value) return *state_->value;
  if (state_->sender_gone) return ack::Closed{};
  return ack::TimedOut{};
}

void WriteAckReceiver::on_ready(std::function<void()> ready) {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->value && !state_->sender_gone) {
      state_->on_ready = std::move(ready);
      return;
    }
  }
  ready();
}

// --- Queue -------------------------------------------------------------------------------------

std::pair<IngestSender, IngestReceiver> make_ingest_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::IngestState>(capacity);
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
    if (--state_->senders > 0) return;
  }
  state_->changed.notify_all();
}

PushResult IngestSender::try_push(EvaluationWriteJob& job) const {
  {
    std::lock_guard lock(state_->mutex);
    if (state_->abandoned) return PushResult::Closed;
    if (state_->jobs.size() >= state_->capacity) return PushResult::Full;
    state_->jobs.push_back(std::move(job));
  }
  state_->changed.notify_all();
  return PushResult::Queued;
}

PushResult IngestSender::push_within(EvaluationWriteJob& job,
                                     std::chrono::steady_clock::duration timeout) const {
  {
    std::unique_lock lock(state_->mutex);
    const bool has_room = state_->room.wait_for(lock, timeout, [&] {
      return state_->abandoned || state_->jobs.size() < state_->capacity;
    });
    if (state_->abandoned) return PushResult::Closed;
    if (!has_room) return PushResult::Full;
    state_->jobs.push_back(std::move(job));
  }
  state_->changed.notify_all();
  return PushResult::Queued;
}

std::size_t IngestSender::queued() const {
  std::lock_guard lock(state_->mutex);
  return state_->jobs.size();
}

IngestReceiver::~IngestReceiver() {
  if (!state_) return;
  // Producers learn that nobody takes their jobs any more.
  std::deque<EvaluationWriteJob> dropped;
  {
    std::lock_guard lock(state_->mutex);
    state_->abandoned = true;
    dropped.swap(state_->jobs);
  }
  state_->room.notify_all();
}

std::optional<EvaluationWriteJob> IngestReceiver::pop() {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] {
    return state_->abandoned || !state_->jobs.empty() || state_->senders == 0;
  });
  if (state_->abandoned || state_->jobs.empty()) return std::nullopt;
  EvaluationWriteJob job = std::move(state_->jobs.front());
  state_->jobs.pop_front();
  lock.unlock();
  state_->room.notify_all();
  return job;
}

std::function<void()> IngestReceiver::abandon_handle() const {
  std::weak_ptr<detail::IngestState> weak = state_;
  return [weak] {
    auto state = weak.lock();
    if (!state) return;
    std::deque<EvaluationWriteJob> dropped;
    {
      std::lock_guard lock(state->mutex);
      state->abandoned = true;
      dropped.swap(state->jobs);
    }
    state->changed.notify_all();
    state->room.notify_all();
    // `dropped` closes the acknowledgements outside the lock.
  };
}

}  // namespace quorvel::rpc
