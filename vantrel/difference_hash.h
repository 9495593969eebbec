// The difference hash of a small image: a 64-bit perceptual signature under which resized,
// recompressed or slightly retouched copies of one picture stay a few bits apart.
#ifndef VANTREL_DIFFERENCE_HASH_H_
#define VANTREL_DIFFERENCE_HASH_H_

#include <cstdint>
#include <string_view>

namespace vantrel {

// The version of the computation below. Signatures are compared only with signatures of the
// same version, so any change to it that can move a single bit must raise this number.
inline constexpr int64_t DIFFERENCE_HASH_VERSION = 1;

// The 64-bit difference hash of the JPEG `jpeg`: greyscale by the ITU-R 601-2 luma weights,
// reduced to 9 by 8 pixels with a Lanczos kernel, one bit per pixel of the first 8 columns (1
// when it is strictly brighter than its right neighbour), top-left first as bit 63. Stable for
// one build. Throws ValidationError "This thumbnail could not be read for comparison." when the
// bytes do not decode. Thread-safe.
uint64_t difference_hash(std::string_view jpeg);

}  // namespace vantrel

#endif  // VANTREL_DIFFERENCE_HASH_H_
