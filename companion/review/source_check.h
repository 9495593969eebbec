// The proof that a catalog photo's files are still byte for byte what the scan saw.
#ifndef COMPANION_REVIEW_SOURCE_CHECK_H_
#define COMPANION_REVIEW_SOURCE_CHECK_H_

#include <string_view>

#include "companion/catalog/photo_row.h"
#include "companion/files/files.h"
#include "vantrel/decode.h"

namespace companion {

// Hashes every source of `row` now (source_hashes under the row's library root) and returns the
// hashes when they equal the row's saved `source_hashes`. Throws ValidationError
// `changed_message` when any differs, FileSafetyError when a source is missing or unsafe, and
// ValidationError when the row's photo record is malformed. Thread-safe.
SourceHashes check_sources(const PhotoRow& row, std::string_view changed_message);

// The primary source of `row` decoded from one read of its bytes, hashed as they are decoded
// (vantrel::load_reduced's `digest`): in full, as load_image decodes it (`full` is then the
// image's own size), when `max_edge` is 0, else load_reduced to that edge; `admit` is asked
// before any pixel. Returned
// only when those bytes hash to the row's saved hash, so what is decoded is what the scan saw,
// whatever is swapped in under the name or written into the file meanwhile. Throws
// ValidationError `changed_message` when they do not (also when the decode failed on bytes the
// scan never saw), FileSafetyError for a missing or unsafe source, what the admission throws,
// and ImageLoadError when the scanned bytes do not decode. The other sources are not looked at
// (see check_other_sources). Thread-safe.
vantrel::ReducedImage decode_checked_primary(const PhotoRow& row, int max_edge,
                                             const vantrel::DecodeAdmission& admit,
                                             std::string_view changed_message);

// Hashes every source of `row` but its primary (a RAW's paired JPEG, sidecars) now and throws
// ValidationError `changed_message` unless each equals its saved hash; FileSafetyError when one
// is missing or unsafe. Nothing to do for a photo of one file. Thread-safe.
void check_other_sources(const PhotoRow& row, std::string_view changed_message);

}  // namespace companion

#endif  // COMPANION_REVIEW_SOURCE_CHECK_H_
