/*
 * Polls a condition against a steady-clock deadline, sleeping between tries.
 */
#include "tests/support/eventually.h"

#include <chrono>
#include <thread>

namespace testing_support {

bool eventually(const std::function<bool()>& condition, double seconds) {
  auto deadline =
      std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds * WAIT_SCALE);
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A last check catches a condition that came true during the final sleep.
  return condition();
}

}  // namespace testing_support
