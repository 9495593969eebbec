// The workbench's images made ahead of time: after a scan, one low-priority background worker
// makes the scanned library's thumbnails in the grid's first order (by name), and the large
// previews of its first screen, so the grid and the loupe find them cached. It gives way to a
// review preparing evidence and to the workbench's own requests, and leaves alone what is
// cached already. A request never waits for the worker: what the workbench asks for is made
// on the request's thread, at its priority (ImagePreparer::image).
#ifndef COMPANION_REVIEW_IMAGE_PREPARATION_H_
#define COMPANION_REVIEW_IMAGE_PREPARATION_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "companion/catalog/store.h"
#include "companion/review/decode_budget.h"
#include "companion/review/preview_locks.h"
#include "companion/search/photo_listing.h"

namespace companion {

// Photos on the grid's first screen, whose large previews are made too.
inline constexpr int FIRST_SCREEN_PHOTOS = 30;

// The images of one library still to make, in the order they are made: the thumbnails of the
// first screen, then its large previews, then the other thumbnails. Each entry is a photo of
// `rows` (which keeps it alive) and whether its large preview is meant.
struct PreparationPlan {
  std::shared_ptr<const ListedRows> rows;
  std::vector<std::pair<const PhotoRow*, bool>> images;
};

// The plan for the library `library_id` among `rows`, in the order the grid lists that library
// unsearched and unfiltered. Pure; throws nothing of its own.
PreparationPlan preparation_plan(std::shared_ptr<const ListedRows> rows,
                                 const std::string& library_id);

// Owns the background worker. Thread-safe.
class ImagePreparer {
 public:
  // `store`, `listing` and `locks` must outlive this object; the worker holds a photo in
  // `locks` as the background holder. `give_way` is asked before every
  // image, a retried one included; while it answers true the worker waits (asking again every
  // 50 ms). An image waits up to `decode_wait` for room in the decode budget before it is
  // retried.
  ImagePreparer(Store& store, PhotoListing& listing, PreviewLocks& locks,
                std::function<bool()> give_way,
                std::chrono::milliseconds decode_wait = DECODE_WAIT);
  ImagePreparer(const ImagePreparer&) = delete;
  ImagePreparer& operator=(const ImagePreparer&) = delete;
  ~ImagePreparer();  // stop()

  // Plans the images of the library `library_id` as the catalog lists it now and hands the plan
  // to the worker (started at the first call, at a lower scheduling priority), replacing what it
  // had not yet made of an earlier plan. An image already cached is counted done without work;
  // one that cannot be made (an unreadable or changed photo) is counted done and failed, and the
  // worker goes on; one refused for a full decode budget (DecodeBusy) is tried again. Does nothing
  // after stop(). Throws what PhotoListing::rows throws.
  void prepare_library(const std::string& library_id);

  // The JPEG of `row`'s large preview (`large`) or thumbnail for a caller that waits for it (a
  // card on screen): served from the cache or made now on the calling thread, at its priority
  // (see `preview`). Holds a Demand meanwhile, and the photo's lock as a request, so requests
  // for one photo make it once; none waits for the worker making the same image (see
  // PreviewLocks::Hold), whose copy, finished later, holds the same bytes. `row.id` must be a
  // valid photo id. Thread-safe; throws what `preview` throws.
  std::string image(const PhotoRow& row, bool large);

  // An image the workbench waits for: while any Demand lives, the worker starts no image of its
  // own, so what is on screen has the processor first; an image it has started goes on at its
  // low priority. Not copyable; must not outlive its preparer.
  class Demand {
   public:
    explicit Demand(ImagePreparer& preparer);
    Demand(const Demand&) = delete;
    Demand& operator=(const Demand&) = delete;
    ~Demand();

   private:
    ImagePreparer& preparer_;
  };

  // Stops the worker after the image it is making, and waits for it. Safe to call more than once.
  void stop();

  // {running, paused, done, failed, total} of the latest plan: `running` while images remain,
  // `paused` while the worker gives way.
  OrderedJson state() const;

 private:
  void work();

  Store& store_;
  PhotoListing& listing_;
  PreviewLocks& locks_;
  const std::function<bool()> give_way_;
  const std::chrono::milliseconds decode_wait_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  PreparationPlan plan_;
  size_t next_ = 0;
  int64_t failed_ = 0;
  uint64_t generation_ = 0;  // counts plans, so an image of a replaced plan is not counted
  int demands_ = 0;          // Demands living now
  bool paused_ = false;
  bool stopping_ = false;
  std::thread worker_;
};

}  // namespace companion

#endif  // COMPANION_REVIEW_IMAGE_PREPARATION_H_
