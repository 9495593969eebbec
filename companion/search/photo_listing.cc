#include "companion/search/photo_listing.h"

namespace companion {

std::shared_ptr<const ListedRows> PhotoListing::rows() {
  std::scoped_lock hold(mutex_);
  // The revision is taken before the read, so rows kept under it are never older than it; a
  // write that lands during the read only makes the next call read again.
  const int64_t revision = store_.revision();
  if (kept_ && kept_->revision == revision) return kept_;
  auto fresh = std::make_shared<ListedRows>();
  fresh->revision = revision;
  std::vector<PhotoRow> photos = store_.listed_photos();
  fresh->rows.reserve(photos.size());
  for (PhotoRow& photo : photos) {
    SearchText text = search_text(photo);
    photo.result = nullptr;
    fresh->rows.push_back({std::move(photo), std::move(text)});
  }
  kept_ = std::move(fresh);
  return kept_;
}

}  // namespace companion
