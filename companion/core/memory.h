// How the process keeps the memory it frees.
#ifndef COMPANION_CORE_MEMORY_H_
#define COMPANION_CORE_MEMORY_H_

#include <cstddef>

namespace companion {

// Keeps the buffers that working on photos frees (each a few megabytes: decoded strips,
// overviews, crops, detector inputs, evidence bodies) in the heap for the next photo instead of
// handing them back to the system: the page faults of fresh memory cost more than much of the
// arithmetic done on it. Buffers below 32 MiB come from the heap, and up to `kept_bytes` freed
// at the top of a heap stay there. Affects the whole process; call once at start, before the
// threads that allocate exist. Does nothing where the C library offers no such setting.
void keep_freed_memory(size_t kept_bytes);

// What the companion keeps at the top of a heap: a few photos' worth of such buffers.
inline constexpr size_t COMPANION_KEPT_BYTES = size_t{64} << 20;

}  // namespace companion

#endif  // COMPANION_CORE_MEMORY_H_
