// Difference-hash signatures of photos' cached thumbnails, by which the Perfect Shot ranking
// tells near-duplicates apart and grouping joins frames that look alike.
#ifndef COMPANION_CURATION_SIGNATURE_H_
#define COMPANION_CURATION_SIGNATURE_H_

#include <cstdint>
#include <string_view>

#include "companion/catalog/photo_row.h"
#include "companion/catalog/store.h"

namespace companion {

// The 64-bit difference hash of the JPEG `jpeg`: greyscale by the ITU-R 601-2 luma weights,
// reduced to 9 by 8 pixels with a Lanczos kernel, one bit per pixel of the first 8 columns (1
// when it is strictly brighter than its right neighbour), top-left first as bit 63. Stable for
// one build. Throws ValidationError "This thumbnail could not be read for comparison." when the
// bytes do not decode. Thread-safe.
uint64_t difference_hash(std::string_view jpeg);

// The difference hash of `row`'s small thumbnail (the cached one, made and cached when missing).
// Throws what preview() throws (ImageLoadError when the thumbnail must be remade and the photo
// no longer decodes) and what difference_hash throws. The caller holds the photo's preview lock.
uint64_t perceptual_signature(Store& store, const PhotoRow& row);

}  // namespace companion

#endif  // COMPANION_CURATION_SIGNATURE_H_
