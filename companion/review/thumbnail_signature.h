// The thumbnail signatures by which the Perfect Shot ranking tells near-duplicates apart and
// grouping joins frames that look alike: the difference hash (vantrel/difference_hash.h) of each
// photo's cached thumbnail, kept in the catalog (catalog/photo_signatures.h) so that a thumbnail
// is decoded for it at most once per version of its sources. The image preparer keeps it for
// every thumbnail made through it, at low priority once the images waited for are made; a
// ranking makes the ones still missing.
#ifndef COMPANION_REVIEW_THUMBNAIL_SIGNATURE_H_
#define COMPANION_REVIEW_THUMBNAIL_SIGNATURE_H_

#include <cstdint>

#include "companion/catalog/photo_row.h"
#include "companion/catalog/store.h"

namespace companion {

// The difference hash of `row`'s small thumbnail (the cached one, made and cached when
// missing), computed now and kept for the row's fingerprint. Throws what preview() throws
// (ImageLoadError when the thumbnail must be remade and the photo no longer decodes) and
// ValidationError "This thumbnail could not be read for comparison." when the cached bytes do
// not decode. The caller holds the photo's preview lock.
uint64_t perceptual_signature(Store& store, const PhotoRow& row);

}  // namespace companion

#endif  // COMPANION_REVIEW_THUMBNAIL_SIGNATURE_H_
