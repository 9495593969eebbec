// The Perfect Shot ranking: a small, capped "Top quality" shortlist of one library's completed
// reviews, spread over scenes and bursts, with near-duplicates skipped. Deterministic and local:
// it reads saved review results, the user's focus edits, source hashes and thumbnails, never
// the review service. The shortlist is saved against the catalog digest, so it stops counting
// the moment the library changes.
#ifndef COMPANION_CURATION_PERFECT_SHOT_RANKING_H_
#define COMPANION_CURATION_PERFECT_SHOT_RANKING_H_

#include <string>
#include <string_view>
#include <vector>

#include "companion/catalog/photo_row.h"
#include "companion/catalog/store.h"
#include "companion/review/preview_locks.h"

namespace companion {

inline constexpr double LOWEST_ELIGIBLE_CONFIDENCE = 0.75;
inline constexpr int64_t LOWEST_ELIGIBLE_SCORE = 80;
inline constexpr int NEAR_DUPLICATE_DISTANCE = 6;
inline constexpr size_t ALTERNATIVES_PER_PICK = 3;

// Ranks the library's completed reviews and saves the shortlist (replacing the saved one):
// `percentage` must be the JSON integer 5 or 10. Thumbnails are read or made under `locks`, one
// photo at a time. Returns the rank answer {version, library_id, percentage, denominator, cap,
// eligible, missing_quality, count, photo_ids, picks, coverage, message} and appends the event
// `perfect_shots_ranked`. Throws ValidationError "Choose a 5% or 10% Perfect Shot cap." before
// reading anything; NotFoundError "Photo folder was not found."; ValidationError "This photo
// folder changed. Rescan it before finding Perfect Shots."; ValidationError "This folder changed
// while Perfect Shots were being ranked. Run it again with the current reviews." when the
// catalog changed meanwhile (the saved shortlist is left as it was); ImageLoadError when a
// thumbnail must be remade and the photo no longer decodes. Run under the file lock.
OrderedJson rank(Store& store, PreviewLocks& locks, std::string_view library_id,
                 const Json& percentage);

// What the workbench shows about the saved shortlist: {library_id, reviewed_unique,
// missing_quality, snapshot {exists, valid, version, percentage, count, photo_ids, picks,
// coverage, updated}}; the picks of a stale shortlist are still shown, with no photo ids. Reads
// only; thread-safe.
OrderedJson local_status(Store& store, std::string_view library_id);

// The SHA-256 of the canonical JSON of the row's source content hashes sorted ascending: equal
// for byte-identical captures, one key for both files of a RAW+JPEG pair.
std::string capture_key(const PhotoRow& row);

// The library's completed photos with one representative per capture: photos whose sources
// share any content hash are one capture, represented by its best-scoring member (quality
// score, then confidence, then the greater photo id; invalid quality counts as -1). Own use.
std::vector<PhotoRow> unique_completed(Store& store, std::string_view library_id);

}  // namespace companion

#endif  // COMPANION_CURATION_PERFECT_SHOT_RANKING_H_
