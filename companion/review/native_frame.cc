#include "companion/review/native_frame.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>

#include "companion/core/errors.h"
#include "companion/review/source_check.h"
#include "vantrel/decode.h"
#include "vantrel/jpeg.h"

namespace companion {
namespace {

// The frames kept for the next windows, most recently used first, each with whose it is
// ("{id}:{fingerprint}"). The lock is held through a decode, so two requests for a new photo
// decode it once, and a full frame (up to MAX_DECODED_PIXELS) is never decoded twice at once
// here.
std::mutex frames_lock;
std::list<std::pair<std::string, std::shared_ptr<const vantrel::RgbImage>>> kept_frames;

size_t kept_bytes() {
  size_t total = 0;
  for (const auto& [key, frame] : kept_frames) total += frame->pixels.size();
  return total;
}

}  // namespace

FrameWindow clamp_window(const FrameWindow& requested, int frame_width, int frame_height) {
  if (requested.width < 1 || requested.height < 1) {
    throw ValidationError("w and h must be at least 1.");
  }
  FrameWindow window;
  window.width = std::min({requested.width, MAX_WINDOW_EDGE, int64_t{frame_width}});
  window.height = std::min({requested.height, MAX_WINDOW_EDGE, int64_t{frame_height}});
  window.x = std::clamp<int64_t>(requested.x, 0, frame_width - window.width);
  window.y = std::clamp<int64_t>(requested.y, 0, frame_height - window.height);
  return window;
}

std::shared_ptr<const vantrel::RgbImage> native_frame(const PhotoRow& row) {
  const std::string key = row.id + ":" + row.fingerprint;
  std::scoped_lock hold(frames_lock);
  for (auto kept = kept_frames.begin(); kept != kept_frames.end(); ++kept) {
    if (kept->first != key) continue;
    kept_frames.splice(kept_frames.begin(), kept_frames, kept);
    return kept_frames.front().second;
  }
  // Room is made before the decode, so no more than MAX_KEPT_FRAMES are alive here at its peak
  // (and as many as callers still hold).
  if (kept_frames.size() >= MAX_KEPT_FRAMES) kept_frames.pop_back();
  auto frame = std::make_shared<const vantrel::RgbImage>(vantrel::load_image(
      open_checked_primary(row, "This photo changed. Rescan its folder to see it at full size.")
          .get(),
      row.photo.get<vantrel::InventoryRecord>()));
  kept_frames.emplace_front(key, frame);
  while (kept_frames.size() > 1 && kept_bytes() > MAX_KEPT_BYTES) kept_frames.pop_back();
  return frame;
}

std::string window_jpeg(const vantrel::RgbImage& frame, const FrameWindow& window) {
  vantrel::RgbImage cut;
  cut.width = static_cast<int>(window.width);
  cut.height = static_cast<int>(window.height);
  cut.pixels.resize(static_cast<size_t>(cut.width) * cut.height * 3);
  const size_t row_bytes = static_cast<size_t>(cut.width) * 3;
  for (int line = 0; line < cut.height; ++line) {
    const size_t from = ((static_cast<size_t>(window.y) + line) * frame.width + window.x) * 3;
    std::memcpy(cut.pixels.data() + line * row_bytes, frame.pixels.data() + from, row_bytes);
  }
  return vantrel::jpeg(cut, vantrel::CROP_QUALITY);
}

}  // namespace companion
