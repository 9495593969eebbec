// The workbench's cached images: a photo's thumbnail and large preview in the workspace.
//
// Files are "{id}.jpg" in the workspace's "thumbnails" (overview with edge 480, made from a
// reduced decode: see load_reduced) and "previews" (edge 1600, the same bytes as the review's
// overview). A cached file is served as it is; a
// rescan that finds a photo changed deletes both.
#ifndef COMPANION_REVIEW_PREVIEWS_H_
#define COMPANION_REVIEW_PREVIEWS_H_

#include <chrono>
#include <string>
#include <string_view>

#include "companion/catalog/photo_row.h"
#include "companion/catalog/store.h"
#include "companion/review/decode_budget.h"

namespace companion {

inline constexpr int THUMBNAIL_EDGE = 480;
inline constexpr int PREVIEW_EDGE = 1600;

// The JPEG bytes of `row`'s large preview (`large`) or thumbnail, read from the cache, or made
// from the photo and saved when missing. Making one decodes the primary source from the bytes
// hashed as they are decoded (decode_checked_primary), within the decode budget
// (decode_budget.h, waiting up to `decode_wait` for room), and checks the other sources against
// the scan's hashes before saving. A thumbnail's signature is not kept here (see
// thumbnail_signature.h): whoever waits for the image does not wait for it too. Throws
// ValidationError "A preview cannot be a symbolic link." or "This photo changed. Rescan its
// folder to refresh the preview." (a source no longer what the scan saw, before or during);
// FileSafetyError for a missing or unsafe source; ImageLoadError when the photo cannot be
// decoded (nothing is written then); DecodeBusy when the budget stayed full. Thread-safe;
// callers serialise requests for one photo (PreviewLocks) so that it is decoded once, but two
// preparations of one image may overlap (a request and the background preparer): both save
// the same bytes, each through its own temporary file (save_preview).
std::string preview(Store& store, const PhotoRow& row, bool large = false,
                    std::chrono::milliseconds decode_wait = DECODE_WAIT);

// Whether `row`'s large preview (`large`) or thumbnail is in the cache as a regular file. Throws
// ValidationError "Invalid preview address." for an id that is not 64 lowercase hex digits.
bool preview_cached(const Store& store, const PhotoRow& row, bool large);

// Writes `bytes` as "{identifier}.jpg" in the workspace folder `folder` ("previews" or
// "thumbnails"): through a temporary ".{identifier}.{thread}.tmp" created exclusively, synced
// to disk, then renamed over the target in one step, so no reader ever sees a partial file; the
// temporary file never outlives the call. Throws ValidationError "Invalid preview address."
// (identifier not 64 lowercase hex digits or another folder), "The preview folder changed.",
// "A preview cannot be a symbolic link.", or with the system's message when writing fails.
// Thread-safe: concurrent writers of one file each use their own temporary, the last rename
// wins.
void save_preview(Store& store, std::string_view identifier, std::string_view bytes,
                  std::string_view folder);

}  // namespace companion

#endif  // COMPANION_REVIEW_PREVIEWS_H_
