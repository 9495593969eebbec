// The workbench's images made ahead of time: after a scan, background workers make the scanned
// library's thumbnails in the grid's first order (by name), and the large previews of its first
// screen, so the grid and the loupe find them cached. The first screen's thumbnails are made at
// once by one worker per processor at the workbench's own priority, since the grid is about to
// ask for exactly those; everything after them is made by one low-priority worker. All of them
// give way to a review preparing evidence, the low-priority one also to the workbench's own
// requests, and they leave alone what is cached already. A request never waits for the
// low-priority worker: what the workbench asks for is made on the request's thread, at its
// priority (ImagePreparer::image), unless a first-screen worker is making it already. Every
// thumbnail made through the preparer has its signature kept (perceptual_signature) by the
// low-priority worker, ahead of its next image, so that no one waiting for a thumbnail waits for
// its signature too.
#ifndef COMPANION_REVIEW_IMAGE_PREPARATION_H_
#define COMPANION_REVIEW_IMAGE_PREPARATION_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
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
// `rows` (which keeps it alive) and whether its large preview is meant; the first `screen`
// entries are the first screen's thumbnails.
struct PreparationPlan {
  std::shared_ptr<const ListedRows> rows;
  std::vector<std::pair<const PhotoRow*, bool>> images;
  size_t screen = 0;
};

// The plan for the library `library_id` among `rows`, in the order the grid lists that library
// unsearched and unfiltered. Pure; throws nothing of its own.
PreparationPlan preparation_plan(std::shared_ptr<const ListedRows> rows,
                                 const std::string& library_id);

// How many workers make the first screen's thumbnails: one per processor this process may run
// on, from 1 to 4.
int first_screen_workers();

// Owns the background workers. Thread-safe.
class ImagePreparer {
 public:
  // `store`, `listing` and `locks` must outlive this object. The `screen_workers` first-screen
  // workers hold a photo in `locks` as a request does, the low-priority worker as the
  // background holder. `give_way` is asked by every worker before every image, a retried one
  // included; while it answers true that worker waits (asking again every 50 ms). An image
  // waits up to `decode_wait` for room in the decode budget before it is retried. Starts the
  // image facility (vantrel::start_vips) on the calling thread, then the low-priority worker.
  ImagePreparer(Store& store, PhotoListing& listing, PreviewLocks& locks,
                std::function<bool()> give_way, std::chrono::milliseconds decode_wait = DECODE_WAIT,
                int screen_workers = first_screen_workers());
  ImagePreparer(const ImagePreparer&) = delete;
  ImagePreparer& operator=(const ImagePreparer&) = delete;
  ~ImagePreparer();  // stop()

  // Plans the images of the library `library_id` as the catalog lists it now and hands the plan
  // to the workers, replacing what they had not yet taken up of an earlier plan: the first-screen
  // workers (started now unless some still run, and ending when no first-screen thumbnail is
  // left) take the plan's `screen` thumbnails in order, the low-priority worker (started with
  // this object, at a lower scheduling priority) the rest once they have ended, and whatever of the
  // first screen they left. An image already cached is counted done without work; one that cannot
  // be made (an unreadable or changed photo) is counted done and failed, and the worker goes on;
  // one refused for a full decode budget (DecodeBusy) is tried again. Does nothing after stop().
  // Signatures still to keep from earlier plans stay. Throws what PhotoListing::rows throws.
  void prepare_library(const std::string& library_id);

  // The JPEG of `row`'s large preview (`large`) or thumbnail for a caller that waits for it (a
  // card on screen): served from the cache or made now on the calling thread, at its priority
  // (see `preview`). Holds a Demand meanwhile, and the photo's lock as a request, so requests
  // and first-screen workers make one photo once: a request for the image a first-screen worker
  // is making waits for it and is served its file. None waits for the low-priority worker making
  // the same image (see PreviewLocks::Hold), whose copy, finished later, holds the same bytes.
  // A thumbnail made here has its signature kept later by the low-priority worker. `row.id`
  // must be a valid photo id. Thread-safe; throws what `preview` throws.
  std::string image(const PhotoRow& row, bool large);

  // An image the workbench waits for: while any Demand lives, the low-priority worker starts no
  // image of its own, so what is on screen has the processor first; an image it has started goes
  // on at its low priority. The first-screen workers go on: they make what the screen waits for.
  // Not copyable; must not outlive its preparer.
  class Demand {
   public:
    explicit Demand(ImagePreparer& preparer);
    Demand(const Demand&) = delete;
    Demand& operator=(const Demand&) = delete;
    ~Demand();

   private:
    ImagePreparer& preparer_;
  };

  // Stops every worker after the image it is making, and waits for them. Safe to call more than
  // once.
  void stop();

  // {running, paused, done, failed, total} of the latest plan: `running` while images remain
  // (signatures still to keep are not counted), `paused` while a worker gives way.
  OrderedJson state() const;

 private:
  // One image of a plan that a worker has taken up; `rows` keeps its row alive.
  struct Claim {
    std::shared_ptr<const ListedRows> rows;
    const PhotoRow* row;
    bool large;
    uint64_t generation;
  };

  // The loop of a first-screen worker (`screen`) or of the low-priority worker.
  void work(bool screen);

  // Keeps the signature of photo `id`'s thumbnail, made through this preparer; a photo gone or
  // changed meanwhile keeps none (a ranking makes it when needed). Throws nothing.
  void keep_signature_of(const std::string& id);

  Store& store_;
  PhotoListing& listing_;
  PreviewLocks& locks_;
  const std::function<bool()> give_way_;
  const std::chrono::milliseconds decode_wait_;
  const int screen_workers_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  PreparationPlan plan_;
  size_t next_ = 0;  // the first image of the plan no worker has taken up
  int64_t done_ = 0;
  int64_t failed_ = 0;
  uint64_t generation_ = 0;         // counts plans, so an image of a replaced plan is not counted
  int demands_ = 0;                 // Demands living now
  int screen_running_ = 0;          // first-screen workers not yet ended
  std::set<std::string> unsigned_;  // photos whose thumbnail was made without its signature
  bool paused_ = false;
  bool stopping_ = false;
  std::vector<std::thread> screen_threads_;
  std::thread worker_;
};

}  // namespace companion

#endif  // COMPANION_REVIEW_IMAGE_PREPARATION_H_
