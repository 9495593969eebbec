// The review of one claimed photo, from where its review stands to a saved verdict.
#ifndef COMPANION_REVIEW_REVIEW_PROCESS_H_
#define COMPANION_REVIEW_REVIEW_PROCESS_H_

#include "companion/catalog/photo_row.h"
#include "companion/review/reviewer.h"

namespace companion {

// Stages one review may take at most, and its crop limits.
inline constexpr int MAX_REVIEW_STAGES = 3;
inline constexpr size_t MAX_FIRST_CROPS = 3;
inline constexpr size_t MAX_ASSESS_CROPS = 6;
inline constexpr size_t MAX_LOCATED_REGIONS = 6;

// Reviews the claimed photo `row` on `worker`'s behalf: stage by stage ("first", and when the
// service asks, "locate" then "assess"), each prepared inside a preparation slot (decoding,
// region choice, overview, crops; the thumbnail and large preview are saved on the way), sent
// outside it, and saved with its receipt before the next begins, so an interrupted review
// resumes at the last answered stage and nothing answered is sent again. The photo's sources
// are checked against the scan's hashes before decoding (the primary's as the decoder reads
// them), before sending and after each reply.
// A final "missed_focus" whose crops did not cover every located region is stored as
// "uncertain". Returns when the photo is `complete`, when a pause or cancel interrupted it
// (it is then released to `queued`, or `paused` after a cancel, with its progress kept), or
// when somebody else moved it out of `working` meanwhile (a rescan): nothing more is saved.
// Throws ValidationError "This photo changed since it was added. Rescan the folder before
// reviewing or organizing it." and the other preparation failures before anything is sent for
// that stage, FileSafetyError and ImageLoadError, CloudError for the service's failures and
// replies that break the stage protocol, and ValidationError for results that fail validation.
void process(ReviewPool& pool, const PhotoRow& row, int worker);

}  // namespace companion

#endif  // COMPANION_REVIEW_REVIEW_PROCESS_H_
