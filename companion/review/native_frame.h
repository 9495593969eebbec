// The loupe's view of a photo at native resolution: the decoded frame and windows cut from it.
//
// Panning asks for one window after another of the same photos (up to four compared side by
// side), so the last decoded frames are kept, up to MAX_KEPT_FRAMES and MAX_KEPT_BYTES in the
// whole process, and a window costs a copy and a JPEG encode instead of a decode. Kept frames
// count against the decode budget (decode_budget.h), which lets go of them when others need room.
#ifndef COMPANION_REVIEW_NATIVE_FRAME_H_
#define COMPANION_REVIEW_NATIVE_FRAME_H_

#include <cstdint>
#include <memory>
#include <string>

#include "companion/catalog/photo_row.h"
#include "vantrel/image.h"

namespace companion {

// Longest side of a window ever cut: the browser gets at most this many pixels each way,
// never a whole large frame.
inline constexpr int64_t MAX_WINDOW_EDGE = 2560;
// Decoded frames kept for the next windows: as many as can be compared at once, while they
// stay within the byte budget (the newest is always kept).
inline constexpr size_t MAX_KEPT_FRAMES = 4;
inline constexpr size_t MAX_KEPT_BYTES = size_t{320} << 20;

// A rectangle of a frame in pixels: its top-left corner and its size.
struct FrameWindow {
  int64_t x = 0;
  int64_t y = 0;
  int64_t width = 0;
  int64_t height = 0;
  bool operator==(const FrameWindow&) const = default;
};

// The window of a `frame_width` x `frame_height` frame that `requested` asks for: each side cut
// to MAX_WINDOW_EDGE and to the frame, then the corner moved so that the window lies inside the
// frame (a window asked for past an edge shows the frame's edge). Throws ValidationError "w and h
// must be at least 1." for a requested side below 1. Pure.
FrameWindow clamp_window(const FrameWindow& requested, int frame_width, int frame_height);

// The decoded frame of `row` (full size, oriented, RGB): a kept one when it is this photo's
// with these bytes (the row's fingerprint), else decoded from the descriptor whose bytes were
// checked against the catalog (decode_checked_primary), one decode at a time across the process,
// within the decode budget (waiting up to DECODE_WAIT for room). Throws ValidationError "This
// photo changed. Rescan its folder to see it at full size.", FileSafetyError for a missing or
// unsafe source, ImageLoadError when it cannot be decoded, DecodeBusy when the budget stayed
// full.
// Thread-safe; the frame stays valid as long as the caller holds it.
std::shared_ptr<const vantrel::RgbImage> native_frame(const PhotoRow& row);

// JPEG (quality CROP_QUALITY, never resampled) of `window` of `frame`, which must lie inside the
// frame (see clamp_window). Thread-safe.
std::string window_jpeg(const vantrel::RgbImage& frame, const FrameWindow& window);

}  // namespace companion

#endif  // COMPANION_REVIEW_NATIVE_FRAME_H_
