/*
 * Tunes glibc's malloc for the whole process; setting these thresholds explicitly also switches
 * off glibc's own dynamic adjustment of them.
 */
#include "companion/core/memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace companion {

void keep_freed_memory(size_t kept_bytes, int heaps) {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept_bytes));
  ::mallopt(M_ARENA_MAX, heaps);
#else
  (void)kept_bytes;
  (void)heaps;
#endif
}

}  // namespace companion
