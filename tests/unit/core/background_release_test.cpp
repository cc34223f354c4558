#include "core/background_release.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::background_release_test {
namespace {

using namespace std::chrono_literals;

// Long enough never to expire on a slow machine; only reached when something is broken.
constexpr auto kPatience = 30s;

// Where and when each tracked object was freed.
struct Frees {
  std::mutex mutex;
  std::vector<std::thread::id> threads;
  std::promise<void> first;

  void record() {
    std::lock_guard lock(mutex);
    threads.push_back(std::this_thread::get_id());
    if (threads.size() == 1) first.set_value();
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return threads.size();
  }
};

// Records its freeing; with `hold`, its destructor waits until the future is ready.
class Tracked {
 public:
  explicit Tracked(Frees& frees, std::optional<std::shared_future<void>> hold = std::nullopt)
      : frees_(frees), hold_(std::move(hold)) {}
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  ~Tracked() {
    if (hold_) hold_->wait();
    frees_.record();
  }

 private:
  Frees& frees_;
  std::optional<std::shared_future<void>> hold_;
};

std::shared_ptr<const Tracked> tracked(
    Frees& frees, std::optional<std::shared_future<void>> hold = std::nullopt) {
  return std::make_shared<const Tracked>(frees, std::move(hold));
}

TEST(BackgroundReleaseTest, TheLastCopyLetGoFreesTheObjectOnTheReleaseThreadWithoutWaiting) {
  Frees frees;
  std::future<void> freed = frees.first.get_future();
  std::promise<void> finish;
  BackgroundRelease release;
  auto shared = release.hand_over(tracked(frees, finish.get_future().share()));
  auto copy = shared;

  shared.reset();
  EXPECT_EQ(frees.count(), 0u) << "a copy still holds it";
  // The object's destructor waits for `finish`: the thread letting go of the last copy must not.
  auto letting_go = std::async(std::launch::async, [&] {
    copy.reset();
    return std::this_thread::get_id();
  });
  EXPECT_EQ(letting_go.wait_for(kPatience), std::future_status::ready)
      << "letting go waited for the freeing";
  EXPECT_EQ(frees.count(), 0u);
  finish.set_value();
  ASSERT_EQ(freed.wait_for(kPatience), std::future_status::ready);
  const std::thread::id let_go_on = letting_go.get();
  std::lock_guard lock(frees.mutex);
  ASSERT_EQ(frees.threads.size(), 1u);
  EXPECT_NE(frees.threads[0], let_go_on);
  EXPECT_NE(frees.threads[0], std::this_thread::get_id());
}

TEST(BackgroundReleaseTest, AnotherOwnerKeepsTheObjectAfterTheHandedOverPointerGoes) {
  Frees frees;
  BackgroundRelease release;
  auto owner = tracked(frees);
  release.hand_over(owner).reset();
  // The release thread lets go of its reference and frees nothing.
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (owner.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(owner.use_count(), 1);
  EXPECT_EQ(frees.count(), 0u);
  owner.reset();
  EXPECT_EQ(frees.count(), 1u);
}

TEST(BackgroundReleaseTest, NothingHandedOverOutlivesTheReleaseOrIsFreedTwice) {
  Frees frees;
  std::promise<void> finish;
  std::shared_ptr<const Tracked> outliving;
  std::thread finisher;
  {
    BackgroundRelease release;
    // One the release thread is still freeing when the release ends, one waiting behind it.
    release.hand_over(tracked(frees, finish.get_future().share())).reset();
    release.hand_over(tracked(frees)).reset();
    outliving = release.hand_over(tracked(frees));
    finisher = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      finish.set_value();
    });
  }
  finisher.join();
  // The release freed both before it ended.
  EXPECT_EQ(frees.count(), 2u);
  // A pointer that outlives the release frees its object where it is let go.
  outliving.reset();
  std::lock_guard lock(frees.mutex);
  ASSERT_EQ(frees.threads.size(), 3u);
  EXPECT_EQ(frees.threads[2], std::this_thread::get_id());
}

}  // namespace
}  // namespace quorvel::background_release_test
