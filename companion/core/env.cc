/*
 * Backs the environment interface with the real clocks and getenv, through one shared object that
 * holds no state of its own.
 */
#include "companion/core/env.h"

#include <cstdlib>

namespace companion {
namespace {

class SystemEnv final : public Env {
 public:
  std::chrono::system_clock::time_point wall_now() override {
    return std::chrono::system_clock::now();
  }
  std::chrono::steady_clock::time_point steady_now() override {
    return std::chrono::steady_clock::now();
  }
  std::optional<std::string> variable(std::string_view name) override {
    // getenv needs a null-terminated name, which a view does not promise, hence the copy. A
    // variable set to nothing yields an empty string, not nullopt.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  }
};

}  // namespace

Env& Env::system() {
  static SystemEnv* env = new SystemEnv;  // never destroyed: threads may outlive main
  return *env;
}

}  // namespace companion
