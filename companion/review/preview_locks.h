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
  // Who prepares a photo: a request someone waits for (the workbench, a ranking, or the
  // preparer's first-screen workers, making at the same priority what the grid is about to ask
  // for), or the low-priority background preparer (ImagePreparer), which runs only when nothing
  // else does.
  enum class Holder { kRequest, kBackground };

  // The lock of one photo, held from construction to destruction. Not copyable or movable; must
  // not outlive its PreviewLocks.
  class Hold {
   public:
    // Waits until the photo `id` in `locks` may be prepared by `holder`. A request waits while
    // another request holds `id`, so many requests for one photo decode it once. The background
    // preparer waits while anyone holds `id`, but nobody waits for it: a request for the photo
    // it is making makes that image alongside, at the request's own priority, rather than wait
    // for a thread that gets the processor last (both write the same bytes, each through its
    // own temporary file: see save_preview). Not reentrant: a thread already holding `id` waits
    // forever.
    Hold(PreviewLocks& locks, std::string_view id, Holder holder = Holder::kRequest);
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    ~Hold();

   private:
    std::set<std::string, std::less<>>& holders() const;

    PreviewLocks& locks_;
    const std::string id_;
    const Holder holder_;
  };

 private:
  std::mutex mutex_;
  std::condition_variable released_;
  std::set<std::string, std::less<>> requests_;    // photos a request holds
  std::set<std::string, std::less<>> background_;  // photos the background preparer holds
};

}  // namespace companion

#endif  // COMPANION_REVIEW_PREVIEW_LOCKS_H_
