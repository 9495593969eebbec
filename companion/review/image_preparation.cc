#include "companion/review/image_preparation.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include "companion/core/errors.h"
#include "companion/core/processors.h"
#include "companion/review/previews.h"
#include "companion/review/thumbnail_signature.h"
#include "companion/search/search.h"
#include "vantrel/vips_runtime.h"

namespace companion {

namespace {

// The most rows search_rows lists at once.
constexpr int64_t SEARCH_PAGE = 500;

// Lowers the calling thread's scheduling priority, so the grid's own requests and a review run
// before it. Best effort: a system that refuses leaves the priority as it was.
void lower_priority() {
#ifdef __linux__
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 10);
#endif
}

enum class Outcome { kCached, kMade, kFailed, kBusy };

// Makes the image unless it is cached, holding its photo in `locks` as `holder`.
Outcome make_image(Store& store, PreviewLocks& locks, const PhotoRow& row, bool large,
                   PreviewLocks::Holder holder, std::chrono::milliseconds decode_wait) {
  try {
    if (preview_cached(store, row, large)) return Outcome::kCached;
    const PreviewLocks::Hold photo(locks, row.id, holder);
    // The listing's rows leave out what the source check needs; the catalog has it all.
    preview(store, store.photo(row.id), large, decode_wait);
    return Outcome::kMade;
  } catch (const DecodeBusy&) {
    return Outcome::kBusy;  // nothing wrong with the photo: it is made once the budget has room
  } catch (const std::exception&) {
    return Outcome::kFailed;  // the grid shows the photo's own error when it asks for the image
  }
}

}  // namespace

int first_screen_workers() { return std::clamp(usable_processors(), 1, 4); }

PreparationPlan preparation_plan(std::shared_ptr<const ListedRows> rows,
                                 const std::string& library_id) {
  std::vector<const SearchableRow*> library;
  for (const SearchableRow& entry : rows->rows) {
    if (entry.row.library_id == library_id) library.push_back(&entry);
  }
  std::vector<const PhotoRow*> ordered;
  for (int64_t offset = 0; offset < static_cast<int64_t>(library.size()); offset += SEARCH_PAGE) {
    for (const SearchMatch& match : search_rows(library, {}, offset, SEARCH_PAGE).matches) {
      ordered.push_back(match.row);
    }
  }
  const size_t screen = std::min<size_t>(ordered.size(), FIRST_SCREEN_PHOTOS);
  PreparationPlan plan{std::move(rows), {}, screen};
  for (size_t i = 0; i < screen; ++i) plan.images.emplace_back(ordered[i], false);
  for (size_t i = 0; i < screen; ++i) plan.images.emplace_back(ordered[i], true);
  for (size_t i = screen; i < ordered.size(); ++i) plan.images.emplace_back(ordered[i], false);
  return plan;
}

ImagePreparer::ImagePreparer(Store& store, PhotoListing& listing, PreviewLocks& locks,
                             std::function<bool()> give_way, std::chrono::milliseconds decode_wait,
                             int screen_workers)
    : store_(store),
      listing_(listing),
      locks_(locks),
      give_way_(std::move(give_way)),
      decode_wait_(decode_wait),
      screen_workers_(screen_workers) {
  // Started here, on the constructing thread, before any worker exists: the first screen's first
  // thumbnail does not wait for it (50 ms of processor time), and what libvips' start sets up in
  // the libraries it loads (libxml2's shared tables among them) is made before every thread that
  // reads it is created.
  try {
    vantrel::start_vips();
  } catch (const std::exception&) {
    // The first image that needs it reports the failure.
  }
  worker_ = std::thread([this] { work(false); });
}

ImagePreparer::~ImagePreparer() { stop(); }

void ImagePreparer::prepare_library(const std::string& library_id) {
  PreparationPlan plan = preparation_plan(listing_.rows(), library_id);
  std::vector<std::thread> ended;
  {
    std::scoped_lock hold(mutex_);
    if (stopping_) return;
    plan_ = std::move(plan);
    next_ = 0;
    done_ = 0;
    failed_ = 0;
    ++generation_;
    // Running first-screen workers take up the new plan's first screen themselves.
    if (screen_running_ == 0 && plan_.screen > 0) {
      ended.swap(screen_threads_);
      screen_running_ = screen_workers_;
      for (int n = 0; n < screen_workers_; ++n) {
        screen_threads_.emplace_back([this] { work(true); });
      }
    }
    changed_.notify_all();
  }
  for (std::thread& thread : ended) thread.join();
}

