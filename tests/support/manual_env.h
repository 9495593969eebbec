// An Env whose clocks move only when a test moves them and whose variables are set by the test.
#ifndef TESTS_SUPPORT_MANUAL_ENV_H_
#define TESTS_SUPPORT_MANUAL_ENV_H_

#include <map>
#include <mutex>

#include "companion/core/env.h"

namespace testing_support {

class ManualEnv final : public companion::Env {
 public:
  // Both clocks start at the real time of construction.
  ManualEnv();

  std::chrono::system_clock::time_point wall_now() override;
  std::chrono::steady_clock::time_point steady_now() override;
  std::optional<std::string> variable(std::string_view name) override;

  // Moves both clocks forward by `step`.
  void advance(std::chrono::steady_clock::duration step);
  // Sets (or, with nullopt, unsets) a variable seen by variable(); the process is untouched.
  void set(const std::string& name, std::optional<std::string> value);

 private:
  std::mutex lock_;
  std::chrono::system_clock::time_point wall_;
  std::chrono::steady_clock::time_point steady_;
  std::map<std::string, std::string, std::less<>> variables_;
};

}  // namespace testing_support

#endif  // TESTS_SUPPORT_MANUAL_ENV_H_
