// In-process fan-out: every receiver sees every item sent after it subscribed, in order.
// The channel holds the last `capacity` items; a receiver that falls further behind skips the
// oldest ones and is told how many it missed, so a slow consumer never holds up the senders.
//
//   Broadcast<Event> events(1024);
//   auto rx = events.subscribe();
//   events.send(event);
//   auto got = rx.try_recv();   // Event, broadcast::Lagged, broadcast::Empty or broadcast::Closed
//
// Receivers on an I/O thread do not block: they register a notify callback (typically one that
// posts to their strand), drain with try_recv() until Empty, and wait for the next callback.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

namespace quorvel {

namespace broadcast {
// The receiver fell behind; `missed` items are gone and reading goes on with the oldest held.
struct Lagged {
  std::uint64_t missed = 0;
  bool operator==(const Lagged&) const = default;
};
// Nothing new yet.
struct Empty {
  bool operator==(const Empty&) const = default;
};
// Every sender is gone and everything sent has been read.
struct Closed {
  bool operator==(const Closed&) const = default;
};
}  // namespace broadcast

template <class T>
class Broadcast {
  using Notify = std::shared_ptr<const std::function<void()>>;

  // One per live receiver.
  struct Cursor {
    std::uint64_t next;  // sequence number of the item it reads next
    bool armed = true;   // its last read found nothing; the next send or close notifies it
    Notify notify;
  };

  struct State {
    explicit State(std::size_t capacity) : ring(std::max<std::size_t>(capacity, 1)) {}

    std::uint64_t oldest() const { return tail > ring.size() ? tail - ring.size() : 0; }

    // Collects the callbacks of armed receivers and disarms them; called under the lock.
    std::vector<Notify> take_notifies() {
      std::vector<Notify> out;
      for (Cursor& cursor : cursors) {
        if (!cursor.armed) continue;
        cursor.armed = false;
        if (cursor.notify) out.push_back(cursor.notify);
      }
      return out;
    }

    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::optional<T>> ring;  // item with sequence number s sits at s % size
    std::uint64_t tail = 0;              // sequence number of the next item sent
    std::size_t senders = 0;
    std::list<Cursor> cursors;
  };

  static void call_all(const std::vector<Notify>& notifies) {
    for (const Notify& notify : notifies) (*notify)();
  }

 public:
  using Received = std::variant<T, broadcast::Lagged, broadcast::Empty, broadcast::Closed>;

  class Receiver;

  // Cheap to copy; the channel closes when the last copy (and the Broadcast) is gone.
  class Sender {
   public:
    Sender(const Sender& other) : state_(other.state_) { attach(); }
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(Sender other) noexcept {
      std::swap(state_, other.state_);
      return *this;
    }
    ~Sender() { detach(); }

    // Hands the item to every current receiver; returns how many there are. With none the
    // item is dropped: later subscribers never see earlier items.
    std::size_t send(T item) const {
      std::vector<Notify> notifies;
      std::size_t receivers;
      {
        std::lock_guard lock(state_->mutex);
        receivers = state_->cursors.size();
        if (receivers == 0) return 0;
        state_->ring[state_->tail % state_->ring.size()] = std::move(item);
        ++state_->tail;
        notifies = state_->take_notifies();
      }
      state_->changed.notify_all();
      call_all(notifies);
      return receivers;
    }

    Receiver subscribe() const { return Receiver(state_); }

    std::size_t receiver_count() const {
      std::lock_guard lock(state_->mutex);
      return state_->cursors.size();
    }

   private:
    friend class Broadcast;
    explicit Sender(std::shared_ptr<State> state) : state_(std::move(state)) { attach(); }

    void attach() {
      if (!state_) return;
      std::lock_guard lock(state_->mutex);
      ++state_->senders;
    }

    void detach() {
      if (!state_) return;
      std::vector<Notify> notifies;
      {
        std::lock_guard lock(state_->mutex);
        if (--state_->senders > 0) return;
        notifies = state_->take_notifies();
      }
      state_->changed.notify_all();
      call_all(notifies);
    }

    std::shared_ptr<State> state_;
  };