void ImagePreparer::stop() {
  std::vector<std::thread> threads;
  {
    std::scoped_lock hold(mutex_);
    stopping_ = true;
    changed_.notify_all();
    threads.swap(screen_threads_);
    if (worker_.joinable()) threads.push_back(std::move(worker_));
  }
  for (std::thread& thread : threads) {
    if (thread.get_id() != std::this_thread::get_id()) thread.join();
  }
}

ImagePreparer::Demand::Demand(ImagePreparer& preparer) : preparer_(preparer) {
  std::scoped_lock hold(preparer_.mutex_);
  ++preparer_.demands_;
}

ImagePreparer::Demand::~Demand() {
  std::scoped_lock hold(preparer_.mutex_);
  if (--preparer_.demands_ == 0) preparer_.changed_.notify_all();
}

std::string ImagePreparer::image(const PhotoRow& row, bool large) {
  const Demand demand(*this);
  const PreviewLocks::Hold hold(locks_, row.id);
  const bool making_thumbnail = !large && !preview_cached(store_, row, false);
  std::string bytes = preview(store_, row, large);
  if (making_thumbnail) {
    std::scoped_lock state(mutex_);
    unsigned_.insert(row.id);
    changed_.notify_all();
  }
  return bytes;
}

void ImagePreparer::keep_signature_of(const std::string& id) {
  try {
    const PreviewLocks::Hold photo(locks_, id, PreviewLocks::Holder::kBackground);
    perceptual_signature(store_, store_.photo(id));
  } catch (const std::exception&) {
    // Nothing to keep; the photo's own error shows when it is asked for.
  }
}

OrderedJson ImagePreparer::state() const {
  std::scoped_lock hold(mutex_);
  const auto total = static_cast<int64_t>(plan_.images.size());
  return OrderedJson{{"running", !stopping_ && done_ < total},
                     {"paused", paused_},
                     {"done", done_},
                     {"failed", failed_},
                     {"total", total}};
}

void ImagePreparer::work(bool screen) {
  if (!screen) lower_priority();
  std::unique_lock hold(mutex_);
  std::optional<Claim> claim;  // kept across a retry; dropped when its plan is replaced
  const auto more = [&] {
    return (claim && claim->generation == generation_) ||
           next_ < (screen ? plan_.screen : plan_.images.size());
  };
  while (true) {
    if (screen) {
      if (stopping_ || !more()) break;
    } else {
      changed_.wait(hold, [&] {
        return stopping_ ||
               (demands_ == 0 && screen_running_ == 0 && (more() || !unsigned_.empty()));
      });
      if (stopping_) break;
    }
    if (give_way_()) {
      paused_ = true;
      changed_.wait_for(hold, std::chrono::milliseconds(50), [&] { return stopping_; });
      continue;
    }
    paused_ = false;
    // A signature is cheap beside an image, and grouping the library wants it.
    if (!screen && !unsigned_.empty()) {
      const std::string id = unsigned_.extract(unsigned_.begin()).value();
      hold.unlock();
      keep_signature_of(id);
      hold.lock();
      continue;
    }
    if (!claim || claim->generation != generation_) {
      const auto [row, large] = plan_.images[next_++];
      claim = Claim{plan_.rows, row, large, generation_};
    }
    hold.unlock();
    // A first-screen image is what the grid is about to ask for: a request for it waits for
    // this worker rather than make it again.
    const Outcome outcome = make_image(
        store_, locks_, *claim->row, claim->large,
        screen ? PreviewLocks::Holder::kRequest : PreviewLocks::Holder::kBackground, decode_wait_);
    hold.lock();
    if (outcome == Outcome::kBusy) continue;  // tried again
    if (outcome == Outcome::kMade && !claim->large) unsigned_.insert(claim->row->id);
    // Counted only when the plan is still the one this image came from.
    if (claim->generation == generation_) {
      ++done_;
      if (outcome == Outcome::kFailed) ++failed_;
    }
    claim.reset();
  }
  if (screen && --screen_running_ == 0) changed_.notify_all();
}

}  // namespace companion
