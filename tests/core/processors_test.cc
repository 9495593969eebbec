#include "companion/core/processors.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sched.h>
#endif

namespace companion {
namespace {

#ifdef __linux__
// A process held to some of the machine's processors (taskset, a container's cpuset) counts
// those, not the machine's.
TEST(UsableProcessors, CountTheProcessorsThisProcessMayRunOn) {
  cpu_set_t before;
  ASSERT_EQ(::sched_getaffinity(0, sizeof before, &before), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &before)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const int held = usable_processors();
  ASSERT_EQ(::sched_setaffinity(0, sizeof before, &before), 0);
  EXPECT_EQ(held, 1);
  EXPECT_EQ(usable_processors(), CPU_COUNT(&before));
}
#endif

}  // namespace
}  // namespace companion