  // Reads the items sent after it was created. Move-only; meant for one owner at a time.
  class Receiver {
   public:
    Receiver(Receiver&& other) noexcept : state_(std::move(other.state_)), cursor_(other.cursor_) {}
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        release();
        state_ = std::move(other.state_);
        cursor_ = other.cursor_;
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { release(); }

    Received try_recv() {
      std::lock_guard lock(state_->mutex);
      return take(*cursor_);
    }

    // What skip_all() passed over: items still held, items lost to lag, and whether the
    // channel is closed.
    struct Skipped {
      std::uint64_t items = 0;
      std::uint64_t lost = 0;
      bool closed = false;
    };

    // Passes over everything waiting without copying it out, for a reader that only cares
    // that something arrived; arms the notify callback as a read that found nothing does.
    Skipped skip_all() {
      std::lock_guard lock(state_->mutex);
      State& s = *state_;
      Skipped skipped;
      const std::uint64_t oldest = s.oldest();
      if (cursor_->next < oldest) {
        skipped.lost = oldest - cursor_->next;
        cursor_->next = oldest;
      }
      skipped.items = s.tail - cursor_->next;
      cursor_->next = s.tail;
      cursor_->armed = true;
      skipped.closed = s.senders == 0;
      return skipped;
    }

    // Waits up to `timeout` for something to read; Empty when nothing came.
    template <class Rep, class Period>
    Received recv_for(std::chrono::duration<Rep, Period> timeout) {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_for(
          lock, timeout, [&] { return cursor_->next < state_->tail || state_->senders == 0; });
      return take(*cursor_);
    }

    // `notify` is called (on the sending thread, outside the channel's lock) once after a read
    // found nothing, at the next send or at the close; right away when something is already
    // waiting. So: drain with try_recv() until Empty, then wait for the call. It may still run
    // once after the receiver is gone or the callback replaced, so it must hold no plain
    // references to its owner.
    void set_notify(std::function<void()> notify) {
      auto shared = std::make_shared<const std::function<void()>>(std::move(notify));
      {
        std::lock_guard lock(state_->mutex);
        cursor_->notify = shared;
        bool ready = cursor_->next < state_->tail || state_->senders == 0;
        cursor_->armed = !ready;
        if (!ready) return;
      }
      (*shared)();
    }

   private:
    friend class Sender;
    explicit Receiver(std::shared_ptr<State> state) : state_(std::move(state)) {
      std::lock_guard lock(state_->mutex);
      cursor_ = state_->cursors.insert(state_->cursors.end(), Cursor{state_->tail});
    }

    // Under the lock.
    Received take(Cursor& cursor) {
      State& s = *state_;
      if (std::uint64_t oldest = s.oldest(); cursor.next < oldest) {
        broadcast::Lagged lagged{oldest - cursor.next};
        cursor.next = oldest;
        return lagged;
      }
      if (cursor.next < s.tail) {
        Received item(std::in_place_index<0>, *s.ring[cursor.next % s.ring.size()]);
        ++cursor.next;
        return item;
      }
      cursor.armed = true;
      if (s.senders == 0) return broadcast::Closed{};
      return broadcast::Empty{};
    }

    void release() {
      if (!state_) return;
      // Keeps the state (and its mutex) alive until the lock is released.
      std::shared_ptr<State> state = std::move(state_);
      std::lock_guard lock(state->mutex);
      state->cursors.erase(cursor_);
      // Nobody can read the held items any more (new receivers start at the tail).
      if (state->cursors.empty()) {
        for (auto& slot : state->ring) slot.reset();
      }
    }

    std::shared_ptr<State> state_;
    typename std::list<Cursor>::iterator cursor_;
  };

  // Holds the last `capacity` items (at least 1). The Broadcast itself counts as a sender.
  explicit Broadcast(std::size_t capacity) : sender_(std::make_shared<State>(capacity)) {}

  Sender sender() const { return sender_; }
  Receiver subscribe() const { return sender_.subscribe(); }
  std::size_t send(T item) const { return sender_.send(std::move(item)); }
  std::size_t receiver_count() const { return sender_.receiver_count(); }

 private:
  Sender sender_;
};

}  // namespace quorvel
