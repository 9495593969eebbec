// The public view of a catalog photo: the one shape in which every photo answer of the local
// API shows a photo to the workbench.
#ifndef COMPANION_API_PUBLIC_PHOTO_H_
#define COMPANION_API_PUBLIC_PHOTO_H_

#include "companion/catalog/photo_row.h"

namespace companion {

using OrderedJson = nlohmann::ordered_json;

struct PhotoView {
  bool detail = false;       // add the detail members
  bool top_quality = false;  // the photo is on a valid Top quality shortlist
};
// `row` as an object with, in this order: id, library_id, relative_path, status, format and
// paired (from the inventory record; "" and false when missing), effective, edited (the edits
// record is present and not empty), error, updated, top_quality (as `view` says), processing_mode,
// credit_quote_units and pricing_version (the saved pricing terms), marks (the culling marks). With
// `view.detail`, then: result and initial_result (the current and the first assessment, or null),
// edits, source_sha256, source_paths, root and camera (the camera facts, each null when unknown).
// Throws ValidationError for saved pricing terms that are not valid. Pure; thread-safe.
OrderedJson public_photo(const PhotoRow& row, PhotoView view = {});

}  // namespace companion

#endif  // COMPANION_API_PUBLIC_PHOTO_H_
