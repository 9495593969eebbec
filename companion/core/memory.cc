#include "companion/core/memory.h"

#ifdef __GLIBC__
#include <malloc.h>
#endif

namespace companion {

void keep_freed_memory(size_t kept_bytes) {
#ifdef __GLIBC__
  ::mallopt(M_MMAP_THRESHOLD, 32 << 20);
  ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(kept_bytes));
#else
  (void)kept_bytes;
#endif
}

}  // namespace companion
