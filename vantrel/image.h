// The decoded photo and the region entries that travel between decoding, region choice,
// cropping and the review.
#ifndef VANTREL_IMAGE_H_
#define VANTREL_IMAGE_H_

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vantrel/pixel_blocks.h"

namespace vantrel {

// An allocator whose containers leave elements that are added without a value (resize(n))
// uninitialised. A decoded photo is tens of megabytes that the decoder writes whole; zero-filling
// them first cost a tenth of a decode. Copies and values given explicitly behave as usual.
// Buffers of PIXEL_BLOCK_MIN bytes and more are pixel blocks (vantrel/pixel_blocks.h).
template <typename T>
struct UninitialisedAllocator : std::allocator<T> {
  template <typename U>
  struct rebind {
    using other = UninitialisedAllocator<U>;
  };
  UninitialisedAllocator() = default;
  template <typename U>
  UninitialisedAllocator(const UninitialisedAllocator<U>&) noexcept {}

  T* allocate(size_t count) {
    if (count >= PIXEL_BLOCK_MIN / sizeof(T)) {
      return static_cast<T*>(take_pixel_block(count * sizeof(T)));
    }
    return std::allocator<T>::allocate(count);
  }
  void deallocate(T* place, size_t count) noexcept {
    if (count >= PIXEL_BLOCK_MIN / sizeof(T)) {
      give_back_pixel_block(place, count * sizeof(T));
    } else {
      std::allocator<T>::deallocate(place, count);
    }
  }

  template <typename U>
  void construct(U* place) noexcept {
    ::new (static_cast<void*>(place)) U;
  }
  template <typename U, typename... Args>
  void construct(U* place, Args&&... args) {
    ::new (static_cast<void*>(place)) U(std::forward<Args>(args)...);
  }
};

// Pixel bytes; resize() leaves new bytes unset, so whoever grows it writes every byte it adds.
using PixelBytes = std::vector<uint8_t, UninitialisedAllocator<uint8_t>>;

// A decoded photo: 8-bit RGB, full size, oriented for viewing, no metadata.
// `pixels` is row-major, 3 bytes per pixel, width * height * 3 bytes in all.
struct RgbImage {
  int width = 0;
  int height = 0;
  PixelBytes pixels;
};

// One place to look at in native detail. `box` is [ymin, xmin, ymax, xmax] in thousandths of
// the oriented photo's height (y) and width (x).
struct RegionEntry {
  std::array<double, 4> box{};
  std::optional<std::string> label;
};

}  // namespace vantrel

#endif  // VANTREL_IMAGE_H_
