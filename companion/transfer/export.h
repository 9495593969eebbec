// Export of saved reviews into a new, timestamped folder outside the photo folder: one JSON
// line per photo ("reviews.jsonl"), a spreadsheet table ("reviews.csv"), XMP sidecar copies
// ("xmp/", mirroring the library's folders), "Read me.txt" and "manifest.json", written last,
// listing every file with its size and SHA-256. Camera files and the sidecars beside them are
// only read, never written.
#ifndef COMPANION_TRANSFER_EXPORT_H_
#define COMPANION_TRANSFER_EXPORT_H_

#include <string>
#include <string_view>
#include <vector>

#include "companion/catalog/photo_row.h"
#include "companion/catalog/store.h"
#include "companion/core/env.h"

namespace companion {

// The export record of one photo, the line "reviews.jsonl" keeps for it: format_version,
// application, relative_path, source_paths, source_sha256, result, initial_result, edits,
// effective, top_quality and exported_at (`exported_at` as given).
Json record(const PhotoRow& row, bool top_quality, const std::string& exported_at);

// A spreadsheet cell for `value`: empty text for a missing, null, false, zero or empty value,
// "True" for true, the text of anything else; text that starts (after leading white space) with
// "=", "+", "-" or "@", or starts with a tab, carriage return or line feed, gets an apostrophe
// in front so that spreadsheets never read it as a formula.
std::string csv_cell(const Json& value);

// The assessment a photo's sidecar copy is made from: its effective record with `model`,
// `prompt_version`, `assessed_at` (the row's `updated`), `subjects` and `reason` filled in when
// missing, `machine_focus` (the service's own focus) and, when the photo has local edits,
// `override`: the decision (keep for sharp, reject for missed_focus, else review) and every
// member of the edits, and `marks`: the photo's culling marks as the merge writes them (a
// reject as rating -1, a rating of 1-5, the label capitalised; an empty object for none).
Json effective_for_xmp(const PhotoRow& row);

// Exports `photos` (complete photos of one library, in the order given) into a new folder
// "Ombriel export {local date and time}-{6 hex digits}" inside `destination`, which may not
// exist yet. `profile` is "capture_one" or "standard"; `colors` (object or null) overrides the
// default focus colours. Returns {"directory", "photos", "files" (entries {path, bytes, sha256}
// in write order, the manifest last), "manifest_sha256"} and appends an "export_complete"
// event. Call under the application's file lock. Throws ValidationError "Choose reviewed
// photos to export.", "Choose one source photo folder at a time for export.", "Choose the
// Capture One or Standard sidecar profile.", "Choose a supported color for each focus label.",
// "Choose an export folder outside your source photo folder.", "Photo changed since review.
// Rescan first: {relative_path}", "A source XMP file is too large to merge safely.", "This
// folder or its Perfect Shot shortlist changed during export. Create a fresh export.", the
// file facility's FileSafetyErrors and the sidecar copy's errors. A failure after the folder
// was made leaves it without a manifest and writes no event; the photo folder is never changed.
OrderedJson export_results(Store& store, const std::vector<PhotoRow>& photos,
                           std::string_view destination, std::string_view profile,
                           const Json& colors, Env& env = Env::system());

// Checks that `directory` is, byte for byte, the folder of an export that finished (one an
// "export_complete" event names) and is still a folder, not a link; only such a folder may be
// shown to the user on request. Throws NotFoundError "That folder is not an export of this
// companion." or "That export folder no longer exists.". Thread-safe (one catalog use).
void check_finished_export(Store& store, const std::string& directory);

}  // namespace companion

#endif  // COMPANION_TRANSFER_EXPORT_H_
