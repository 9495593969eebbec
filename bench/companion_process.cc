// The benchmarks run the companion's own code in this process, so the process keeps the memory
// it frees as the companion's does from the start of its main.
#include "companion/core/memory.h"

namespace {

[[maybe_unused]] const bool kept_as_the_companion_does = [] {
  companion::keep_freed_memory(companion::COMPANION_KEPT_BYTES, companion::COMPANION_HEAPS);
  return true;
}();

}  // namespace
