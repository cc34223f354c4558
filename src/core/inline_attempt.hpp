// Answering on a thread that must never wait (an I/O thread, a gRPC callback thread) when
// everything the answer needs is already in memory, and handing the work to the blocking pool
// when it is not.
//
// An attempt runs the whole answer on the calling thread. Whatever would wait (borrowing a
// database connection, waiting for another thread's read) calls `ensure_may_block()` first,
// which inside an attempt throws `WouldBlock`: the attempt is abandoned and its caller runs the
// same work again where it may block. So that nothing happens twice, an attempt changes nothing
// outside itself until it has succeeded: the effects a request hands on (records for the writer
// thread, say) are given to `defer()`, which keeps them until the attempt ends well and runs them
// then; an abandoned attempt drops them. An attempt must therefore read only memory until it
// succeeds, and may produce an answer only from what it read.
//
// Work done on such a thread delays every other connection it serves, so an attempt also has a
// budget: costly work calls `charge()` with its estimate before doing it, and an attempt whose
// budget is spent is abandoned like one that would block. The work must then give the same
// answer wherever it runs, which it does when it depends only on what it reads.
//
// `WouldBlock` is not a std::exception, so handlers that turn exceptions into answers let it
// pass; an attempt that sees it caught anyway (`catch (...)`) is abandoned all the same.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace quorvel::inline_attempt {

struct WouldBlock {};

// Whether the calling thread may wait: false inside an attempt and while its deferred effects
// run.
bool may_block();

// Inside an attempt, abandons it (throws WouldBlock); elsewhere does nothing.
void ensure_may_block();

// The work one attempt may do, in units of about one byte of input scanned once (a regular
// expression search over a text costs a few units a byte, reading JSON text more). About a
// millisecond of work: past it an answer is worth the hand-over to the blocking pool.
inline constexpr std::uint64_t kWorkBudget = std::uint64_t{1} << 20;

// Inside an attempt, counts `units` of work about to be done against its budget and, once the
// budget is spent, abandons the attempt (throws WouldBlock) before the work is done. Elsewhere
// does nothing.
void charge(std::uint64_t units);

// Whether effects given to defer() wait for the attempt's end.
bool deferring();

// Inside an attempt, keeps `effect` until the attempt has succeeded; elsewhere runs it now. An
// effect runs on the attempt's thread and must not block (may_block() is false then).
void defer(std::function<void()> effect);

namespace detail {
// One attempt on this thread; attempts do not nest (an inner one runs as part of the outer).
class Scope {
 public:
  Scope();
  ~Scope();
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;

  bool outermost() const { return outermost_; }
  // Whether something refused to block during the attempt.
  bool abandoned() const;
  // Runs the deferred effects, in the order given.
  void commit();

 private:
  bool outermost_;
};
}  // namespace detail

// Runs `body` as an attempt. True when it ran to its end without needing to block (its deferred
// effects have then run); false when it was abandoned (its effects dropped), and the caller
// must run the work again where it may block.
template <class Body>
bool run(Body&& body) {
  detail::Scope scope;
  if (!scope.outermost()) {
    std::forward<Body>(body)();
    return true;
  }
  try {
    std::forward<Body>(body)();
  } catch (const WouldBlock&) {
    return false;
  }
  if (scope.abandoned()) return false;
  scope.commit();
  return true;
}

}  // namespace quorvel::inline_attempt
