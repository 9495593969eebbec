// The locks under which previews and thumbnails are prepared: one per photo being prepared, so
// one photo is prepared once however many requests ask for it, while other photos (the grid's
// next card, the background preparer's) are never held up behind it.
#ifndef COMPANION_REVIEW_PREVIEW_LOCKS_H_
#define COMPANION_REVIEW_PREVIEW_LOCKS_H_

#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

namespace companion {

// Owns the set of photos being prepared. Thread-safe.
class PreviewLocks {
 public:
  // The lock of one photo, held from construction to destruction. Not copyable or movable; must
  // not outlive its PreviewLocks.
  class Hold {
   public:
    // Waits until no other Hold of the photo `id` in `locks` lives. Not reentrant: a thread
    // already holding `id` waits forever.
    Hold(PreviewLocks& locks, std::string_view id);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    PreviewLocks& locks_;
    const std::string id_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string, std::less<>> held_;
};

}  // namespace companion

#endif  // COMPANION_REVIEW_PREVIEW_LOCKS_H_
