// The share of the server SCIM requests may hold: how many run at once, how many wait and in
// which order, what a request gets when the queue is full or its wait runs out, and the frame's
// answer then.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "rest/identity/scim/scim_frame.hpp"
#include "rest/identity/scim/scim_work_gate.hpp"

namespace quorvel::testing::scim_work_gate_test {
namespace {

using namespace std::chrono_literals;
using rest::ScimWorkGate;

ScimWorkGate::Limits limits(std::size_t running, std::size_t waiting,
                            std::chrono::milliseconds patience = 10s) {
  return {.running = running, .waiting = waiting, .patience = patience};
}

TEST(ScimWorkGate, TheShareLeavesMostConnectionsAndThreadsToOthers) {
  struct Case {
    std::size_t connections;
    std::size_t threads;
    std::size_t running;
    std::size_t waiting;
  };
  for (const auto& c : std::vector<Case>{
           {5, 64, 2, 14},
           {1, 64, 1, 15},
           {2, 64, 1, 15},
           {20, 64, 9, 7},
           {5, 4, 2, 0},
           {0, 0, 1, 0},
       }) {
    SCOPED_TRACE(::testing::Message() << c.connections << " connections, " << c.threads);
    const auto share = ScimWorkGate::share_of(c.connections, c.threads);
    EXPECT_EQ(share.running, c.running);
    EXPECT_EQ(share.waiting, c.waiting);
  }
}

TEST(ScimWorkGate, RunsAFewAtOnceQueuesAFewMoreInArrivalOrderAndRefusesTheRest) {
  ScimWorkGate gate(limits(2, 3));
  auto first = gate.enter();
  auto second = gate.enter();
  ASSERT_TRUE(first && second);

  std::mutex mutex;
  std::vector<int> order;
  std::atomic<int> inside{0};
  std::atomic<int> most_inside{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 3; ++i) {
    waiters.emplace_back([&, i] {
      auto turn = gate.enter();
      ASSERT_TRUE(turn);
      const int now = ++inside;
      most_inside = std::max(most_inside.load(), now);
      {
        std::lock_guard lock(mutex);
        order.push_back(i);
      }
      std::this_thread::sleep_for(5ms);
      --inside;
    });
    // Each in the queue before the next arrives.
    while (gate.waiting() < static_cast<std::size_t>(i + 1)) std::this_thread::sleep_for(1ms);
  }
  // The queue is full: refused at once, not after a wait.
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_FALSE(gate.enter());
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  {
    std::lock_guard lock(mutex);
    EXPECT_TRUE(order.empty());
  }

  // One turn given back lets the waiters through one after the other.
  first.reset();
  for (auto& waiter : waiters) waiter.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_EQ(most_inside.load(), 1);

  // Everything given back: both turns are free again, and no more.
  second.reset();
  auto again = gate.enter();
  auto and_again = gate.enter();
  EXPECT_TRUE(again && and_again);
}

TEST(ScimWorkGate, AWaitThatOutlastsThePatienceGetsNoTurnAndLeavesTheQueue) {
  ScimWorkGate gate(limits(1, 1, 50ms));
  auto held = gate.enter();
  ASSERT_TRUE(held);
  EXPECT_FALSE(gate.enter());
  // Its place is free for the next one, which the turn given back lets in.
  std::optional<ScimWorkGate::Turn> later;
  std::thread waiter([&] { later = gate.enter(); });
  std::this_thread::sleep_for(20ms);
  held.reset();
  waiter.join();
  EXPECT_TRUE(later);
}

TEST(ScimWorkGate, AFullGateTurnsNoUnauthenticatedCallerAway) {
  auto gate = std::make_shared<ScimWorkGate>(limits(1, 0));
  auto held = gate->enter();
  ASSERT_TRUE(held);
  // No token, so no lookup and no pool needed: the caller is told to authenticate, not to wait.
  rest::ScimFrame frame;
  frame.work_gate = gate;
  http::Request request;
  request.method = "GET";
  bool ran = false;
  const auto response =
      rest::run_scim_request(frame, request, rest::ScimBody::None,
                             [&](const rest::ScimRequestContext&, const logic::ScimCaller&,
                                 const json::Json*) -> logic::ScimResult<http::Response> {
                               ran = true;
                               return http::Response::empty(204);
                             });
  EXPECT_FALSE(ran);
  EXPECT_EQ(response.status, 401u);
  EXPECT_EQ(response.headers.get("Content-Type"), "application/scim+json");
}

}  // namespace
}  // namespace quorvel::testing::scim_work_gate_test
