#include "companion/review/image_preparation.h"

#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <exception>

#include "companion/core/errors.h"
#include "companion/review/previews.h"
#include "companion/search/search.h"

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

}  // namespace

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
  PreparationPlan plan{std::move(rows), {}};
  const size_t screen = std::min<size_t>(ordered.size(), FIRST_SCREEN_PHOTOS);
  for (size_t i = 0; i < screen; ++i) plan.images.emplace_back(ordered[i], false);
  for (size_t i = 0; i < screen; ++i) plan.images.emplace_back(ordered[i], true);
  for (size_t i = screen; i < ordered.size(); ++i) plan.images.emplace_back(ordered[i], false);
  return plan;
}

ImagePreparer::ImagePreparer(Store& store, PhotoListing& listing, PreviewLocks& locks,
                             std::function<bool()> give_way, std::chrono::milliseconds decode_wait)
    : store_(store),
      listing_(listing),
      locks_(locks),
      give_way_(std::move(give_way)),
      decode_wait_(decode_wait) {}

ImagePreparer::~ImagePreparer() { stop(); }

void ImagePreparer::prepare_library(const std::string& library_id) {
  PreparationPlan plan = preparation_plan(listing_.rows(), library_id);
  std::scoped_lock hold(mutex_);
  if (stopping_) return;
  plan_ = std::move(plan);
  next_ = 0;
  failed_ = 0;
  ++generation_;
  if (!worker_.joinable()) worker_ = std::thread([this] { work(); });
  changed_.notify_all();
}

void ImagePreparer::stop() {
  {
    std::scoped_lock hold(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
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
  return preview(store_, row, large);
}

OrderedJson ImagePreparer::state() const {
  std::scoped_lock hold(mutex_);
  const auto total = static_cast<int64_t>(plan_.images.size());
  return OrderedJson{{"running", !stopping_ && next_ < plan_.images.size()},
                     {"paused", paused_},
                     {"done", static_cast<int64_t>(next_)},
                     {"failed", failed_},
                     {"total", total}};
}

void ImagePreparer::work() {
  lower_priority();
  std::unique_lock hold(mutex_);
  while (true) {
    changed_.wait(hold,
                  [&] { return stopping_ || (next_ < plan_.images.size() && demands_ == 0); });
    if (stopping_) return;
    if (give_way_()) {
      paused_ = true;
      changed_.wait_for(hold, std::chrono::milliseconds(50), [&] { return stopping_; });
      continue;
    }
    paused_ = false;
    // The plan may be replaced while this image is made; its rows stay alive through `rows`.
    const std::shared_ptr<const ListedRows> rows = plan_.rows;
    const auto [row, large] = plan_.images[next_];
    const uint64_t generation = generation_;
    hold.unlock();
    bool made = true;
    try {
      if (!preview_cached(store_, *row, large)) {
        const PreviewLocks::Hold photo(locks_, row->id, PreviewLocks::Holder::kBackground);
        // The listing's rows leave out what the source check needs; the catalog has it all.
        preview(store_, store_.photo(row->id), large, decode_wait_);
      }
    } catch (const DecodeBusy&) {
      hold.lock();
      continue;  // nothing wrong with the photo: it is made once the decode budget has room
    } catch (const std::exception&) {
      made = false;  // the grid shows the photo's own error when it asks for the image
    }
    hold.lock();
    // Counted only when the plan is still the one this image came from.
    if (generation_ == generation) {
      ++next_;
      if (!made) ++failed_;
    }
  }
}

}  // namespace companion
