// Memory for the large pixel buffers of decoded photos, kept between one photo and the next.
#ifndef VANTREL_PIXEL_BLOCKS_H_
#define VANTREL_PIXEL_BLOCKS_H_

#include <cstddef>

namespace vantrel {

// Buffers of at least this many bytes are pixel blocks; smaller ones come from the heap.
inline constexpr size_t PIXEL_BLOCK_MIN = size_t{8} << 20;

// Blocks given back and kept for the next buffer of the same rounded size, at most: one per
// photo that is decoded at a time in the usual case (two review workers).
inline constexpr int KEPT_PIXEL_BLOCKS = 2;

// Returns `bytes` (at least PIXEL_BLOCK_MIN) of writable memory, aligned to 2 MiB, with
// unspecified content: a kept block of the same size rounded up to 2 MiB when there is one,
// otherwise a new mapping asked for 2 MiB pages, so that a decoded photo written page by page
// costs a few dozen page faults instead of tens of thousands. Throws std::bad_alloc when no
// memory is left. Thread-safe.
void* take_pixel_block(size_t bytes);

// Gives back a block that take_pixel_block(`bytes`) returned. It is kept, its pages left for
// the kernel to reclaim under memory pressure (MADV_FREE); beyond KEPT_PIXEL_BLOCKS kept, the
// one kept longest is unmapped. A photo decoded into a kept block touches no new page,
// which spares both the kernel's zeroing and, on a virtual machine, the host's fault. Thread-safe.
void give_back_pixel_block(void* block, size_t bytes) noexcept;

// Unmaps every kept block, as a memory measurement that starts from nothing held needs.
// Thread-safe.
void drop_kept_pixel_blocks() noexcept;

}  // namespace vantrel

#endif  // VANTREL_PIXEL_BLOCKS_H_
