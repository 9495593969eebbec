// The locks under which previews and thumbnails are prepared: sixteen, one per first
// hexadecimal digit of the photo id, so one photo is prepared once however many requests ask
// for it while unrelated photos are prepared side by side.
#ifndef COMPANION_REVIEW_PREVIEW_LOCKS_H_
#define COMPANION_REVIEW_PREVIEW_LOCKS_H_

#include <array>
#include <mutex>
#include <string_view>

namespace companion {

class PreviewLocks {
 public:
  // The lock of the photo `id`, which must start with a lowercase hexadecimal digit
  // (std::out_of_range otherwise). Thread-safe.
  std::mutex& of(std::string_view id);

 private:
  std::array<std::mutex, 16> locks_;
};

}  // namespace companion

#endif  // COMPANION_REVIEW_PREVIEW_LOCKS_H_
