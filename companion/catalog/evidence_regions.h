// Where a review looked closely: the pixel rectangles of the native crops it sent, kept per
// stage in the `evidence_regions` table so the workbench can outline them in the loupe.
#ifndef COMPANION_CATALOG_EVIDENCE_REGIONS_H_
#define COMPANION_CATALOG_EVIDENCE_REGIONS_H_

#include <string>
#include <string_view>
#include <vector>

#include "companion/catalog/photo_row.h"
#include "vantrel/crops.h"

namespace companion {

class Store;

// The crops of one review stage ("first" or "assess"), as [left, top, right, bottom] pixels of
// the oriented photo, right and bottom exclusive.
struct EvidenceRegions {
  std::string stage;
  std::vector<vantrel::PixelBox> boxes;
};

// Records the crop boxes that `row`'s review sent at `stage`, for the bytes the row's
// fingerprint names; replaces what that stage held before. A "first" stage begins a review, so
// it also drops the regions of every other stage. Thread-safe (one catalog use). Throws
// DatabaseError.
void save_evidence_regions(Store& store, const PhotoRow& row, std::string_view stage,
                           const std::vector<vantrel::PixelBox>& boxes);

// The recorded regions of `row`, "first" before "assess", leaving out any recorded for other
// bytes than the row's fingerprint names (a photo changed and rescanned since). Empty when none.
// Thread-safe. Throws DatabaseError.
std::vector<EvidenceRegions> evidence_regions(Store& store, const PhotoRow& row);

}  // namespace companion

#endif  // COMPANION_CATALOG_EVIDENCE_REGIONS_H_
