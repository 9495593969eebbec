// The process's clocks and environment variables behind one interface, so that code which
// measures lifetimes or reads settings can be run by tests on a clock they move themselves.
#ifndef COMPANION_CORE_ENV_H_
#define COMPANION_CORE_ENV_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace companion {

class Env {
 public:
  virtual ~Env() = default;

  // The real clocks and the process's environment. Lives as long as the process; thread-safe.
  static Env& system();

  // Wall-clock time, for times a user sees or that outlive the process.
  virtual std::chrono::system_clock::time_point wall_now() = 0;
  // Monotonic time, for deadlines and lifetimes inside the process.
  virtual std::chrono::steady_clock::time_point steady_now() = 0;
  // The environment variable `name`, or nullopt when it is not set.
  virtual std::optional<std::string> variable(std::string_view name) = 0;
};

}  // namespace companion

#endif  // COMPANION_CORE_ENV_H_
