/*
 * Derives a photo's hash from its preview, hands it to the store, then returns it.
 */
#include "companion/review/thumbnail_signature.h"

#include "companion/catalog/photo_signatures.h"
#include "companion/review/previews.h"
#include "vantrel/difference_hash.h"

namespace companion {

uint64_t perceptual_signature(Store& store, const PhotoRow& row) {
  const uint64_t signature = vantrel::difference_hash(preview(store, row, false));
  // Not reached when the line above throws, so no failed hash is kept.
  keep_signature(store, row.id, row.fingerprint, signature);
  return signature;
}

}  // namespace companion
