// Waiting in tests for something another thread or process brings about.
#ifndef TESTS_SUPPORT_EVENTUALLY_H_
#define TESTS_SUPPORT_EVENTUALLY_H_

#include <functional>

namespace testing_support {

// Polls `condition` every 20 ms for up to `seconds`; returns whether it became true. A passing
// test waits only as long as it takes, so the limit is generous.
bool eventually(const std::function<bool()>& condition, double seconds = 60);

}  // namespace testing_support

#endif  // TESTS_SUPPORT_EVENTUALLY_H_
