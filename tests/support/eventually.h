// Waiting in tests for something another thread or process brings about.
#ifndef TESTS_SUPPORT_EVENTUALLY_H_
#define TESTS_SUPPORT_EVENTUALLY_H_

#include <functional>

namespace testing_support {

// How many times longer than elsewhere a test waits in this build: ThreadSanitizer runs every
// instrumented thread, the companion and service processes included, many times slower, so a
// wait that is generous elsewhere runs out there. 1 in every other build.
#if defined(__SANITIZE_THREAD__)
inline constexpr int WAIT_SCALE = 10;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr int WAIT_SCALE = 10;
#else
inline constexpr int WAIT_SCALE = 1;
#endif
#else
inline constexpr int WAIT_SCALE = 1;
#endif

// Polls `condition` every 20 ms for up to `seconds` (times WAIT_SCALE); returns whether it became
// true. A passing test waits only as long as it takes, so the limit is generous.
bool eventually(const std::function<bool()>& condition, double seconds = 60);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_EVENTUALLY_H_
