// Saved verdicts written into the XMP sidecars beside the photos, for photographers whose editor
// reads sidecars in place, and taken out of them again when a photo's bytes change. The files
// are written by vantrel/sidecar_files.h with a byte-exact backup of every sidecar it changes,
// kept in the workspace; the catalog remembers which photos were written (`sidecar_writes`), so
// that a rescan only ever touches sidecars this program was asked to write.
#ifndef COMPANION_TRANSFER_IN_PLACE_SIDECARS_H_
#define COMPANION_TRANSFER_IN_PLACE_SIDECARS_H_

#include <filesystem>
#include <string_view>
#include <vector>

#include "companion/catalog/photo_row.h"
#include "companion/catalog/store.h"

namespace companion {

// The text a request must carry as `confirmation` before sidecars are written in place.
inline constexpr std::string_view WRITE_CONFIRMATION = "WRITE";

// The workspace folder that keeps the backups of one library's sidecars:
// "{workspace}/sidecar-backups/{library id}". Nothing is created. Pure.
std::filesystem::path sidecar_backup_folder(const Store& store, std::string_view library_id);

// Writes the effective verdict (effective_for_xmp) of every photo of `photos` (complete photos
// of one library, in the order given) into the sidecars beside its sources, with `profile`
// ("standard" or "capture_one") and `label_policy` ("preserve" or "replace"). A photo whose
// sources no longer match their saved checksums gets one outcome without path and the error
// "Photo changed since review. Rescan first: {relative_path}", and nothing is written for it.
// Returns {"outcomes": the sidecars' outcome records in photo order, each with the photo's
// "photo_id" and "relative_path" added, "backup_folder": sidecar_backup_folder}; records each
// written photo in `sidecar_writes` and appends a "sidecars_written" event. Call under the
// application's file lock. Throws ValidationError "Choose reviewed photos to write sidecars
// for.", "Choose one source photo folder at a time for writing sidecars.", "Choose the Capture
// One or Standard sidecar profile." or "Choose to preserve or replace existing color labels.";
// every file failure is an outcome, never a throw.
OrderedJson write_sidecars_in_place(Store& store, const std::vector<PhotoRow>& photos,
                                    std::string_view profile, std::string_view label_policy);

// After a rescan of the library `library_id`: takes the app's metadata out of the sidecars of
// every active photo written in place whose source checksums have changed since, backing each
// sidecar up first. A photo whose sidecars were all handled is forgotten by `sidecar_writes`;
// one with a failed sidecar is kept and tried again at the next rescan. Returns the outcomes
// (with "photo_id" and "relative_path"), empty when nothing was due, and appends a
// "sidecars_invalidated" event when there were any. Call under the application's file lock.
OrderedJson invalidate_changed_sidecars(Store& store, std::string_view library_id);

}  // namespace companion

#endif  // COMPANION_TRANSFER_IN_PLACE_SIDECARS_H_
