/*
 * Gives the whole process one shared clock, built on the first call and reading quorvel::now()
 * each time.
 */
#include "core/clock.hpp"

namespace quorvel {
namespace {

class SystemClock final : public Clock {
 public:
  Timestamp now() const override { return quorvel::now(); }
};

}  // namespace

const std::shared_ptr<const Clock>& system_clock() {
  static const std::shared_ptr<const Clock> clock = std::make_shared<SystemClock>();
  return clock;
}

}  // namespace quorvel
