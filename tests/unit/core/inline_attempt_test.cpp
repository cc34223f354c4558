#include "core/inline_attempt.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

// Named after the file: its helpers stay apart from those of the files it is batched with.
namespace quorvel::inline_attempt_test {
namespace {

namespace attempt = quorvel::inline_attempt;

struct Phase {
  bool may_block;
  bool deferring;
  bool operator==(const Phase&) const = default;
};

Phase phase() { return {attempt::may_block(), attempt::deferring()}; }

void PrintTo(const Phase& p, std::ostream* os) {
  *os << "{may_block=" << p.may_block << ", deferring=" << p.deferring << "}";
}

constexpr Phase kFree{.may_block = true, .deferring = false};
constexpr Phase kAttempting{.may_block = false, .deferring = true};
constexpr Phase kCommitting{.may_block = false, .deferring = false};

// The thread is back where it was before any attempt: effects run at once, nothing refuses.
void expect_thread_is_free() {
  EXPECT_EQ(phase(), kFree);
  std::vector<int> ran;
  attempt::defer([&] { ran.push_back(1); });
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_NO_THROW(attempt::ensure_may_block());
}

TEST(InlineAttemptTest, ASuccessfulAttemptRunsItsEffectsOnceInOrderAfterTheBody) {
  std::vector<std::string> seen;
  const bool done = attempt::run([&] {
    attempt::defer([&] { seen.push_back("first"); });
    seen.push_back("body");
    attempt::defer([&] { seen.push_back("second"); });
    attempt::defer([&] { seen.push_back("third"); });
    seen.push_back("body end");
  });
  EXPECT_TRUE(done);
  EXPECT_EQ(seen, (std::vector<std::string>{"body", "body end", "first", "second", "third"}));
  expect_thread_is_free();
  EXPECT_EQ(seen.size(), 5u);
}

// Every way an attempt can end without succeeding drops what it deferred: none of it runs then,
// nor with a later attempt on the same thread.
TEST(InlineAttemptTest, AnAbandonedAttemptDropsItsEffectsForGood) {
  struct Case {
    const char* name;
    std::function<void()> after_defer;
  };
  const std::vector<Case> cases = {
      {"refused to block", [] { attempt::ensure_may_block(); }},
      {"refusal swallowed by a catch-all",
       [] {
         try {
           attempt::ensure_may_block();
         } catch (...) {
         }
         // The body goes on as if nothing happened and even defers more.
         attempt::defer([] { ADD_FAILURE() << "effect deferred after the refusal ran"; });
       }},
      {"refusal swallowed deep inside a nested attempt",
       [] {
         attempt::run([] {
           try {
             attempt::ensure_may_block();
           } catch (...) {
           }
         });
       }},
      {"refused inside a nested attempt", [] { attempt::run([] { attempt::ensure_may_block(); }); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    int dropped = 0;
    const bool done = attempt::run([&] {
      attempt::defer([&] { ++dropped; });
      c.after_defer();
    });
    EXPECT_FALSE(done);
    EXPECT_EQ(dropped, 0);

    // The next attempt on this thread starts clean: it succeeds and runs only its own effects.
    int kept = 0;
    EXPECT_TRUE(attempt::run([&] { attempt::defer([&] { ++kept; }); }));
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(dropped, 0);
    expect_thread_is_free();
  }
}

TEST(InlineAttemptTest, ARefusalEndsTheBodyWhereItIsRaised) {
  bool went_on = false;
  EXPECT_FALSE(attempt::run([&] {
    attempt::ensure_may_block();
    went_on = true;
  }));
  EXPECT_FALSE(went_on);
}

// WouldBlock must pass the handlers that turn any std::exception into an answer.
TEST(InlineAttemptTest, TheRefusalIsNoStandardException) {
  bool caught_as_std = false;
  EXPECT_FALSE(attempt::run([&] {
    try {
      attempt::ensure_may_block();
    } catch (const std::exception&) {
      caught_as_std = true;
    }
  }));
  EXPECT_FALSE(caught_as_std);
}

TEST(InlineAttemptTest, OutsideAnAttemptEffectsRunAtOnceAndNothingRefuses) {
  std::vector<int> ran;
  attempt::defer([&] { ran.push_back(1); });
  EXPECT_EQ(ran, std::vector<int>{1});
  EXPECT_NO_THROW(attempt::ensure_may_block());
  EXPECT_EQ(phase(), kFree);
}

// Another thread is not in this thread's attempt: it may block and its effects run at once.
TEST(InlineAttemptTest, AnAttemptBelongsToItsOwnThread) {
  Phase other{};
  bool other_refused = false;
  int other_effects = 0;
  EXPECT_TRUE(attempt::run([&] {
    std::thread([&] {
      other = phase();
      attempt::defer([&] { ++other_effects; });
      try {
        attempt::ensure_may_block();
      } catch (...) {
        other_refused = true;
      }
    }).join();
    // Ran on the other thread before this attempt ended.
    EXPECT_EQ(other_effects, 1);
  }));
  EXPECT_EQ(other, kFree);
  EXPECT_FALSE(other_refused);
  EXPECT_EQ(other_effects, 1);
}

TEST(InlineAttemptTest, ANestedAttemptRunsAsPartOfTheOuterOne) {
  std::vector<std::string> seen;
  bool inner_result = false;
  const bool outer_result = attempt::run([&] {
    attempt::defer([&] { seen.push_back("outer effect"); });
    inner_result = attempt::run([&] {
      EXPECT_EQ(phase(), kAttempting);
      attempt::defer([&] { seen.push_back("inner effect"); });
      seen.push_back("inner body");
    });
    // The inner attempt's effects wait for the outer one to succeed.
    seen.push_back("outer body end");
    EXPECT_EQ(phase(), kAttempting);
  });
  EXPECT_TRUE(inner_result);
  EXPECT_TRUE(outer_result);
  EXPECT_EQ(seen, (std::vector<std::string>{"inner body", "outer body end", "outer effect",
                                            "inner effect"}));
  expect_thread_is_free();
}

// The work budget: what an attempt charges adds up over the attempt (nested ones included) and
// the charge that passes the budget abandons it before that work is done; the next attempt
// starts with the whole budget; outside an attempt and while effects run nothing is counted.
TEST(InlineAttemptTest, AnAttemptIsAbandonedByTheChargeThatPassesItsBudget) {
  struct Case {
    const char* name;
    std::vector<std::uint64_t> charges;
    bool done;
    std::size_t charges_done;  // how many charges were followed by their work
  };
  constexpr auto kBudget = attempt::kWorkBudget;
  const std::vector<Case> cases = {
      {"nothing charged", {}, true, 0},
      {"exactly the budget", {kBudget / 2, kBudget / 2}, true, 2},
      {"one unit past it", {kBudget / 2, kBudget / 2, 1}, false, 2},
      {"one charge past it", {kBudget + 1, 1}, false, 0},
      {"an estimate that would wrap the sum", {1, UINT64_MAX}, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::size_t charges_done = 0;
    int effects = 0;
    const bool done = attempt::run([&] {
      attempt::defer([&] { ++effects; });
      for (const std::uint64_t units : c.charges) {
        attempt::charge(units);
        ++charges_done;
      }
    });
    EXPECT_EQ(done, c.done);
    EXPECT_EQ(charges_done, c.charges_done);
    EXPECT_EQ(effects, c.done ? 1 : 0);
    // The next attempt has its whole budget again.
    EXPECT_TRUE(attempt::run([&] { attempt::charge(kBudget); }));
    expect_thread_is_free();
  }

  // A nested attempt spends the outer one's budget.
  EXPECT_FALSE(attempt::run([&] {
    attempt::charge(kBudget);
    attempt::run([] { attempt::charge(1); });
  }));
  // Outside an attempt, and while its effects run, work is not counted.
  EXPECT_NO_THROW(attempt::charge(UINT64_MAX));
  EXPECT_TRUE(attempt::run([&] {
    attempt::defer([] {
      attempt::charge(UINT64_MAX);
      attempt::charge(UINT64_MAX);
    });
  }));
  expect_thread_is_free();
}

TEST(InlineAttemptTest, PhasesInsideDuringCommitAndAfter) {
  EXPECT_EQ(phase(), kFree);
  Phase in_body{};
  std::vector<Phase> in_effects;
  EXPECT_TRUE(attempt::run([&] {
    in_body = phase();
    attempt::defer([&] { in_effects.push_back(phase()); });
    attempt::defer([&] { in_effects.push_back(phase()); });
  }));
  EXPECT_EQ(in_body, kAttempting);
  EXPECT_EQ(in_effects, (std::vector<Phase>{kCommitting, kCommitting}));
  EXPECT_EQ(phase(), kFree);

  EXPECT_FALSE(attempt::run([] { attempt::ensure_may_block(); }));
  EXPECT_EQ(phase(), kFree);
}

// While effects run the thread still must not wait, but nothing is left to abandon: a refusal
// there is no refusal, and an effect that defers another runs it at once, before the next one.
TEST(InlineAttemptTest, DuringCommitDeferRunsAtOnceAndNothingRefuses) {
  std::vector<std::string> seen;
  bool refused = false;
  EXPECT_TRUE(attempt::run([&] {
    attempt::defer([&] {
      seen.push_back("first");
      attempt::defer([&] { seen.push_back("deferred by first"); });
      seen.push_back("first end");
    });
    attempt::defer([&] {
      try {
        attempt::ensure_may_block();
      } catch (...) {
        refused = true;
      }
      seen.push_back("second");
    });
  }));
  EXPECT_FALSE(refused);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "deferred by first", "first end", "second"}));
  expect_thread_is_free();
}

// An attempt that ends by another exception lets it through, runs none of its effects and
// leaves the thread free.
TEST(InlineAttemptTest, AnotherExceptionPassesAndLeavesTheThreadFree) {
  int ran = 0;
  EXPECT_THROW(attempt::run([&] {
                 attempt::defer([&] { ++ran; });
                 throw std::runtime_error("boom");
               }),
               std::runtime_error);
  EXPECT_EQ(ran, 0);
  expect_thread_is_free();
  EXPECT_TRUE(attempt::run([&] { attempt::defer([&] { ++ran; }); }));
  EXPECT_EQ(ran, 1);
}

// The capacity kept between attempts must not carry effects over: many attempts on one thread,
// alternately abandoned and successful, run exactly the effects of the successful ones.
TEST(InlineAttemptTest, RepeatedAttemptsOnOneThreadRunOnlyTheirOwnEffects) {
  std::vector<int> ran;
  for (int i = 0; i < 50; ++i) {
    const bool abandon = i % 2 == 1;
    const bool done = attempt::run([&, i] {
      for (int k = 0; k < i % 7 + 1; ++k) attempt::defer([&ran, i] { ran.push_back(i); });
      if (abandon) attempt::ensure_may_block();
    });
    EXPECT_EQ(done, !abandon) << i;
  }
  std::vector<int> expected;
  for (int i = 0; i < 50; i += 2) {
    for (int k = 0; k < i % 7 + 1; ++k) expected.push_back(i);
  }
  EXPECT_EQ(ran, expected);
}

}  // namespace
}  // namespace quorvel::inline_attempt_test
