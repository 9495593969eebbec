// How the process keeps the memory it frees.
#ifndef COMPANION_CORE_MEMORY_H_
#define COMPANION_CORE_MEMORY_H_

#include <cstddef>

namespace companion {

// Keeps the buffers that working on photos frees (each a few megabytes: decoded strips,
// overviews, crops, detector inputs, evidence bodies) in the heap for the next photo instead of
// handing them back to the system: the page faults of fresh memory cost more than much of the
// arithmetic done on it. Buffers below 32 MiB come from the heap; up to `kept_bytes` freed at
// the top of a heap stay there; every thread allocates from one of at most `heaps` heaps, as
// each heap keeps its own freed memory (and a thread's own heap is unmapped once empty).
// Affects the whole process; call once at start, before the threads that allocate exist. Does
// nothing where the C library offers no such setting.
void keep_freed_memory(size_t kept_bytes, int heaps);

// What the companion keeps: a few photos' worth of such buffers in each of two heaps, one per
// review worker. With a heap per thread, forty thumbnails prepared at once kept 1.7 GB.
inline constexpr size_t COMPANION_KEPT_BYTES = size_t{64} << 20;
inline constexpr int COMPANION_HEAPS = 2;

}  // namespace companion

#endif  // COMPANION_CORE_MEMORY_H_
