// Import of saved results: reads an exported "reviews.jsonl" back into the catalog for photos
// that have no saved review yet, after checking that their source bytes are the ones that were
// reviewed.
#ifndef COMPANION_TRANSFER_IMPORT_H_
#define COMPANION_TRANSFER_IMPORT_H_

#include <string>
#include <string_view>

#include "companion/catalog/store.h"

namespace companion {

// The largest import file read: 32 MiB.
inline constexpr uint64_t MAX_IMPORT_BYTES = 33554432;

// Imports the file at `path_value` (a leading "~" is the home folder) for the active photos of
// library `library_id` (every library when empty). Every line that is not blank is checked
// first; only then are the accepted photos written (result, first result, edits, status
// complete, empty error), each only if its status is still the one checked. Returns
// {"imported", "skipped": [{"line", "reason"}]} (line numbers count every line; reasons cut to
// 300 characters) and appends a "results_imported" event. Call under the application's file
// lock. Throws ValidationError "Choose an Ombriel reviews.jsonl file under 32 MB." for a link,
// a missing or non-regular file or one over 32 MiB, and "Choose the matching photo folder
// before importing saved results." when the library has no active photo. A catalog failure
// while writing leaves the photos written before it.
OrderedJson import_results(Store& store, std::string_view library_id, std::string_view path_value);

}  // namespace companion

#endif  // COMPANION_TRANSFER_IMPORT_H_
