// The proof that a catalog photo's files are still byte for byte what the scan saw.
#ifndef COMPANION_REVIEW_SOURCE_CHECK_H_
#define COMPANION_REVIEW_SOURCE_CHECK_H_

#include <string_view>

#include "companion/catalog/photo_row.h"
#include "companion/files/files.h"

namespace companion {

// Hashes every source of `row` now (source_hashes under the row's library root) and returns the
// hashes when they equal the row's saved `source_hashes`. Throws ValidationError
// `changed_message` when any differs, FileSafetyError when a source is missing or unsafe, and
// ValidationError when the row's photo record is malformed. Thread-safe.
SourceHashes check_sources(const PhotoRow& row, std::string_view changed_message);

// The primary source of `row` opened once through open_source, after the bytes behind that very
// descriptor hashed to the row's saved hash: decoding from it (vantrel::load_image) decodes
// exactly what was checked, whatever is swapped in under the name meanwhile. Throws as
// check_sources. The caller owns the handle. Thread-safe.
FileHandle open_checked_primary(const PhotoRow& row, std::string_view changed_message);

}  // namespace companion

#endif  // COMPANION_REVIEW_SOURCE_CHECK_H_
