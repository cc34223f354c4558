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
// `WouldBlock` is not a std::exception, so handlers that turn exceptions into answers let it
// pass; an attempt that sees it caught anyway (`catch (...)`) is abandoned all the same.
#pragma once

#include <functional>
#include <utility>

namespace quorvel::inline_attempt {

struct WouldBlock {};

// Whether the calling thread may wait: false inside an attempt and while its deferred effects
// run.
bool may_block();

// Inside an attempt, abandons it (throws WouldBlock); elsewhere does nothing.
void ensure_may_block();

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
