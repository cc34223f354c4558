// Freeing large shared objects on a thread of their own.
//
// An object that many threads share through std::shared_ptr is freed by whichever thread lets go
// of the last reference. When readers keep a copy until they move on to a newer object (an
// evaluation snapshot, say), that thread is a reader, and the request it serves waits while a
// snapshot of thousands of flags is taken apart. A pointer made by `hand_over` instead gives the
// object to the release thread when its last reference goes, and that thread frees it.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace quorvel {

class BackgroundRelease {
 public:
  BackgroundRelease();
  // Frees what was handed over and not yet freed. Pointers of `hand_over` that outlive it free
  // their object on the thread that lets go of them, as plain shared pointers do.
  ~BackgroundRelease();
  BackgroundRelease(const BackgroundRelease&) = delete;
  BackgroundRelease& operator=(const BackgroundRelease&) = delete;

  // A pointer to the object `owner` holds; once it and every copy of it are gone, `owner` goes to
  // the release thread. Other owners of the object, if any, keep it alive as before.
  template <class T>
  std::shared_ptr<T> hand_over(std::shared_ptr<T> owner) {
    T* object = owner.get();
    return std::shared_ptr<T>(object, Deleter{state_, std::move(owner)});
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wanted;
    std::vector<std::shared_ptr<const void>> waiting;
    bool open = true;
  };
  struct Deleter {
    std::shared_ptr<State> state;
    std::shared_ptr<const void> owner;
    template <class T>
    void operator()(T*) {
      give(state, std::move(owner));
    }
  };
  static void give(const std::shared_ptr<State>& state, std::shared_ptr<const void> owner);
  void run();

  std::shared_ptr<State> state_ = std::make_shared<State>();
  std::thread thread_;
};

}  // namespace quorvel
