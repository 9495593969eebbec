/*
 * Holds a wall clock, a steady clock and a table of variables, which stand still until advance()
 * or set() changes them; one mutex guards the methods, so a test may change values while another
 * thread reads them.
 */
#include "tests/support/manual_env.h"

namespace testing_support {

ManualEnv::ManualEnv()
    : wall_(std::chrono::system_clock::now()), steady_(std::chrono::steady_clock::now()) {}

std::chrono::system_clock::time_point ManualEnv::wall_now() {
  std::scoped_lock hold(lock_);
  return wall_;
}

std::chrono::steady_clock::time_point ManualEnv::steady_now() {
  std::scoped_lock hold(lock_);
  return steady_;
}

std::optional<std::string> ManualEnv::variable(std::string_view name) {
  std::scoped_lock hold(lock_);
  auto found = variables_.find(name);
  if (found == variables_.end()) return std::nullopt;
  return found->second;
}

void ManualEnv::advance(std::chrono::steady_clock::duration step) {
  std::scoped_lock hold(lock_);
  steady_ += step;
  // The cast converts to the wall clock's own tick, dropping any finer fraction of the step.
  wall_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(step);
}

void ManualEnv::set(const std::string& name, std::optional<std::string> value) {
  std::scoped_lock hold(lock_);
  if (value) {
    variables_[name] = *value;
  } else {
    variables_.erase(name);
  }
}

}  // namespace testing_support
