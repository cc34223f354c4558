// Holds the only thread of a blocking pool until released (or destroyed): what a request still
// answers meanwhile was answered without the pool.
#pragma once

#include <future>
#include <memory>

#include "core/blocking_pool.hpp"

namespace quorvel::testing {

class HeldPool {
 public:
  explicit HeldPool(BlockingPool& pool) {
    auto started = std::make_shared<std::promise<void>>();
    auto holding = started->get_future();
    pool.post([started, release = release_.get_future().share()] {
      started->set_value();
      release.wait();
    });
    holding.wait();
  }
  ~HeldPool() { release(); }
  HeldPool(const HeldPool&) = delete;
  HeldPool& operator=(const HeldPool&) = delete;

  void release() {
    if (released_) return;
    released_ = true;
    release_.set_value();
  }

 private:
  std::promise<void> release_;
  bool released_ = false;
};

}  // namespace quorvel::testing
