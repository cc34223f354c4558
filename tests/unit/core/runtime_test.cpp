#include "core/runtime.hpp"

#include <gtest/gtest.h>
#include <sched.h>

#include <thread>
#include <vector>

namespace quorvel {
namespace {

// The I/O threads and the fan-out's writers are as many as the processors the process may use:
// a restricted affinity (taskset, a container's cpuset) counts only its own processors.
TEST(RuntimeTest, UsableProcessorsFollowTheAffinity) {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
  std::vector<int> cpus;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) cpus.push_back(cpu);
  }
  EXPECT_EQ(usable_processors(), cpus.size());
  for (std::size_t count : {std::size_t{1}, std::size_t{2}}) {
    if (count > cpus.size()) continue;
    SCOPED_TRACE(count);
    std::size_t seen = 0;
    std::thread restricted([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (std::size_t i = 0; i < count; ++i) CPU_SET(cpus[i], &set);
      ASSERT_EQ(sched_setaffinity(0, sizeof(set), &set), 0);
      seen = usable_processors();
    });
    restricted.join();
    EXPECT_EQ(seen, count);
  }
}

// A server started under a cpuset of one processor runs one I/O thread, not one per processor
// of the machine.
TEST(RuntimeTest, IoThreadsFollowTheAffinity) {
  std::size_t threads = 0;
  std::thread restricted([&] {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof(allowed), &allowed), 0);
    int first = 0;
    while (!CPU_ISSET(first, &allowed)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof(one), &one), 0);
    threads = Runtime().io_thread_count();
  });
  restricted.join();
  EXPECT_EQ(threads, 1u);
  EXPECT_EQ(Runtime({.io_threads = 3}).io_thread_count(), 3u);
}

}  // namespace
}  // namespace quorvel
