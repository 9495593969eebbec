// The photo status machine: the statuses a catalog photo can be in, the operations that move it
// between them, and which moves each operation may make. Every status the catalog stores or
// compares is written through this module, so the table below is the whole truth.
//
//   operation               from                                to
//   kScanNew                (no row)                            ready, unsupported
//   kScanReset              any                                 ready, unsupported
//   kCatalogOpen            working                             queued
//   kEnqueue                ready, paused, error                queued
//   kEnqueueMissingQuality  ready, paused, error, complete      queued
//   kClaim                  queued                              working
//   kRelease                working                             queued, paused
//   kCancel                 queued                              paused
//   kSetAside               queued, working                     paused
//   kSaveVerdict            working                             complete
//   kReviewFailed           working                             error
//   kImport                 ready, paused, error, unsupported   complete
//   kSampleLibrary          ready                               complete
#ifndef COMPANION_CATALOG_PHOTO_STATUS_H_
#define COMPANION_CATALOG_PHOTO_STATUS_H_

#include <array>
#include <optional>
#include <string_view>
#include <vector>

namespace companion {

enum class PhotoStatus { kReady, kQueued, kWorking, kPaused, kComplete, kError, kUnsupported };

inline constexpr std::array<PhotoStatus, 7> PHOTO_STATUSES = {
    PhotoStatus::kReady,    PhotoStatus::kQueued, PhotoStatus::kWorking,    PhotoStatus::kPaused,
    PhotoStatus::kComplete, PhotoStatus::kError,  PhotoStatus::kUnsupported};

// The name the catalog stores and the local API shows: "ready", "queued", ...
std::string_view status_name(PhotoStatus status);

// The status called `name`; nullopt for any other text.
std::optional<PhotoStatus> status_named(std::string_view name);

enum class StatusChange {
  kScanNew,
  kScanReset,
  kCatalogOpen,
  kEnqueue,
  kEnqueueMissingQuality,
  kClaim,
  kRelease,
  kCancel,
  kSetAside,
  kSaveVerdict,
  kReviewFailed,
  kImport,
  kSampleLibrary,
};

// The statuses `change` moves photos out of (empty for kScanNew, which makes new rows), in
// declaration order.
const std::vector<PhotoStatus>& statuses_before(StatusChange change);

// The statuses `change` may leave a photo in, in declaration order.
const std::vector<PhotoStatus>& statuses_after(StatusChange change);

// Whether `change` may move a photo from `from` (nullopt: no row yet) to `to`.
bool change_allowed(StatusChange change, std::optional<PhotoStatus> from, PhotoStatus to);

}  // namespace companion

#endif  // COMPANION_CATALOG_PHOTO_STATUS_H_
