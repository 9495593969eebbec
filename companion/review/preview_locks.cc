#include "companion/review/preview_locks.h"

#include <stdexcept>

namespace companion {

std::mutex& PreviewLocks::of(std::string_view id) {
  const char digit = id.empty() ? '\0' : id.front();
  if (digit >= '0' && digit <= '9') return locks_[digit - '0'];
  if (digit >= 'a' && digit <= 'f') return locks_[digit - 'a' + 10];
  throw std::out_of_range("A photo id starts with a hexadecimal digit.");
}

}  // namespace companion
