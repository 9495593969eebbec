#include "companion/review/native_frame.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <mutex>
#include <utility>

#include "companion/core/errors.h"
#include "companion/review/decode_budget.h"
#include "companion/review/source_check.h"
#include "vantrel/decode.h"
#include "vantrel/jpeg.h"

namespace companion {
namespace {

// Held through a decode, so two requests for a new photo decode it once.
std::mutex decoding_lock;
// The frames kept for the next windows, most recently used first, each with whose it is
// ("{id}:{fingerprint}"). Each frame carries its share of the decode budget, given back when the
// last holder lets go of it.
std::mutex kept_lock;
std::list<std::pair<std::string, std::shared_ptr<const vantrel::RgbImage>>> kept_frames;

// A frame with the share of the decode budget that pays for its pixels.
struct PaidFrame {
  DecodeBudget::Grant grant;
  vantrel::RgbImage image;
};

size_t kept_bytes() {
  size_t total = 0;
  for (const auto& [key, frame] : kept_frames) total += frame->pixels.size();
  return total;
}

// The kept frame `key`, made the most recently used, or null.
std::shared_ptr<const vantrel::RgbImage> kept_frame(const std::string& key) {
  std::scoped_lock hold(kept_lock);
  for (auto kept = kept_frames.begin(); kept != kept_frames.end(); ++kept) {
    if (kept->first != key) continue;
    kept_frames.splice(kept_frames.begin(), kept_frames, kept);
    return kept_frames.front().second;
  }
  return nullptr;
}

// The decode budget's reclaimer: lets go of the least recently used frame; false when none is
// kept.
bool let_go_of_oldest_frame() {
  std::scoped_lock hold(kept_lock);
  if (kept_frames.empty()) return false;
  kept_frames.pop_back();
  return true;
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
  static const bool reclaimable = (decode_budget().set_reclaim(let_go_of_oldest_frame), true);
  (void)reclaimable;
  const std::string key = row.id + ":" + row.fingerprint;
  if (auto kept = kept_frame(key)) return kept;
  std::scoped_lock decoding(decoding_lock);
  if (auto kept = kept_frame(key)) return kept;  // decoded while this request waited
  {
    // Room is made before the decode, so no more than MAX_KEPT_FRAMES are alive here at its
    // peak (and as many as callers still hold).
    std::scoped_lock hold(kept_lock);
    if (kept_frames.size() >= MAX_KEPT_FRAMES) kept_frames.pop_back();
  }
  auto paid = std::make_shared<PaidFrame>();
  paid->image =
      decode_checked_primary(row, 0, admission(decode_budget(), paid->grant, DECODE_WAIT),
                             "This photo changed. Rescan its folder to see it at full size.")
          .image;
  std::shared_ptr<const vantrel::RgbImage> frame(paid, &paid->image);
  std::scoped_lock hold(kept_lock);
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
