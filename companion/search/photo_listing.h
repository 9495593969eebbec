// The rows behind the workbench's photo list, kept between requests: reading and decoding every
// active photo and normalising its search text is by far the dearest part of a listing, and its
// result stays the same until the catalog changes.
#ifndef COMPANION_SEARCH_PHOTO_LISTING_H_
#define COMPANION_SEARCH_PHOTO_LISTING_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "companion/catalog/store.h"
#include "companion/search/search.h"

namespace companion {

// Every active photo as a list reads it (Store::listed_photos, catalog order) with its search
// text, as of the catalog revision `revision`. A row's `result` is not kept: the listing does not
// show it, and the texts the search reads from it are in the row's search text.
struct ListedRows {
  int64_t revision = 0;
  std::vector<SearchableRow> rows;
};

// Owns the kept rows of one Store.
class PhotoListing {
 public:
  // `store` must outlive this object.
  explicit PhotoListing(Store& store) : store_(store) {}
  PhotoListing(const PhotoListing&) = delete;
  PhotoListing& operator=(const PhotoListing&) = delete;

  // The rows as of the catalog's present revision: the kept ones when the catalog has not changed
  // since they were read, else rows read afresh, which then replace them. The answer stays usable
  // for as long as the caller holds it, whatever happens to the catalog meanwhile. Throws what
  // Store::listed_photos throws (nothing is kept then). Thread-safe; one caller reads the catalog
  // at a time, and callers that arrive meanwhile wait for its rows.
  std::shared_ptr<const ListedRows> rows();

 private:
  Store& store_;
  std::mutex mutex_;
  std::shared_ptr<const ListedRows> kept_;
};

}  // namespace companion

#endif  // COMPANION_SEARCH_PHOTO_LISTING_H_
